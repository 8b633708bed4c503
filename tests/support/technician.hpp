#pragma once
// Runs the real telvano-technician for one test: started with its arguments, its standard
// output collected in a file, waited for (or killed) at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"

namespace telvano::test {

// `text` as a script's text step: the script splits at commas.
inline std::string script_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

class TechnicianProcess {
public:
    struct Outcome {
        int status = -1;  // exit status, or 128 + signal
        std::vector<std::string> lines;
        bool has(const std::string& line) const {
            for (const auto& l : lines)
                if (l == line) return true;
            return false;
        }
        std::string text() const {
            std::string t;
            for (const auto& l : lines) t += l + "\n";
            return t;
        }
    };

    TechnicianProcess(std::vector<std::string> args, std::filesystem::path out) : out_(std::move(out)) {
        args.insert(args.begin(), TELVANO_BINARY_DIR "/tools/telvano-technician");
        ChildLaunch launch;
        launch.argv = std::move(args);
        launch.out_file = out_;
        pid_ = start_child(std::move(launch), "telvano-technician não iniciou").pid;
    }
    TechnicianProcess(const TechnicianProcess&) = delete;
    TechnicianProcess& operator=(const TechnicianProcess&) = delete;
    // One the test did not wait for is killed; if it had ended by itself, it must not have
    // crashed.
    ~TechnicianProcess() {
        if (pid_ <= 0) return;
        const ChildEnd e = end_child(pid_, SIGKILL, std::chrono::seconds(20));
        if (e.by_itself) expect_not_crashed(e.code, "telvano-technician", read_all(out_));
    }

    // The arguments that reach `id` with `password` through the test server at `server`,
    // followed by `more`.
    static std::vector<std::string> login_args(const std::string& server, const std::string& id,
                                               const std::string& password,
                                               const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--server", server, "--server-key", server_public_key_hex(),
                                         "--id",     id,     "--password",   password};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The same with an ID and a password as HostProcess::credentials() gives them.
    static std::vector<std::string> login_args(const std::string& server,
                                               const std::pair<std::string, std::string>& credentials,
                                               const std::vector<std::string>& more = {}) {
        return login_args(server, credentials.first, credentials.second, more);
    }

    // Waits for the end and reads what it printed. Its status is the test's to check; an end
    // on a signal (a crash, a sanitizer's abort) or none within `limit` (it is then killed)
    // fails the test here.
    Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        Outcome o;
        const std::optional<int> ended = reap_within(pid_, limit);
        o.status = ended ? *ended : signal_and_reap(pid_);
        pid_ = -1;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) o.lines.push_back(line);
        if (!ended) {
            ADD_FAILURE() << "telvano-technician did not end within " << limit.count() << " ms\n" << o.text();
        } else {
            expect_not_crashed(o.status, "telvano-technician", o.text());
        }
        return o;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

}  // namespace telvano::test
