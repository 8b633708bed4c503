/*
 * Checks the command-line parser from outside: argument lists go in, and either a parsed record or
 * an exit with a status and two texts comes out. Small builders make the expected records by
 * changing a few fields of a default, and the tables compare the result with them as a whole, so a
 * value landing in the wrong field shows up too. The last test keeps the argument memory itself,
 * because there the parser's effect on its input is what counts.
 */
#include "base/cli.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace telvano::app::cli;

namespace {

// Arguments in writable memory, as the process gets them.
struct Argv {
    explicit Argv(std::vector<std::string> args) {
        // The program name goes in front, so the first argument of a test is at index 1 of both
        // storage and pointers.
        args.insert(args.begin(), "/usr/bin/telvano");
        for (auto& a : args) storage.emplace_back(a.begin(), a.end()), storage.back().push_back('\0');
        // The pointers are taken in a second pass, once the terminators are in: push_back can move
        // a string's buffer and would leave an earlier pointer dangling.
        for (auto& s : storage) pointers.push_back(s.data());
    }
    // The view is valid only while this Argv lives. It has no null pointer at its end as a real
    // argv has: {"id"} gives exactly two entries.
    std::span<char* const> span() const { return {pointers.data(), pointers.size()}; }
    std::vector<std::vector<char>> storage;
    std::vector<char*> pointers;
};

// The argument memory is gone when this returns, so it suits tests that look at the result alone;
// the wiping test builds its own Argv.
std::variant<Cli, Exit> run(std::vector<std::string> args) {
    Argv argv(std::move(args));
    return parse(argv.span());
}

// The brackets keep empty arguments visible in a failure message: {"id", "--server-key", ""} shows
// as [id][--server-key][].
std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

Cli base() {
    Cli c;
    // Taken from default_server() and not spelled out, so the tables hold for whatever address
    // that function gives.
    c.server = default_server();
    return c;
}

// A plain function pointer, so only lambdas without captures can be passed.
Host host_with(void (*set)(Host&)) {
    Host h;
    set(h);
    return h;
}

Cli with_command(Command cmd) {
    Cli c = base();
    c.command = std::move(cmd);
    return c;
}

}  // namespace

TEST(CommandLine, ParsesIntoTheRecords) {
    Cli no_p2p_headless = with_command(host_with([](Host& h) { h.headless = true; }));
    no_p2p_headless.no_p2p = true;
    Cli install_with_key = with_command(Service{ServiceAction::Install});
    install_with_key.server_key = "abc";
    Cli id_with_server = with_command(Id{});
    id_with_server.server = "10.0.0.1:7000";
    Cli status_with_renderer = with_command(Unattended{UnattendedAction::Status});
    status_with_renderer.renderer = "opengl";
    Cli empty_key = with_command(Id{});
    empty_key.server_key = "";
    // The parser takes an unknown renderer name as it stands; an odd value here is not a usage
    // error.
    Cli foo_renderer = base();
    foo_renderer.renderer = "foo";
    // Filled by position: the password, eight flags, then the desktop name. A field added to Host
    // in the middle would shift these values, and since all the flags are true, two swapped flags
    // would not show here.
    const Host every_option = host_with(
        [](Host& h) { h = Host{"pw", true, true, true, true, true, true, true, true, "Winlogon"}; });

    const struct {
        std::vector<std::string> args;
        Cli expected;
    } cases[] = {
        {{}, base()},
        {{"--renderer", "foo"}, foo_renderer},
        // A global option before the subcommand, after it and after its options or action.
        {{"--no-p2p", "host", "--headless"}, no_p2p_headless},
        {{"host", "--headless", "--no-p2p"}, no_p2p_headless},
        {{"host", "--no-p2p", "--headless"}, no_p2p_headless},
        {{"service", "install", "--server-key", "abc"}, install_with_key},
        {{"--server-key=abc", "service", "install"}, install_with_key},
        {{"service", "--server-key", "abc", "install"}, install_with_key},
        {{"id", "--server", "10.0.0.1:7000"}, id_with_server},
        {{"--server=10.0.0.1:7000", "id"}, id_with_server},
        {{"unattended", "status", "--renderer", "opengl"}, status_with_renderer},
        // "--name=" is an empty value, not a request for the next argument.
        {{"--server-key=", "id"}, empty_key},
        {{"id", "--server-key", ""}, empty_key},
        {{"host"}, with_command(Host{})},
        {{"host", "--password", "pw", "--lossless", "--view-only", "--fake-screen", "--fake-media", "--dxgi",
          "--gdi", "--headless", "--agent", "--agent-desktop", "Winlogon"},
         with_command(every_option)},
        {{"host", "--agent-desktop=Winlogon"},
         with_command(host_with([](Host& h) { h.agent_desktop = "Winlogon"; }))},
        {{"unattended", "set"}, with_command(Unattended{UnattendedAction::Set})},
        {{"unattended", "off"}, with_command(Unattended{UnattendedAction::Off})},
        {{"service", "uninstall"}, with_command(Service{ServiceAction::Uninstall})},
        {{"service", "run"}, with_command(Service{ServiceAction::Run})},
        {{"service", "status"}, with_command(Service{ServiceAction::Status})},
        {{"service", "set-password"}, with_command(Service{ServiceAction::SetPassword})},
        {{"id"}, with_command(Id{})},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        // The message is built only when the assertion fails, which is when r holds an Exit, so
        // std::get cannot throw there.
        ASSERT_TRUE(std::holds_alternative<Cli>(r)) << show(c.args) << ": " << std::get<Exit>(r).err;
        EXPECT_EQ(std::get<Cli>(r), c.expected) << show(c.args);
    }
}

