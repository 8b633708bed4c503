// Runs the real telvano binary with a private home and the file vault.

#include <gtest/gtest.h>

#include <regex>

#include "support/env_guard.hpp"
#include "support/telvano_binary.hpp"

using telvano::test::printed_lines;
using telvano::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the command-line binary as a child process and checks its exit status, standard output,
// standard error and the files it leaves behind. Each test builds its own TelvanoHome, passes
// arguments to run() and examines the returned Outcome. Runs on the same TelvanoHome share one
// directory, so a later run sees the identity, config and log that an earlier one left, and some
// tests depend on that order.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class TelvanoHome {
public:
    TelvanoHome() { telvano::test::make_telvano_home(tmp_.path()); }
    fs::path config() const { return tmp_ / "config"; }
    fs::path state() const { return tmp_ / "state"; }

    Outcome run(const std::vector<std::string>& args) const {
        telvano::test::TelvanoRun child(tmp_.path(), args);
        // Wait for the child before collecting its output, so the status and both texts describe a
        // finished run.
        const int status = child.wait();
        return {status, child.out(), child.err()};
    }

private:
    TempDir tmp_;
};

// Number of characters (not bytes) before the value that follows the label.
std::size_t value_column(const std::string& line) {
    std::size_t chars = 0, i = 0;
    bool seen_colon = false;
    for (; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // UTF-8 continuation bytes (10xxxxxx) are skipped, so "ú", two bytes, counts as one
        // character and "Chave pública:" counts as 14, not 15.
        if ((c & 0xC0) == 0x80) continue;
        // Tested before the colon check below, so the colon itself is counted and the loop stops
        // at the first non-space after it. Without a colon the result is the length of the whole
        // line.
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
    // "ID deste dispositivo:" is 21 characters plus one space, giving 22; the shorter labels are
    // padded to the same column.
    for (const auto& line : lines) EXPECT_EQ(value_column(line), 22u) << line;

    const Outcome second = home.run({"id"});
    ASSERT_EQ(second.status, 0) << second.err;
    // Equal lines mean the second run reused the stored ID and key instead of generating new ones.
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
    EXPECT_EQ(
        r.err,
        "Error: opção --renderer: motor de vídeo desconhecido: foo (use auto, wgpu, glow ou software)\n");

    // The log holds the same reports.
    const std::string log = telvano::test::read_all(home.state() / "telvano/telvano.log");
    // This message comes from the first run, so finding it after the second also shows that a new
    // start keeps earlier log entries.
    EXPECT_NE(log.find("ERROR telvano: chave do servidor não é hexadecimal válido"), std::string::npos)
        << log;
}

TEST(TelvanoBinary, BrokenDeviceConfigDoesNotStopId) {
    TelvanoHome home;
    fs::create_directories(home.config() / "telvano");
    // The unclosed array makes the file invalid TOML, yet id must still print its three lines.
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
    // Usage errors exit with 2, unlike the startup errors above, which exit with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: telvano unattended"), std::string::npos);

    r = home.run({"id", "extra"});
    EXPECT_EQ(r.status, 2);
}
