/*
 * Moves an agent's identity, target account and attempt counts across a socket as fixed-size
 * records, and sends later counts back the same way. On the service's side load_payload and
 * handover build the bytes; in the agent, enter reads them through read_handover, switches account
 * and leaves the result for take_handover. The socket is kept in a global behind a mutex, and
 * report_attempts uses it to send a record and wait for the answer. enter has to come first in the
 * process: until it has run there is neither a hand-over to take nor a socket to report on.
 */
#include "service/agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "telvano/core/crypto/identity.hpp"
#include "telvano/platform/process.hpp"
#include "telvano/platform/session.hpp"

namespace telvano::app::agent {
namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::string_view kReading = "lendo a identidade entregue pelo serviço";

// The hand-over's socket, kept for the reports, and what enter() took from it.
std::mutex channel_mu;
// -1 means no socket is held, which report_attempts treats as nobody to report to.
int channel = -1;
std::optional<Handover> taken;

Error malformed() {
    return Error(core::CoreError::malformed()).context(std::string(kReading));
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(std::span<const std::uint8_t> at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return v;
}

// Takes ownership of the descriptor and closes the one held before, so at most one is open here.
void keep_channel(int fd) {
    std::lock_guard lock(channel_mu);
    if (channel >= 0) ::close(channel);
    channel = fd;
}

// The account the hand-over names, in the home folder of it. Only root can switch; anyone
// else can only be an agent of their own account.
Status become(std::uint32_t uid) {
    const std::string context = "assumindo a conta do usuário " + std::to_string(uid);
    auto account = platform::session::account(uid);
    if (!account) return fail(Error(std::move(account.error())).context(context));
    if (::geteuid() == 0) {
        const platform::process::Credentials credentials{account->uid, account->gid, account->groups};
        if (auto r = platform::process::become(credentials); !r)
            return fail(Error(std::move(r.error())).context(context));
    } else if (uid != ::geteuid()) {
        return fail(Error::io(core::IoError::from_errno(EPERM)).context(context));
    }
    // Comes after the switch, so the folder is entered with the user's own rights. A missing home
    // is no reason to fail; the root folder serves instead.
    if (::chdir(account->home.c_str()) != 0 && ::chdir("/") != 0) {
        // The folder it started in stays.
    }
    return {};
}

}  // namespace

core::SecretBytes encode(const core::DeviceIdentity& identity, const core::PasswordKey* unattended) {
    core::SecretBytes out;
    out.reserve(kSecretsSize);
    out.push_back(kVersion);
    out.insert(out.end(), identity.seed().begin(), identity.seed().end());
    out.push_back(unattended ? 1 : 0);
    if (unattended) {
        out.insert(out.end(), unattended->view().begin(), unattended->view().end());
    } else {
        // Pads the absent key so that the size is 66 bytes either way and the fields after it keep
        // their offsets.
        out.resize(kSecretsSize, 0);
    }
    return out;
}

core::SecretBytes handover(core::ByteView secrets, std::uint32_t uid, const host::AttemptCounts& attempts) {
    core::SecretBytes out(secrets.begin(), secrets.end());
    out.resize(secrets.size() + 12);
    // Taken after the resize, which may move the buffer. With 66 bytes of secrets the uid lands at
    // 66 and the counts at 70 and 74, for 78 in all.
    std::uint8_t* at = out.data() + secrets.size();
    put_u32(at, uid);
    put_u32(at + 4, attempts.wrong_passwords);
    put_u32(at + 8, attempts.without_proof);
    return out;
}

Result<Handover> decode(core::ByteView payload) {
    // The size is tested first, so the reads at 0 and 33 stay within the payload. Byte 33 is the
    // presence flag, after one version byte and 32 of seed, and only 0 or 1 is accepted.
    if (payload.size() != kPayloadSize || payload[0] != kVersion || payload[33] > 1) return fail(malformed());
    Handover h;
    h.secrets.identity = std::make_shared<const core::DeviceIdentity>(
        core::DeviceIdentity::from_seed(payload.subspan(1).first<32>()));
    if (payload[33] == 1) h.secrets.unattended.emplace(payload.subspan(34).first<32>());
    const auto rest = payload.subspan(kSecretsSize);
    h.uid = get_u32(rest);
    h.attempts = host::AttemptCounts{get_u32(rest.subspan(4)), get_u32(rest.subspan(8))};
    return h;
}

std::array<std::uint8_t, kReportSize> encode_report(const host::AttemptReport& report) {
    std::array<std::uint8_t, kReportSize> out{};
    put_u32(out.data(), report.counts.wrong_passwords);
    put_u32(out.data() + 4, report.counts.without_proof);
    put_u32(out.data() + 8, static_cast<std::uint32_t>(report.wait.count()));
    return out;
}

// The span's fixed length of 12 makes a short record a compile-time matter, so no size is tested
// here.
host::AttemptReport decode_report(std::span<const std::uint8_t, kReportSize> record) {
    return host::AttemptReport{host::AttemptCounts{get_u32(record), get_u32(record.subspan(4))},
                               std::chrono::seconds(get_u32(record.subspan(8)))};
}

Result<std::optional<Handover>> read_handover() {
    const char* text = std::getenv(kSecretsFdEnv);
    if (!text) return std::optional<Handover>{};
    const std::string_view digits(text);
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    ::unsetenv(kSecretsFdEnv);
    // The whole text must be a number: in "3x" parsing stops before the end, and it is refused.
    // Values below 3 are the standard streams and are refused too.
    if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3) return fail(malformed());
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(Error(core::CoreError::io_errno(errno)).context(std::string(kReading)));
    if (!S_ISSOCK(st.st_mode)) return fail(malformed());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    // One message: a longer one shows as one byte too many.
    core::SecretBytes payload(kPayloadSize + 1);
    ssize_t n;
    do {
        n = ::recv(fd, payload.data(), payload.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(Error(core::CoreError::io_errno(err)).context(std::string(kReading)));
    }
    const auto got = static_cast<std::size_t>(n);
    auto handed = decode(core::ByteView(payload.data(), got));
    if (!handed) {
        ::close(fd);
        return fail(std::move(handed.error()));
    }
    // Kept only once the payload has decoded; on a bad one the descriptor is closed above and no
    // channel exists.
    keep_channel(fd);
    return std::optional<Handover>(std::move(*handed));
}

Status enter() {
    if (!std::getenv(kSecretsFdEnv)) return {};
    // Before the payload is read: until then the descriptor holds it.
    if (auto r = platform::process::forbid_inspection(); !r)
        return fail(Error(std::move(r.error())).context("protegendo o agente de outros processos"));
    auto handed = read_handover();
    if (!handed) return fail(std::move(handed.error()));
    if (auto r = become((*handed)->uid); !r) return r;
    // Stored last, so a failed account switch leaves nothing for take_handover. The inner optional
    // is not tested because the variable was seen to be set at the top.
    taken = std::move(**handed);
    return {};
}

std::optional<Handover> take_handover() {
    return std::exchange(taken, std::nullopt);
}

bool report_attempts(const host::AttemptReport& report) {
    const auto record = encode_report(report);
    // Held through the wait for the answer as well, so two threads cannot pick up each other's
    // acknowledgement.
    std::lock_guard lock(channel_mu);
    if (channel < 0) return true;
    // Far below the socket's buffer.
    if (::send(channel, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size()))
        return false;
    // The service answers each report once it has kept it.
    pollfd p{channel, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kAckTimeout;
    for (;;) {
        // Worked out anew on each round against a fixed deadline: a signal after 2 of the 5
        // seconds leaves a wait of 3, not another 5. Rounding up turns a remaining 0.4 ms into 1,
        // where rounding down would give up early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        std::uint8_t ack = 0;
        const ssize_t n = ::recv(channel, &ack, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero bytes means the service closed its end, which counts as unconfirmed, as does any
        // other receive error.
        return n == 1;
    }
}

Result<core::SecretBytes> load_payload(const core::SecretStore& machine_store) {
    auto identity = core::identity::load_or_create_device_key(machine_store);
    if (!identity) return fail(Error(std::move(identity.error())));
    auto unattended = core::identity::load_unattended(machine_store);
    if (!unattended) return fail(Error(std::move(unattended.error())));
    // A null pointer tells encode that no fixed password is set. The key is only borrowed, and
    // unattended outlives the call.
    return encode(**identity, *unattended ? &**unattended : nullptr);
}

}  // namespace telvano::app::agent
