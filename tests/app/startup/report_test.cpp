/*
 * Checks how an application error gathers contexts into a chain and a text, and how startup
 * reports it on the console, in a dialog box and in the log. The reporting tests put FakeDialogs
 * in the place of zenity and read back the arguments it was given. Logging is set up for the whole
 * process, so LogCapture installs its sink for one scope and removes it at the end. The last test
 * lets a forked child die and inspects what it left behind.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "startup/startup.hpp"
#include "support/fake_dialog.hpp"
#include "telvano/core/log.hpp"

using namespace telvano::app;
using telvano::core::CoreError;
using telvano::test::FakeDialogs;

namespace {

// Captures what the loggers write, in the message-only layout.
struct LogCapture {
    std::ostringstream out;
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        // Level, logger name and text without a time, so whole lines can be compared.
        sink->set_pattern("%l %n: %v");
        telvano::core::log::configure({sink}, {});
    }
    // The sink writes into out by reference. This body runs before the members are destroyed, so
    // the loggers let go of the sink while out still exists.
    ~LogCapture() { telvano::core::log::configure({}, {}); }
};

}  // namespace

TEST(ErrorChain, ListsContextsOutermostFirstAndIoCausesTwice) {
    // Each context goes on the outside, so "lendo /x", added first, ends up second. An I/O error
    // gives two entries, its own message and the bare system text: 2 contexts and 2 causes make
    // the 4 entries that text() joins with ": ".
    const Error e = Error(CoreError::io_errno(ENOENT))
                        .context("lendo /x")
                        .context("carregando a identidade do dispositivo");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"carregando a identidade do dispositivo", "lendo /x",
                                                   "erro de E/S: No such file or directory (os error 2)",
                                                   "No such file or directory (os error 2)"}));
    EXPECT_EQ(
        e.text(),
        "carregando a identidade do dispositivo: lendo /x: erro de E/S: No such file or directory (os error "
        "2): No such file or directory (os error 2)");
    // The original CoreError can still be reached under the contexts, so a caller can decide by
    // its kind.
    ASSERT_TRUE(e.core());
    EXPECT_TRUE(e.core()->is(CoreError::Kind::Io));
    EXPECT_EQ(Error(CoreError::secrets("x")).context("a").text(), "a: cofre de segredos: x");
    EXPECT_EQ(Error::message("só isto").text(), "só isto");
    // The phrase of an identity error stands as a context before its cause; without a cause the
    // chain is the phrase alone.
    EXPECT_EQ(Error(telvano::core::identity::Error{"lendo a chave do dispositivo no cofre",
                                                   CoreError::secrets("x")})
                  .chain(),
              (std::vector<std::string>{"lendo a chave do dispositivo no cofre", "cofre de segredos: x"}));
    EXPECT_EQ(Error(telvano::core::identity::Error{"frase", std::nullopt}).chain(),
              std::vector<std::string>{"frase"});

    telvano::core::Result<int> ok = 5;
    EXPECT_EQ(with_context(ok, "nunca"), 5);
    telvano::core::Status failed = telvano::core::fail(CoreError::closed());
    // Counts how often the context text is built: once for the failed status, not at all for the
    // good one further down. A callable thus costs nothing on success.
    int calls = 0;
    auto r = with_context(failed, [&] {
        ++calls;
        return std::string("passo");
    });
    EXPECT_EQ(r.error().text(), "passo: conexão encerrada pelo outro lado");
    // A result that already holds an Error gains one more context, and its earlier ones stay.
    EXPECT_EQ(with_context(Result<int>(fail(r.error())), "fora").error().text(),
              "fora: passo: conexão encerrada pelo outro lado");
    EXPECT_EQ(with_context(telvano::core::Status{},
                           [&] {
                               ++calls;
                               return std::string("x");
                           })
                  .has_value(),
              true);
    EXPECT_EQ(calls, 1);
}

TEST(StartupReport, ConsoleModeWritesTheChainToStandardError) {
    // In place here too, so that ran("zenity") can show that no box was started.
    FakeDialogs dialogs(0, 0);
    LogCapture log;
    testing::internal::CaptureStderr();
    startup::report_startup_error(Error::message("chave do servidor não é hexadecimal válido"),
                                  std::filesystem::path("/l/telvano.log"), false);
    // The log path was passed, yet the console text does not mention it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: chave do servidor não é hexadecimal válido\n");
    EXPECT_FALSE(dialogs.ran("zenity"));
    EXPECT_EQ(log.out.str(), "error telvano: chave do servidor não é hexadecimal válido\n");
}

TEST(StartupReport, WindowModeShowsABoxNamingTheLog) {
    const Error e =
        Error(CoreError::secrets("cofre ilegível")).context("carregando a identidade do dispositivo");
    for (const bool with_log : {true, false}) {
        // Made anew in each round, so the arguments and log lines read below belong to this round
        // alone.
        FakeDialogs dialogs(0, 0);
        LogCapture log;
        testing::internal::CaptureStderr();
        const auto path = with_log ? std::optional(std::filesystem::path("/l/telvano.log")) : std::nullopt;
        startup::report_startup_error(e, path, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto args = dialogs.args("zenity");
        // ASSERT leaves the test here on a wrong count, before args[2] and args[3] are read.
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[2], "--title=Telvano — não foi possível iniciar");
        // With a log path, a blank line and the path follow the chain; without one the text ends
        // with the chain.
        EXPECT_EQ(args[3],
                  "--text=carregando a identidade do dispositivo: cofre de segredos: cofre ilegível" +
                      std::string(with_log ? "\n\nDetalhes em: /l/telvano.log" : ""));
        EXPECT_EQ(log.out.str(), "error telvano: " + e.text() + "\n");
    }
}

TEST(StartupReportDeathTest, FatalErrorOnAThreadShowsTheInternalErrorBox) {
    // Forked, not re-run: the child must use this test's dialogs and log file.
    GTEST_FLAG_SET(death_test_style, "fast");
    telvano::test::TempDir tmp;
    FakeDialogs dialogs(0, 0);
    const auto log_file = tmp / "telvano.log";
    // An exception that leaves a thread's function ends in std::terminate, so the join never
    // returns. The block runs in the child, and nothing it changes in memory reaches this process:
    // the checks below rest on the recorded dialog arguments and the log file. The empty pattern
    // accepts whatever the child writes to standard error.
    EXPECT_DEATH(
        {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*new std::ofstream(log_file));
            sink->set_pattern("%l %n: %v");
            telvano::core::log::configure({sink}, {});
            startup::install_fatal_error_hook(log_file);
            std::thread([] { throw std::runtime_error("invariante quebrada"); }).join();
        },
        "");
    const auto args = dialogs.args("zenity");
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[2], "--title=Telvano — erro interno");
    // The thread's description varies, so only the fixed start and end of the text are compared.
    EXPECT_TRUE(args[3].starts_with("--text=exceção não tratada: invariante quebrada (na thread "))
        << args[3];
    EXPECT_TRUE(args[3].ends_with("\n\nDetalhes em: " + log_file.string())) << args[3];
    // The log line has "pânico: " before the message, which the box leaves out.
    EXPECT_NE(telvano::test::read_all(log_file).find(
                  "error telvano: pânico: exceção não tratada: invariante quebrada"),
              std::string::npos);
}
