#pragma once
// Runs the real telvano-technician for one test: started with its arguments, its standard
// output collected in a file, waited for (or killed) at the end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace telvano::test {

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
        const std::string binary = TELVANO_BINARY_DIR "/tools/telvano-technician";
        std::vector<std::string> argv_s{binary};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), ::environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("telvano-technician não iniciou");
    }
    TechnicianProcess(const TechnicianProcess&) = delete;
    TechnicianProcess& operator=(const TechnicianProcess&) = delete;
    ~TechnicianProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the end (killing it after `limit`) and reads what it printed.
    Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        Outcome o;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) o.lines.push_back(line);
        return o;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

}  // namespace telvano::test
