#pragma once
// `telvano host --headless` run as a child on loopback, and the reader for the pictures the
// technician saves.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/picture.hpp"
#include "support/process.hpp"

namespace telvano::test {

// `telvano host --headless` with a private home and the file vault; its output in a file.
// `extra_env` adds to the minimal environment (DISPLAY for a real screen); `binary` is another
// build's program (a benchmark's baseline). Unless the test has waited for its end, it is stopped
// with Ctrl-C at the end and must end cleanly.
class HostProcess {
public:
    HostProcess(const std::filesystem::path& dir, const std::string& server, std::vector<std::string> more,
                std::vector<std::string> extra_env = {},
                std::string binary = TELVANO_BINARY_DIR "/app/telvano")
        : out_(dir / "host.out") {
        for (const char* d : {"home", "config", "state", "data"})
            std::filesystem::create_directories(dir / d);
        std::vector<std::string> argv = {std::move(binary), "--server", server, "host", "--headless"};
        argv.insert(argv.end(), more.begin(), more.end());
        extra_env.insert(extra_env.begin(), "NO_COLOR=1");
        ChildLaunch launch;
        launch.argv = std::move(argv);
        launch.env = private_home_env(dir, extra_env);
        launch.out_file = out_;
        launch.err_too = true;
        pid_ = start_child(std::move(launch), "telvano não iniciou").pid;
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() { stop(); }

    pid_t pid() const { return pid_; }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string text() const {
        std::string t;
        for (const auto& l : lines()) t += l + "\n";
        return t;
    }

    // Waits for the n-th line (counting from 1) that matches; its match, or none after `limit`.
    std::optional<std::smatch> await_line(const std::regex& re, std::size_t nth = 1,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t seen = 0;
            for (const std::string& l : lines()) {
                std::smatch m;
                if (std::regex_search(l, m, re) && ++seen == nth) {
                    held_.push_back(l);
                    std::smatch again;
                    std::regex_search(held_.back(), again, re);
                    return again;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // The ID and the password of the n-th ID box.
    std::pair<std::string, std::string> credentials(std::size_t nth = 1) {
        static const std::regex id(R"(^  Seu ID: +(\d{3} \d{3} \d{3})$)");
        static const std::regex password(R"(^  Senha: +(\S+)$)");
        auto i = await_line(id, nth);
        auto p = await_line(password, nth);
        if (!i || !p) throw std::runtime_error("sem caixa de ID:\n" + text());
        return {(*i)[1].str(), (*p)[1].str()};
    }

    bool has_line_containing(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits for the end the test brought about or expects: the exit status (128 + the signal
    // that ended it), none while it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (pid_ <= 0) return std::nullopt;
        const std::optional<int> code = reap_within(pid_, limit);
        if (code) pid_ = -1;
        return code;
    }

    // Ctrl-C, which the host answers by ending with status 0; any other end fails the test.
    void stop() {
        if (pid_ <= 0) return;
        stop_cleanly(pid_, SIGINT, std::chrono::seconds(20), "telvano host", [this] { return text(); });
        pid_ = -1;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    std::list<std::string> held_;  // the lines the matches point into
};

}  // namespace telvano::test
