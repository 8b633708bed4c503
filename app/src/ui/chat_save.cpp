/*
 * Writes a chat conversation to a new text file and reports the outcome through a feedback line.
 * The log is turned into text under the call state's lock, which is then released so that no disk
 * work holds it. The folder is walked one component at a time through descriptors, and the file is
 * created relative to the last one. Only after the bytes are written and synced is the lock taken
 * again, to record how much of the conversation the file holds.
 */
#include "ui/chat_save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "telvano/core/files/names.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/console.hpp"
#include "telvano/platform/folders.hpp"

namespace telvano::app::call_ui {
namespace {

// strerror's bytes follow the locale's encoding, hence the conversion before they join a message.
std::string system_text(int err) {
    return core::unicode::lossy_utf8(std::strerror(err));
}

// A descriptor that closes itself.
class Fd {
public:
    // A negative number means no descriptor: the destructor skips it, and callers test get() < 0
    // for failure.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is left at -1, so the descriptor is closed once.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Swapping hands the old descriptor to the source, which closes it when it is destroyed.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens the folder, creating what is missing with mode 0700. The last two components are ours
// ("Velmora", "Conversas"): they must be real folders of this user, never links, so that nobody
// else can steer where the file lands; the folders above them are the user's own choice.
Fd open_chats_folder(const std::filesystem::path& folder, int& err) {
    // On failure the result holds no descriptor and `err` says why; on success `err` is untouched.
    std::vector<std::string> parts;
    for (const auto& p : folder.relative_path()) parts.push_back(p.string());
    Fd dir(::open(folder.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        err = errno;
        return Fd();
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // With four parts, i = 2 and i = 3 are ours, as 2 + 2 >= 4; a path of one or two parts is
        // ours throughout.
        const bool ours = i + 2 >= parts.size();
        const char* name = parts[i].c_str();
        // An existing name is accepted here; the open below decides whether it is a usable folder.
        if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) {
            err = errno;
            return Fd();
        }
        Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (ours ? O_NOFOLLOW : 0)));
        if (next.get() < 0) {
            // A link refused by O_NOFOLLOW can give ELOOP; it is reported as "not a directory".
            err = errno == ELOOP ? ENOTDIR : errno;
            return Fd();
        }
        if (ours) {
            // The check reads the opened descriptor, not the name, so the folder checked is the
            // one used from here on.
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) {
                err = errno;
                return Fd();
            }
            if (st.st_uid != ::geteuid()) {
                err = EPERM;
                return Fd();
            }
        }
        // `next` now holds the parent's descriptor and closes it at the end of this pass.
        dir = std::move(next);
    }
    return dir;
}

// write() may take only part of the bytes, so the rest is offered again; a zero result ends in
// failure instead of looping forever.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Makes a time fit for a file name: "05/03/2024 14:07" becomes "05-03-2024-14-07".
std::string chat_stamp(std::string_view local_time) {
    std::string out;
    for (std::size_t i = 0; i < local_time.size();) {
        const char c = local_time[i];
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out += keep ? c : '-';
        // A character outside ASCII is one "-", however many bytes it takes.
        const std::size_t len = core::unicode::valid_sequence_at(local_time, i);
        // A length of 0 still advances one byte, otherwise the loop would never end.
        i += len == 0 ? 1 : len;
    }
    return out;
}

// An empty log gives an empty string, which save_chat_in takes as nothing to save.
std::string chat_text(const call::ChatLog& chat, std::string_view peer) {
    std::string out;
    for (const call::ChatEntry& e : chat.entries) {
        const std::string_view who = e.kind == call::ChatKind::Own    ? std::string_view("Você")
                                     : e.kind == call::ChatKind::Peer ? peer
                                                                      : std::string_view("*");
        std::string text;
        for (const char c : e.text) {
            // Continuation lines are indented by four spaces, so a line inside a message does not
            // look like a new entry.
            if (c == '\n')
                text += "\r\n    ";
            else
                text += c;
        }
        out += fmt::format("[{}] {}: {}\r\n", platform::console::format_local_time(e.time), who, text);
    }
    return out;
}

