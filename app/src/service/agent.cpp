#include "service/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "telvano/core/crypto/identity.hpp"

namespace telvano::app::agent {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kReading = "lendo a identidade entregue pelo serviço";

Error malformed() {
    return Error(core::CoreError::malformed()).context(std::string(kReading));
}

}  // namespace

core::SecretBytes encode(const core::DeviceIdentity& identity, const core::PasswordKey* unattended) {
    core::SecretBytes out;
    out.reserve(kPayloadSize);
    out.push_back(kVersion);
    out.insert(out.end(), identity.seed().begin(), identity.seed().end());
    out.push_back(unattended ? 1 : 0);
    if (unattended) {
        out.insert(out.end(), unattended->view().begin(), unattended->view().end());
    } else {
        out.resize(kPayloadSize, 0);
    }
    return out;
}

Result<Secrets> decode(core::ByteView payload) {
    if (payload.size() != kPayloadSize || payload[0] != kVersion || payload[33] > 1) return fail(malformed());
    Secrets s;
    s.identity = std::make_shared<const core::DeviceIdentity>(
        core::DeviceIdentity::from_seed(payload.subspan(1).first<32>()));
    if (payload[33] == 1) s.unattended.emplace(payload.subspan(34).first<32>());
    return s;
}

Result<std::optional<Secrets>> take_secrets() {
    const char* text = std::getenv(kSecretsFdEnv);
    if (!text) return std::optional<Secrets>{};
    const std::string_view digits(text);
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    ::unsetenv(kSecretsFdEnv);
    if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3) return fail(malformed());
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(Error(core::CoreError::io_errno(errno)).context(std::string(kReading)));
    if (!S_ISFIFO(st.st_mode)) return fail(malformed());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    core::SecretBytes payload(kPayloadSize + 1);
    std::size_t got = 0;
    int err = 0;
    while (got < payload.size()) {
        const ssize_t n = ::read(fd, payload.data() + got, payload.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (err != 0) return fail(Error(core::CoreError::io_errno(err)).context(std::string(kReading)));
    auto secrets = decode(core::ByteView(payload.data(), got));
    if (!secrets) return fail(std::move(secrets.error()));
    return std::optional<Secrets>(std::move(*secrets));
}

Result<core::SecretBytes> load_payload(const core::SecretStore& machine_store) {
    auto identity = core::identity::load_or_create_device_key(machine_store);
    if (!identity) return fail(Error(std::move(identity.error())));
    auto unattended = core::identity::load_unattended(machine_store);
    if (!unattended) return fail(Error(std::move(unattended.error())));
    return encode(**identity, *unattended ? &**unattended : nullptr);
}

}  // namespace telvano::app::agent
