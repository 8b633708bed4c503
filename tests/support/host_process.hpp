#pragma once
// `telvano host --headless` run as a child on loopback, and the reader for the pictures the
// technician saves.

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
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

namespace telvano::test {

// `telvano host --headless` with a private home and the file vault; its output in a file.
// `extra_env` adds to the minimal environment (DISPLAY for a real screen).
class HostProcess {
public:
    HostProcess(const std::filesystem::path& dir, const std::string& server, std::vector<std::string> more,
                std::vector<std::string> extra_env = {})
        : out_(dir / "host.out") {
        for (const char* d : {"home", "config", "state", "data"})
            std::filesystem::create_directories(dir / d);
        const std::string binary = TELVANO_BINARY_DIR "/app/telvano";
        std::vector<std::string> argv_s = {binary, "--server", server, "host", "--headless"};
        argv_s.insert(argv_s.end(), more.begin(), more.end());
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (dir / "home").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_STATE_HOME=" + (dir / "state").string(),
            "XDG_DATA_HOME=" + (dir / "data").string(),
            "TELVANO_VAULT=file",
            "NO_COLOR=1",
            "LANG=C.UTF-8",
        };
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("telvano não iniciou");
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

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    std::list<std::string> held_;  // the lines the matches point into
};

// The saved picture as BGR bytes, row after row.
inline std::optional<std::vector<std::uint8_t>> read_png_bgr(const std::filesystem::path& path,
                                                             std::uint32_t& w, std::uint32_t& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_BGR;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return std::nullopt;
    w = image.width;
    h = image.height;
    return out;
}

}  // namespace telvano::test