// The last two components of this path are the ones open_chats_folder checks strictly.
std::filesystem::path chats_dir() {
    return call::recordings_dir().parent_path() / "Conversas";
}

std::string chats_dir_label() {
    const std::filesystem::path dir = chats_dir();
    if (auto home = platform::home_dir()) {
        const std::filesystem::path rel = dir.lexically_relative(*home);
        // An empty result or a leading ".." means the folder is not under the home, so the full
        // path is shown instead.
        if (!rel.empty() && *rel.begin() != "..") return (std::filesystem::path("~") / rel).string();
    }
    return dir.string();
}

void save_chat_in(host_ui::FeedbackLine& feedback, call::CallState& state, std::string_view peer,
                  const std::filesystem::path& folder, std::uint64_t now_ms,
                  std::optional<std::uint64_t> serial) {
    std::string text;
    // The count as of the copied text; messages that arrive during the write are not in the file
    // and must not be marked saved.
    std::uint64_t said = 0;
    {
        auto lock = call::lock_state(state);
        const call::ChatLog* chat = serial ? call::find_conversation(state, *serial) : &state.chat;
        if (chat) {
            text = chat_text(*chat, peer);
            said = chat->said;
            // Pins the conversation that was copied, so the final update reaches it even if
            // another has become the current one. A serial that is not found leaves `text` empty
            // and ends below.
            serial = chat->serial;
        }
    }
    if (text.empty()) {
        feedback = {false, "a conversa está vazia"};
        return;
    }
    int err = 0;
    const Fd dir = open_chats_folder(folder, err);
    if (dir.get() < 0) {
        feedback = {false,
                    fmt::format("não foi possível criar {}: {}", folder.generic_string(), system_text(err))};
        return;
    }
    const std::string name =
        fmt::format("Conversa {}.txt", chat_stamp(platform::console::format_local_time(now_ms)));
    // A name taken between the choice and the creation moves on to the next free one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = core::files::unique_path(folder, name);
        const std::string leaf = path.filename().string();
        // O_EXCL refuses an existing name, so an earlier file is never overwritten; mode 0600
        // leaves access to the owner alone.
        Fd file(
            ::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            if (errno == EEXIST) continue;
            feedback = {false, fmt::format("não foi possível salvar: {}", system_text(errno))};
            return;
        }
        // The three leading bytes are the UTF-8 byte order mark, which tells editors the encoding.
        // Success is reported only after fsync.
        if (!write_all(file.get(), "\xEF\xBB\xBF") || !write_all(file.get(), text) ||
            ::fsync(file.get()) != 0) {
            // Kept before unlinkat, which can overwrite errno. The partial file is then removed.
            const int write_err = errno;
            ::unlinkat(dir.get(), leaf.c_str(), 0);
            feedback = {false, fmt::format("não foi possível salvar: {}", system_text(write_err))};
            return;
        }
        feedback = {true, fmt::format("conversa salva em {}", path.generic_string())};
        auto lock = call::lock_state(state);
        // `serial` is set here, since non-empty text came from a log that was found; the
        // conversation may be gone by now, hence the test.
        if (call::ChatLog* chat = call::find_conversation(state, *serial)) chat->saved = said;
        return;
    }
    // Reached when all 100 attempts found their name taken.
    feedback = {false, fmt::format("não foi possível salvar: {}", system_text(EEXIST))};
}

void save_chat(host_ui::FeedbackLine& feedback, call::CallState& state, std::string_view peer,
               std::optional<std::uint64_t> serial) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives a negative count, which becomes 0 rather than wrapping to a
    // huge unsigned time.
    save_chat_in(feedback, state, peer, chats_dir(), ms > 0 ? static_cast<std::uint64_t>(ms) : 0, serial);
}

}  // namespace telvano::app::call_ui
