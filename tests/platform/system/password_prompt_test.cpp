#include "telvano/platform/password_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <string>

namespace telvano::platform::console {
namespace {

// A child process on a fresh pseudo-terminal that reads one password and reports it (or its
// error) over a pipe. Its standard input is a pipe holding another text, which must not be
// read. The test keeps the terminal's slave side open to look at its modes.
class PromptChild {
public:
    PromptChild() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) std::abort();
        int result[2];
        int input[2];
        if (::pipe(result) != 0 || ::pipe(input) != 0) std::abort();
        if (::write(input[1], "from-stdin\n", 11) != 11) std::abort();
        ::close(input[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            ::close(result[0]);
            if (::login_tty(::dup(slave_)) != 0) ::_exit(2);
            ::dup2(input[0], STDIN_FILENO);
            auto r = read_password("Senha fixa: ");
            std::string report =
                r ? "ok:" + std::string(r->begin(), r->end()) : "error:" + r.error().display();
            if (::write(result[1], report.data(), report.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(result[1]);
        ::close(input[0]);
        result_ = result[0];
    }
    ~PromptChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
        ::close(result_);
    }

    // Reads what the child wrote to the terminal until `text` appeared (or a few seconds passed).
    std::string screen_until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            screen_.append(buf, static_cast<std::size_t>(n));
        }
        return screen_;
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    bool echo_on() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    std::string result() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(result_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    int wait_status() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        return st;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    int result_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
};

TEST(PasswordPrompt, ReadsTheTerminalWithoutEchoThenRestoresIt) {
    PromptChild child;
    EXPECT_NE(child.screen_until("Senha fixa: ").find("Senha fixa: "), std::string::npos);
    // Echo is off by the time the prompt shows: nothing typed after it is echoed.
    EXPECT_FALSE(child.echo_on());
    // Erase works as at any prompt; the line end may be CR.
    child.type(
        "correto horse\x7f\x7f\x7f\x7f\x7f"
        "cavalo\r");
    EXPECT_EQ(child.result(), "ok:correto cavalo");
    const int st = child.wait_status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string screen = child.screen_until("\n");
    EXPECT_EQ(screen.find("correto"), std::string::npos) << screen;
    EXPECT_TRUE(child.echo_on());
}

TEST(PasswordPrompt, CtrlCRestoresEchoBeforeTheProcessEnds) {
    PromptChild child;
    child.screen_until("Senha fixa: ");
    ASSERT_FALSE(child.echo_on());
    child.type("meio digitado\x03");
    const int st = child.wait_status();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
    EXPECT_TRUE(child.echo_on());
    EXPECT_EQ(child.result(), "");
}

TEST(PasswordPrompt, InvalidUtf8IsAConsoleError) {
    PromptChild child;
    child.screen_until("Senha fixa: ");
    ASSERT_FALSE(child.echo_on());
    child.type(
        "ab\xff\xfe"
        "cd\n");
    EXPECT_EQ(child.result(), "error:o texto digitado não é UTF-8 válido");
    child.wait_status();
    EXPECT_TRUE(child.echo_on());
}

TEST(PasswordPrompt, WithoutATerminalItFails) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal from here on
        ::_exit(read_password("x: ") ? 1 : 0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace telvano::platform::console