// Requested help and version texts end with status 0 on standard output; usage errors end with
// status 2 on standard error. Each row also checks that the other stream stays empty.
TEST(CommandLine, EndsWithTheRightStatusAndStream) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // expected in standard output ("" = nothing)
        const char* err;  // expected in standard error ("" = nothing)
    } cases[] = {
        {{"--help"}, 0, "Usage: telvano [OPTIONS] [SUBCOMMAND]", ""},
        {{"--version"}, 0, "telvano 0.1.0", ""},
        {{"id", "--version"}, 0, "telvano 0.1.0", ""},
        {{"host", "--help"}, 0, "--agent-desktop AGENT_DESKTOP", ""},
        {{"service", "install", "--help"}, 0, "Instala o serviço", ""},
        {{"help"}, 0, "Velmora — telvano (cliente e suporte)", ""},
        {{"help", "unattended"}, 0, "Usage: telvano unattended", ""},
        {{"help", "nope"}, 2, "", "nope"},
        // The action is required: the subcommand's help, as an error.
        {{"unattended"}, 2, "", "Usage: telvano unattended [OPTIONS] SUBCOMMAND"},
        {{"service"}, 2, "", "set-password"},
        {{"--no-p2p", "service"}, 2, "", "Usage: telvano service"},
        {{"unattended", "set", "off"}, 2, "", "off"},
        {{"id", "extra"}, 2, "", "extra"},
        {{"id", "host"}, 2, "", "host"},
        {{"bogus"}, 2, "", "bogus"},
        {{"--bogus"}, 2, "", "--bogus"},
        {{"host", "--password"}, 2, "", "--password"},
        // A value that starts with "--" is an option, so the value is missing.
        {{"host", "--password", "--headless"}, 2, "", "--password: value missing"},
        {{"--server", "--no-p2p", "id"}, 2, "", "--server: value missing"},
        {{"id", "--server-key", "--"}, 2, "", "--server-key: value missing"},
        {{"-s", "x"}, 2, "", "-s"},
        // Every option once.
        {{"host", "--lossless", "--lossless"}, 2, "", "--lossless"},
        {{"--server", "a:1", "id", "--server", "b:1"}, 2, "", "--server"},
        {{"--no-p2p", "host", "--no-p2p"}, 2, "", "--no-p2p"},
        // A flag takes no value, not even one that agrees with it.
        {{"host", "--lossless=false"}, 2, "", "--lossless"},
        {{"host", "--lossless=true"}, 2, "", "--lossless"},
        {{"--no-p2p=", "id"}, 2, "", "--no-p2p"},
        // Arguments must be UTF-8, values included.
        {{"id", "--server", "h\xff:7000"}, 2, "", "UTF-8"},
        {{"\xc3\x28"}, 2, "", "UTF-8"},
        {{"host", "--password=\xed\xa0\x80"}, 2, "", "UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(r)) << show(c.args);
        const Exit& e = std::get<Exit>(r);
        EXPECT_EQ(e.status, c.status) << show(c.args);
        // The empty case needs its own comparison: find("") succeeds at position 0 of whatever
        // text there is, so it would prove nothing.
        if (*c.out) {
            EXPECT_NE(e.out.find(c.out), std::string::npos) << show(c.args) << "\n" << e.out;
        } else {
            EXPECT_EQ(e.out, "") << show(c.args);
        }
        if (*c.err) {
            EXPECT_NE(e.err.find(c.err), std::string::npos) << show(c.args) << "\n" << e.err;
        } else {
            EXPECT_EQ(e.err, "") << show(c.args);
        }
    }
}

