// The program's locale under a Brazilian Portuguese environment: the system's error texts come
// in Portuguese, and nothing that files, logs or peers read changes.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "startup/startup.hpp"
#include "support/env_guard.hpp"
#include "support/locales.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/wire/wire.hpp"

namespace app = telvano::app;
namespace core = telvano::core;
namespace test = telvano::test;

namespace {

// Puts the C locale back whatever the test did.
struct CLocaleAfter {
    // setlocale acts on the whole process, so a locale left behind would change the error texts
    // that later tests compare.
    ~CLocaleAfter() { std::setlocale(LC_ALL, "C"); }
};

// Lines written through the log file's layout, their time stamps left out.
std::string logged(const std::filesystem::path& file) {
    // The test calls this twice with the same path. Without O_TRUNC the second call could read
    // back the first call's line.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        spdlog::logger logger("telvano_app::teste", app::logging::file_sink(fd));
        logger.info("medida{}{}", core::log::field("taxa", 29.97), core::log::field("bytes", 1234567));
        // Flushed, and the logger gone at the end of the block, before the file is read.
        logger.flush();
    }
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // Replaces the first run of non-space characters, so the time stamp must come first and hold
    // no space. It differs between the two calls and would break the comparison.
    return std::regex_replace(line, std::regex(R"(^\S+)"), "<tempo>");
}

}  // namespace

TEST(EnvironmentLocale, SystemTextsInPortugueseAndMachineFormatsUnchanged) {
    CLocaleAfter restore;
    test::TempDir tmp;
    test::EnvGuard env;
    // LOCPATH makes glibc use the locales built for the tests, whatever the machine has installed.
    // LC_ALL and the single categories outrank LANG, and LANGUAGE outranks it for messages, so
    // they are unset to let LANG decide.
    env.set("LOCPATH", test::built_locales().string())
        .set("LANG", "pt_BR.UTF-8")
        .set("XDG_CONFIG_HOME", tmp.path().string())
        .unset("LC_ALL")
        .unset("LC_CTYPE")
        .unset("LC_MESSAGES")
        .unset("LC_NUMERIC")
        .unset("LANGUAGE");

    // Each of these as the C locale gives it, and again under the user's.
    const std::vector<std::pair<const char*, std::function<std::string()>>> formats = {
        {"printf",
         [] {
             char buf[64];
             // The C locale gives "1.50 0.25 1234567". With Portuguese number rules the first
             // would be "1,50", and the ' flag would group the last as "1.234.567".
             std::snprintf(buf, sizeof buf, "%.2f %g %'d", 1.5, 0.25, 1234567);
             return std::string(buf);
         }},
        {"fmt", [] { return fmt::format("{} {} {:.3f}", 1.5, 1234567, 2.0 / 3); }},
        {"to_string", [] { return std::to_string(2.5); }},
        {"streams",
         [] {
             // Streams take the global C++ locale, not the one setlocale sets, so this case
             // catches a change of std::locale::global.
             std::ostringstream out;
             out << 1.5 << ' ' << 1234567;
             return out.str();
         }},
        {"strtod", [] { return fmt::format("{}", std::strtod("1.5", nullptr)); }},
        {"ctype",
         [] {
             // Lists as hex each byte value counted as a letter, digit or space: '0' adds "30".
             // One byte classed differently changes the string.
             std::string letters;
             for (int c = 0; c < 256; ++c)
                 if (std::isalnum(c) || std::isspace(c)) letters += fmt::format("{:02x}", c);
             return letters;
         }},
        {"toml written",
         [] {
             return app::config::device_config_text({false, "glow"}) +
                    app::config::service_config_text({"suporte.example.com:7000", std::nullopt, true});
         }},
        {"toml read",
         [] {
             // The underscore is TOML's digit separator, so b is 1000. A value that cannot be read
             // shows as 0.
             const toml::table t = toml::parse("a = 1.5\nb = 1_000\nc = 2e3\n");
             return fmt::format("{} {} {}", t["a"].value_or(0.0), t["b"].value_or(0), t["c"].value_or(0.0));
         }},
        {"device.toml round trip",
         [] {
             // Failures go into the string instead of stopping the test: a failed load gives
             // "false" and an empty renderer.
             const auto saved = app::config::save_device_config({false, "software"});
             const auto loaded = app::config::load_device_config();
             return fmt::format("{} {} {}", saved.has_value(), loaded.has_value() && loaded->allow_control,
                                loaded.has_value() ? loaded->renderer.value_or("") : "");
         }},
        {"log line", [&] { return logged(tmp.path() / "log"); }},
        {"wire",
         [] {
             // The time is fixed so that both encodings can match byte for byte, and the text
             // holds both decimal marks and a non-ASCII letter.
             const auto bytes =
                 core::wire::encode_message(core::msg::Chat{"olá, 1,5 ou 1.5", 1'797'266'880'000});
             return bytes ? fmt::format("{:02x}", fmt::join(*bytes, "")) : std::string("erro");
         }},
    };
    // Filled before the switch below, while the C locale is still in force; after it there would
    // be nothing to compare with.
    std::vector<std::string> in_c;
    for (const auto& [name, f] : formats) in_c.push_back(f());

    app::startup::use_environment_locale();
    // The same system texts by three routes: the C library, the standard error category and
    // CoreError, which adds the number, 2 for ENOENT.
    EXPECT_STREQ(std::strerror(ENOENT), "Arquivo ou diretório inexistente");
    EXPECT_EQ(std::error_code(EACCES, std::system_category()).message(), "Permissão negada");
    EXPECT_EQ(core::CoreError::io_errno(ENOENT).message(),
              "erro de E/S: Arquivo ou diretório inexistente (os error 2)");
    for (std::size_t i = 0; i < formats.size(); ++i)
        EXPECT_EQ(formats[i].second(), in_c[i]) << formats[i].first;
}
