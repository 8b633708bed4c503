// Runs the real telvano binary with a private home and the file vault.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "support/env_guard.hpp"

using telvano::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class TelvanoHome {
public:
    TelvanoHome() {
        for (const char* d : {"home", "config", "state", "data"}) fs::create_directories(tmp_ / d);
    }
    fs::path config() const { return tmp_ / "config"; }
    fs::path state() const { return tmp_ / "state"; }

    Outcome run(const std::vector<std::string>& args) const {
        const std::string binary = TELVANO_BINARY_DIR "/app/telvano";
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (tmp_ / "home").string(),
            "XDG_CONFIG_HOME=" + config().string(),
            "XDG_STATE_HOME=" + state().string(),
            "XDG_DATA_HOME=" + (tmp_ / "data").string(),
            "TELVANO_VAULT=file",
            "LANG=C.UTF-8",
        };
        std::vector<std::string> argv_s{binary};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const fs::path out = tmp_ / "stdout", err = tmp_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        Outcome r;
        const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = telvano::test::read_all(out);
        r.err = telvano::test::read_all(err);
        return r;
    }

private:
    TempDir tmp_;
};

// The program's own lines, without the log lines that share standard output.
std::vector<std::string> printed_lines(const std::string& out) {
    static const std::regex log_line(R"(^\d{4}-\d\d-\d\dT.*)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, log_line)) lines.push_back(line);
    }
    return lines;
}

// Number of characters (not bytes) before the value that follows the label.
std::size_t value_column(const std::string& line) {
    std::size_t chars = 0, i = 0;
    bool seen_colon = false;
    for (; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c & 0xC0) == 0x80) continue;
        if (seen_colon && c != ' ') break;
        if (c == ':') seen_colon = true;
        ++chars;
    }
    return chars;
}

}  // namespace

TEST(TelvanoBinary, IdCreatesTheIdentityOnceAndPrintsItAligned) {
    TelvanoHome home;
    const Outcome first = home.run({"id"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const auto lines = printed_lines(first.out);
    ASSERT_EQ(lines.size(), 3u) << first.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ID deste dispositivo: [1-9]\d\d \d{3} \d{3})")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Chave pública: +[0-9a-f]{64})"))) << lines[1];
    EXPECT_EQ(lines[2], "Configuração em:      " + (home.config() / "telvano/device.toml").string());
    for (const auto& line : lines) EXPECT_EQ(value_column(line), 22u) << line;

    const Outcome second = home.run({"id"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(printed_lines(second.out), lines);
}

TEST(TelvanoBinary, StartupErrorsGoToStandardErrorWithStatusOne) {
    TelvanoHome home;
    Outcome r = home.run({"id", "--server-key", "abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: chave do servidor não é hexadecimal válido\n");
    EXPECT_TRUE(printed_lines(r.out).empty()) << r.out;

    r = home.run({"--renderer", "foo", "id"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: motor de vídeo desconhecido: foo (use auto, wgpu, glow ou software)\n");

    // The log holds the same reports.
    const std::string log = telvano::test::read_all(home.state() / "telvano/telvano.log");
    EXPECT_NE(log.find("ERROR telvano: chave do servidor não é hexadecimal válido"), std::string::npos)
        << log;
}

TEST(TelvanoBinary, BrokenDeviceConfigDoesNotStopId) {
    TelvanoHome home;
    fs::create_directories(home.config() / "telvano");
    telvano::test::write_all(home.config() / "telvano/device.toml", "allow_control = 1\nrenderer = [\n");
    const Outcome r = home.run({"id"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(printed_lines(r.out).size(), 3u);
}

TEST(TelvanoBinary, HelpAndUsageErrorsEndWithTheirStatus) {
    TelvanoHome home;
    Outcome r = home.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: telvano"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // Logging comes first, so even a help request creates the log.
    EXPECT_TRUE(fs::exists(home.state() / "telvano/telvano.log"));

    r = home.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "telvano 0.1.0\n");

    r = home.run({"unattended"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: telvano unattended"), std::string::npos);

    r = home.run({"id", "extra"});
    EXPECT_EQ(r.status, 2);
}