TEST(CommandLine, HelpShowsTheTextsAndValueNames) {
    // std::get throws if the parse gave a Cli instead, which fails the test. The text is kept in
    // its own string because the variant is a temporary.
    const std::string top = std::get<Exit>(run({"--help"})).out;
    for (const char* text : {"--server SERVER", "127.0.0.1:7000", "--server-key SERVER_KEY",
                             "--renderer auto|wgpu|glow|software", "Endereço do servidor de encontro",
                             "Serviço do systemd: acesso não supervisionado da máquina", "help"}) {
        EXPECT_NE(top.find(text), std::string::npos) << text;
    }
    // No program option has a one-letter form.
    EXPECT_EQ(top.find("-s,"), std::string::npos);
}

TEST(CommandLine, PasswordIsWipedFromTheArgumentMemory) {
    // Both spellings are tried because the secret sits in different places: in the same argument
    // as the option's name, or in the next one.
    for (const bool inline_form : {false, true}) {
        Argv argv(inline_form ? std::vector<std::string>{"host", "--password=s3cret", "--headless"}
                              : std::vector<std::string>{"host", "--password", "s3cret", "--headless"});
        // Called directly and not through run, so that argv is still there to be looked at
        // afterwards.
        auto r = parse(argv.span());
        ASSERT_TRUE(std::holds_alternative<Cli>(r));
        const Cli& cli = std::get<Cli>(r);
        ASSERT_TRUE(std::holds_alternative<Host>(*cli.command));
        EXPECT_EQ(std::get<Host>(*cli.command).password, "s3cret");

        // With the program name at 0 and "host" at 1, the inline form is argument 2; in the
        // separate form 2 is "--password" and the value is 3.
        const std::vector<char>& held = argv.storage[inline_form ? 2 : 3];
        const std::string_view kept = inline_form ? "--password=" : "";
        EXPECT_EQ(std::string_view(held.data(), kept.size()), kept);
        // held includes the terminator. Inline, "--password=" is 11 characters and the value 6, so
        // indexes 11 to 17 must be zero; in the separate form the whole buffer must be.
        for (std::size_t i = kept.size(); i < held.size(); ++i) EXPECT_EQ(held[i], '\0') << i;
        // The next argument must be whole, which shows that the wiping stops at the end of the
        // value.
        EXPECT_STREQ(argv.pointers[inline_form ? 3 : 4], "--headless");
    }
    // Also when the parse fails afterwards, and only the password: the value of another option
    // that merely looks like one is left alone.
    Argv failing({"--server", "--password", "host", "--password", "s3cret", "--bogus"});
    // "--server" gets no value because "--password" starts with two dashes. That one then counts
    // as the password option with "host" (index 3) as its value, and the second one has "s3cret"
    // (index 5). Both values are wiped although the parse ends in an error.
    EXPECT_TRUE(std::holds_alternative<Exit>(parse(failing.span())));
    EXPECT_STREQ(failing.pointers[2], "--password");
    EXPECT_EQ(failing.pointers[3][0], '\0');  // "--password" is an option here, not a value
    EXPECT_EQ(failing.pointers[5][0], '\0');
    Argv other({"--agent-desktop", "-x", "host", "--password=pw"});
    EXPECT_TRUE(std::holds_alternative<Exit>(parse(other.span())));
    EXPECT_STREQ(other.pointers[2], "-x");
    // The string comparison stops at the first NUL, so this shows that the value is blanked from
    // just after the equals sign.
    EXPECT_STREQ(other.pointers[4], "--password=");
}
