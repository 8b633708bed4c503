// The relaunch as administrator against a fake pkexec on the PATH that records its arguments.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "telvano/platform/window.hpp"

using namespace telvano;
namespace fs = std::filesystem;

namespace {

// A pkexec that writes each argument on a line of its own and ends with `status`.
fs::path fake_pkexec(const fs::path& dir, int status) {
    const fs::path script = dir / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << (dir / "args").string() << "\"\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

void put_first_on_path(test::EnvGuard& env, const fs::path& dir) {
    env.set("PATH", dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Waits until the child has ended without reaping it, so that poll() sees its status.
void wait_ended(int pid) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

}  // namespace

TEST(Relaunch, PassesTheArgumentsVerbatimAndTellsARefusal) {
    const struct {
        int status;
        platform::Relaunch::State state;
    } cases[] = {{0, platform::Relaunch::State::Started},
                 {126, platform::Relaunch::State::Refused},
                 {127, platform::Relaunch::State::Refused}};
    for (const auto& c : cases) {
        test::TempDir dir;
        fake_pkexec(dir.path(), c.status);
        test::EnvGuard env;
        put_first_on_path(env, dir.path());
        env.set("DISPLAY", ":77");
        env.set("XAUTHORITY", "/tmp/a b/.Xauthority");
        const std::vector<std::string> args{"host", "say \"hi\"", "$(touch oops)", "trailing\\", "", "a b"};
        auto r = platform::relaunch_as_admin(args);
        ASSERT_TRUE(r) << r.error().message();
        wait_ended(r->pid());
        EXPECT_EQ(r->poll(), c.state) << c.status;
        EXPECT_EQ(r->poll(), c.state) << c.status;

        const auto got = lines_of(dir.path() / "args");
        std::vector<std::string> want{"env", "DISPLAY=:77", "XAUTHORITY=/tmp/a b/.Xauthority",
                                      fs::read_symlink("/proc/self/exe").string()};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(got, want);
        EXPECT_FALSE(fs::exists(dir.path() / "oops"));
    }
}

// Under the installed program's own polkit action pkexec runs the program itself and keeps the
// display; either half missing (another program, no policy file) is pkexec's own action.
TEST(Relaunch, RunsTheProgramItselfUnderItsInstalledAction) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    test::TempDir dir;
    fake_pkexec(dir.path(), 0);
    const fs::path policy = dir.path() / "org.telvano.telvano.policy";
    std::ofstream(policy) << "<policyconfig/>\n";
    test::EnvGuard env;
    put_first_on_path(env, dir.path());
    env.set("DISPLAY", ":77");
    env.set("XAUTHORITY", "/tmp/.Xauthority");
    const std::vector<std::string> args{"host", "a b"};
    const std::vector<std::string> env_form{"env",        "DISPLAY=:77", "XAUTHORITY=/tmp/.Xauthority",
                                            exe.string(), "host",        "a b"};
    const struct {
        platform::AdminAction action;
        std::vector<std::string> want;
    } cases[] = {{{exe, policy}, {exe.string(), "host", "a b"}},
                 {{exe, dir.path() / "missing.policy"}, env_form},
                 {{"/usr/bin/telvano", policy}, env_form}};
    for (const auto& c : cases) {
        auto r = platform::relaunch_as_admin(args, c.action);
        ASSERT_TRUE(r) << r.error().message();
        wait_ended(r->pid());
        EXPECT_EQ(r->poll(), platform::Relaunch::State::Started);
        EXPECT_EQ(lines_of(dir.path() / "args"), c.want) << c.action.program << " " << c.action.policy;
    }
}

// Without pkexec the error says so and what to install, not the system's "no such file".
TEST(Relaunch, MissingPkexecIsAnError) {
    test::TempDir dir;
    test::EnvGuard env;
    env.set("PATH", dir.path().string());
    auto r = platform::relaunch_as_admin(std::vector<std::string>{"host"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "injeção de entrada: o pkexec não está instalado; para reabrir como administrador, instale o "
              "pacote pkexec (policykit-1 nas versões mais antigas)");
}
