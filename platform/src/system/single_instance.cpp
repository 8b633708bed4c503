/*
 * Lets one process per user hold a given name and lets later starts reach it. claim takes an flock
 * on a file in the user's runtime folder; the winner gets a HeldLock, whose thread listens on a
 * Unix socket beside that file, and a loser sends the holder a request through knock. The lock
 * alone decides who holds the name, the socket only carries the message. For that reason the
 * socket file is replaced and removed only while the lock is held.
 */
#include "telvano/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "telvano/platform/fd.hpp"

namespace telvano::platform::instance {
namespace {

// Both sides compare the whole text, newline included. sizeof also counts the closing null, hence
// the "- 1" wherever these are sent or awaited: 4 - 1 = 3 bytes for the answer.
constexpr char kRequest[] = "mostrar\n";
constexpr char kAnswer[] = "ok\n";
// How long either side waits on the other's few bytes.
constexpr int kExchangeMs = 2000;

core::CoreError last_error() {
    return core::CoreError::io_errno(errno);
}

// False when the path does not fit. Linux gives sun_path 108 bytes, so 107 is the longest
// accepted, and the memset leaves a closing null after it.
bool fill_address(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Reads until `want` bytes came, the peer closed or `ms` passed.
std::string read_some(int fd, std::size_t want, int ms) {
    std::string got;
    char buffer[32];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, want - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // May be shorter than asked for. The callers compare it with a whole message, so a cut-off one
    // counts as a wrong one.
    return got;
}

// Holds the name for as long as it lives and answers knocks on its own thread.
class HeldLock final : public Lock {
public:
    HeldLock(Fd lock, Fd listener, Fd stop, std::string socket_path)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          stop_(std::move(stop)),
          socket_path_(std::move(socket_path)) {
        // Started in the body, when the other members are ready for listen to use. It throws
        // std::system_error when no thread can be made, which claim catches.
        thread_ = std::thread([this] { listen(); });
    }
    ~HeldLock() override {
        // An eventfd takes an 8-byte number; a non-zero one makes it readable and wakes the poll
        // in listen.
        const std::uint64_t one = 1;
        (void)write_all(stop_.get(), &one, sizeof one);
        // The thread uses the members, so it must have ended before they are destroyed. An answer
        // in progress is finished first.
        thread_.join();
        // Still ours while the lock is held.
        ::unlink(socket_path_.c_str());
    }

    // The handler runs on the listening thread with the mutex held, so it must not call on_show
    // itself. Once this returns, the previous handler is neither running nor called again.
    void on_show(std::function<void()> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    void listen() {
        for (;;) {
            pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so a stop wins over a waiting knock. Nothing reads the
            // eventfd, so it stays readable.
            if (p[1].revents) return;
            if (!p[0].revents) continue;
            Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            answer(peer.get());
        }
    }

    // Only a process of this user may ask; the folder is the user's alone, the check is for the
    // socket's own sake.
    void answer(int peer) {
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::getuid())
            return;
        // A wrong, short or late request gets no answer, and knock then returns false. The time
        // limit matters because one thread serves the peers in turn.
        if (read_some(peer, sizeof kRequest - 1, kExchangeMs) != kRequest) return;
        {
            std::lock_guard lock(mutex_);
            // Runs before the answer is sent, so a handler that takes longer than kExchangeMs
            // makes the knock time out.
            if (handler_) handler_();
        }
        (void)::send(peer, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    }

    // Members are destroyed in reverse order, so the lock, declared first, is let go last, after
    // the listener has closed.
    Fd lock_, listener_, stop_;
    std::string socket_path_;
    std::mutex mutex_;
    std::function<void()> handler_;
    std::thread thread_;
};

// Asks the holder to show its window; false when it did not confirm.
bool knock(const std::string& socket_path) {
    sockaddr_un address{};
    if (!fill_address(address, socket_path)) return false;
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    // MSG_NOSIGNAL turns a holder that has just gone into an error here instead of a SIGPIPE that
    // would end the process.
    if (::send(s.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) return false;
    return read_some(s.get(), sizeof kAnswer - 1, kExchangeMs) == kAnswer;
}

}  // namespace

// Has three regular outcomes: the lock itself, Running with whether the holder confirmed, or
// NoRuntimeDir when there is nowhere to put the files. Other trouble comes back as an error.
core::Result<Claim> claim(std::string_view name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return Claim(NoRuntimeDir{});
    const std::string folder = std::string(runtime) + "/telvano";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    // A folder of this user's own, not a link to one elsewhere.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(last_error());
    // Any right for group or others is refused: 0750 & 077 leaves 050, while 0700 leaves 0.
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected(core::CoreError::io_errno(EPERM));

    const std::string base(name);
    const std::string socket_path = folder + "/" + base + ".sock";
    sockaddr_un address{};
    if (!fill_address(address, socket_path)) return std::unexpected(core::CoreError::io_errno(ENAMETOOLONG));
    // Opened relative to the folder that was just checked, not through its path again. The file is
    // never deleted: a process could then lock a new file of the same name while the old one is
    // still locked.
    Fd lock(::openat(dir.get(), (base + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(last_error());
    // The kernel drops an flock when its holder ends, even by a crash, so a lock file left behind
    // does not block the next start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(last_error());
        return Claim(Running{knock(socket_path)});
    }

    // The socket of a holder that is gone stays behind; ours replaces it.
    if (::unlinkat(dir.get(), (base + ".sock").c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(last_error());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(last_error());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 4) != 0)
        return std::unexpected(last_error());
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return std::unexpected(last_error());
    std::unique_ptr<Lock> held;
    try {
        // When the constructor throws, ~HeldLock does not run, so the catch removes the socket
        // file itself.
        held = std::make_unique<HeldLock>(std::move(lock), std::move(listener), std::move(stop), socket_path);
    } catch (const std::system_error& e) {
        ::unlink(socket_path.c_str());
        return std::unexpected(core::CoreError::io_code(e.code()));
    }
    return Claim(std::move(held));
}

}  // namespace telvano::platform::instance
