/*
 * Checks logging from the filter text to the finished lines in a file. The filter tests parse
 * strings or set SPDLOG_LEVEL and ask for levels; the others write through real files and match
 * the lines against one shared regular expression. setup changes the logging that
 * telvano::core::log::get then uses, so the tests that call it end by passing empty arguments to
 * configure, while their temporary folder still exists.
 */
#include "base/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "support/env_guard.hpp"
#include "telvano/core/log_fields.hpp"

using namespace telvano::app::logging;
using telvano::core::log::Filter;
using telvano::test::EnvGuard;
using telvano::test::TempDir;
using L = spdlog::level::level_enum;

// Level names ignore case, "warning" equals "warn", and spaces around the parts are dropped. A
// text that names only targets gets info as its default level.
TEST(LogFilter, ParsesLevelsAndTargets) {
    const struct {
        const char* text;
        L default_level;
        std::vector<std::pair<std::string, L>> targets;
    } cases[] = {
        {"debug", L::debug, {}},
        {"TRACE", L::trace, {}},
        {"telvano_core=trace,info", L::info, {{"telvano_core", L::trace}}},
        {" warn , telvano_app::host = debug ", L::warn, {{"telvano_app::host", L::debug}}},
        {"telvano_platform::xtest=off", L::info, {{"telvano_platform::xtest", L::off}}},
        {"error,telvano=warning", L::err, {{"telvano", L::warn}}},
    };
    for (const auto& c : cases) {
        auto f = parse_filter(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->default_level, c.default_level) << c.text;
        EXPECT_EQ(f->targets, c.targets) << c.text;
    }
    // One bad part spoils the whole text, as in "info,bogus". Empty parts count as bad, and target
    // names may join their pieces only with a double colon.
    for (const char* bad :
         {"", "   ", "verbose", "info,", ",info", "=debug", "telvano_core=", "telvano:core=info", "a=b=c",
          "info,bogus", "telvano::=info", "telvano core=info"}) {
        EXPECT_FALSE(parse_filter(bad)) << bad;
    }
}

TEST(LogFilter, EnvironmentReplacesTheDefaultOnlyWhenWhollyValid) {
    EnvGuard env;
    // This target is off unless the variable holds a valid filter, even though the general default
    // is info.
    const std::string input(telvano::core::log::input_simulation_target);
    env.unset("SPDLOG_LEVEL");
    Filter f = filter_from_env();
    EXPECT_EQ(f.level_for("telvano"), L::info);
    EXPECT_EQ(f.level_for("telvano_core::files"), L::info);
    EXPECT_EQ(f.level_for(input), L::off);

    // "telvano=debug" is valid by itself, but "bogus" makes the whole text invalid, so telvano
    // stays at info.
    env.set("SPDLOG_LEVEL", "telvano=debug,bogus");
    f = filter_from_env();
    EXPECT_EQ(f.level_for("telvano"), L::info);
    EXPECT_EQ(f.level_for(input), L::off);

    env.set("SPDLOG_LEVEL", "telvano_core=trace,warn");
    f = filter_from_env();
    EXPECT_EQ(f.level_for("telvano_core::files"), L::trace);
    EXPECT_EQ(f.level_for("telvano"), L::warn);
    // A valid filter replaces the built-in one completely, the switched-off target included: it
    // now follows the new default, warn. telvano_core::files got trace above because the shorter
    // name telvano_core covers it.
    EXPECT_EQ(f.level_for(input), L::warn);
}

namespace {

// time stamp, level, target, message with its fields
const std::regex line_layout(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ( INFO| WARN|ERROR|DEBUG|TRACE) [a-z0-9_:]+: .*$)");

// getline drops the newline, and a text that ends in one gives no extra empty line, so the size is
// the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(LogSetup, AppendsWholeLinesToAPrivateFile) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_STATE_HOME", (tmp / "state").string()).unset("SPDLOG_LEVEL");
    const auto path = tmp / "state/telvano/telvano.log";
    std::filesystem::create_directories(path.parent_path());
    // Content from an earlier run, which must still be there after setup opens the file.
    telvano::test::write_all(path, "earlier line\n");

    LogSetup setup_result = setup();
    ASSERT_EQ(setup_result.log_path, path);
    EXPECT_TRUE(setup_result.file_open);
    telvano::core::log::get("telvano_app::test")
        ->info("motor de vídeo{}{}", telvano::core::log::field("choice", "Glow"),
               telvano::core::log::field("source", "linha de comando"));
    telvano::core::log::get("telvano_app::test")->debug("filtered out");
    // Even a warning is dropped here, as this target is off by default. With the debug line
    // filtered by the info level, just one new line may follow the earlier one.
    telvano::core::log::get(telvano::core::log::input_simulation_target)->warn("switched off");

    const auto lines = lines_of(telvano::test::read_all(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(std::regex_match(lines[1], line_layout)) << lines[1];
    EXPECT_TRUE(
        lines[1].ends_with(" INFO telvano_app::test: motor de vídeo choice=Glow source=\"linha de comando\""))
        << lines[1];
    telvano::core::log::configure({}, {});
}

TEST(LogSetup, NewFileIsPrivateAndMissingFolderMeansNoPath) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_STATE_HOME", (tmp / "a/b").string());
    LogSetup s = setup();
    ASSERT_TRUE(s.log_path);
    struct stat st {};
    ASSERT_EQ(::stat(s.log_path->c_str(), &st), 0);
    // The mask removes the file type bits but keeps the special permission bits, so a stray one of
    // those would fail as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((tmp / "a/b/telvano").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The file cannot be opened: the path stays for the messages.
    std::filesystem::remove(*s.log_path);
    // A directory in the log file's place makes opening it for writing fail, whoever runs the
    // test.
    std::filesystem::create_directories(*s.log_path);
    s = setup();
    EXPECT_EQ(s.log_path, tmp / "a/b/telvano/telvano.log");
    EXPECT_FALSE(s.file_open);

    // The folder cannot be made: no path at all.
    env.set("XDG_STATE_HOME", "/proc/telvano-nowhere");
    s = setup();
    EXPECT_FALSE(s.log_path);
    telvano::core::log::configure({}, {});
}

TEST(LogSetup, ConcurrentWritersNeverInterleaveLines) {
    TempDir tmp;
    const auto path = tmp / "shared.log";
    // Two sinks on two descriptors stand for two processes appending to one file.
    std::vector<spdlog::sink_ptr> sinks;
    for (int i = 0; i < 2; ++i) {
        // O_APPEND puts each write at the current end of the file. Without it, each descriptor
        // would keep its own position and they would overwrite each other.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        sinks.push_back(file_sink(fd));
    }
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share the first sink, 1 and 3 the second, so writers compete both
            // inside one sink and between the two descriptors.
            spdlog::logger logger("telvano_app::t" + std::to_string(t), sinks[t % 2]);
            for (int i = 0; i < 200; ++i) logger.info("{} {}", i, payload);
        });
    }
    for (auto& t : threads) t.join();
    // The loggers ended with their threads, so this drops the last references to the sinks before
    // the file is read.
    sinks.clear();
    const auto lines = lines_of(telvano::test::read_all(path));
    // Four threads with 200 lines each. A lost line changes the count; a torn one fails the layout
    // or does not end in the full payload.
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, line_layout)) << line;
        ASSERT_TRUE(line.ends_with(payload)) << line;
    }
}
