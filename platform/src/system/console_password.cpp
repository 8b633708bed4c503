/*
 * Reads a password from the controlling terminal with echo off, and puts the terminal back on
 * return or when one of the listed signals arrives. EchoOff saves the terminal settings and the
 * earlier signal actions in globals, because the signal handler has no other way to reach them;
 * only one EchoOff may therefore exist at a time. The line is gathered byte by byte and returned
 * only if it is valid UTF-8.
 */
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/fd.hpp"
#include "telvano/platform/password_prompt.hpp"

namespace telvano::platform::console {
namespace {

// What the signal handler needs to give the terminal its echo back.
volatile sig_atomic_t g_restore_armed = 0;
int g_tty = -1;
termios g_saved{};

constexpr std::array<int, 5> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
// Entry i holds the earlier action of signal i in kEndingSignals, so both arrays must keep the
// same order.
std::array<struct sigaction, kEndingSignals.size()> g_previous{};

void restore_and_reraise(int sig) {
    if (g_restore_armed) {
        ::tcsetattr(g_tty, TCSANOW, &g_saved);
        [[maybe_unused]] ssize_t n = ::write(g_tty, "\n", 1);
    }
    // The earlier action must be back before raise, or the signal would come to this handler
    // again.
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
        if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    }
    // Delivered with its previous disposition once this handler returns.
    ::raise(sig);
}

std::unexpected<core::IoError> last_error() {
    return std::unexpected(core::IoError::from_errno(errno));
}

// Echo off for its lifetime, with the signal handlers that undo it armed.
class EchoOff {
public:
    explicit EchoOff(int fd) {
        // Comes first, since without the saved settings nothing could be restored. On failure
        // g_restore_armed stays 0 and the destructor does nothing.
        if (::tcgetattr(fd, &g_saved) != 0) {
            error_ = errno;
            return;
        }
        g_tty = fd;
        struct sigaction sa {};
        sa.sa_handler = restore_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
            ::sigaction(kEndingSignals[i], &sa, &g_previous[i]);
        termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        // Armed before echo goes off, so a signal between the two steps still restores the
        // terminal. It stays armed if tcsetattr fails, so the destructor still puts the signal
        // actions back.
        g_restore_armed = 1;
        if (::tcsetattr(fd, TCSANOW, &quiet) != 0) error_ = errno;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (!g_restore_armed) return;
        ::tcsetattr(g_tty, TCSANOW, &g_saved);
        g_restore_armed = 0;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
            ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    }
    int error() const { return error_; }

private:
    int error_ = 0;
};

}  // namespace

std::expected<core::SecretBytes, core::IoError> read_password(std::string_view prompt) {
    // Opening the terminal itself lets the prompt work while standard input or output is
    // redirected.
    const Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) return last_error();
    core::SecretBytes line;
    line.reserve(128);
    {
        // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
        EchoOff quiet(tty.get());
        if (quiet.error() != 0) return std::unexpected(core::IoError::from_errno(quiet.error()));
        (void)write_all(tty.get(), prompt.data(), prompt.size());
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(tty.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // The error is built from errno before the destructor of quiet runs, whose calls could
            // change it.
            if (n < 0) return last_error();
            // End of input finishes the line as a newline does and keeps what was typed.
            if (n == 0 || c == '\n') break;
            line.push_back(static_cast<std::uint8_t>(c));
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The typed line end was not echoed.
    (void)write_all(tty.get(), "\n", 1);
    if (!core::unicode::valid_utf8(std::span<const std::uint8_t>(line.data(), line.size())))
        return std::unexpected(core::IoError::other("o texto digitado não é UTF-8 válido"));
    return line;
}

}  // namespace telvano::platform::console
