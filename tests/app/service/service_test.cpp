/*
 * Checks how the unattended service is set up under systemd: the text of the unit, who may own the
 * program and the machine folder, and install, uninstall and status. Unit text is compared with
 * exact lines and also read back by systemd-analyze. The two ownership tests build real folders
 * and links and must run as root. The last group uses FakeSystemd, a shell script that records its
 * arguments and answers from files: a test sets the state, calls the function, then looks at the
 * recorded calls and at what is on disk.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/env_guard.hpp"
#include "telvano/platform/process.hpp"

namespace telvano::app::service {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_all;
using test::TempDir;
using test::write_all;

// Cuts from "ExecStart=" up to the line's end. If the key is missing, substr throws out_of_range
// and the test fails; if the last newline is missing, the rest of the text is returned.
std::string exec_line(const std::string& text) {
    const auto at = text.find("ExecStart=");
    return text.substr(at, text.find('\n', at) - at);
}

// The path is quoted, so a blank does not split it, and '%' is doubled because systemd would read
// it as a specifier. Non-ASCII letters stay as they are.
TEST(UnitText, ExecStartQuotesThePathBySystemdRules) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/telvano", "ExecStart=\"/usr/bin/telvano\" service run"},
        {"/opt/tel vano/100%/telvano", "ExecStart=\"/opt/tel vano/100%%/telvano\" service run"},
        // Variables are not expanded in the executable's name, so '$' stays single there.
        {"/opt/$HOME/telvano", "ExecStart=\"/opt/$HOME/telvano\" service run"},
        {"/opt/programação/telvano", "ExecStart=\"/opt/programação/telvano\" service run"},
    };
    for (const auto& c : cases) {
        auto text = unit_text(c.path);
        ASSERT_TRUE(text) << c.path << ": " << text.error().text();
        EXPECT_EQ(exec_line(*text), c.exec);
    }
    auto text = unit_text("/usr/bin/telvano");
    // The newlines at both ends make these searches match a whole line, not a piece of a longer
    // one.
    EXPECT_NE(
        text->find("\nDescription=Velmora (acesso não supervisionado): Permite telvano não supervisionado, "
                   "inclusive na tela de login.\n"),
        std::string::npos);
    EXPECT_NE(text->find("\nType=notify\n"), std::string::npos);
    EXPECT_NE(text->find("\nWantedBy=multi-user.target\n"), std::string::npos);
}

TEST(UnitText, PathsSystemdWillNotExecuteAreRefused) {
    // A quote of either kind, a backslash, a tab, a relative path and a byte that is not UTF-8:
    // each gives an error instead of a unit that systemd would reject later.
    for (const char* path : {"/opt/a\"b/telvano", "/opt/a\\b/telvano", "/opt/it's/telvano",
                             "/opt/t\tab/telvano", "relative/telvano", "/opt/\xff/telvano"}) {
        EXPECT_FALSE(unit_text(path)) << path;
    }
}

TEST(UnitText, ArgumentWordsEscapeEverythingSystemdWouldInterpret) {
    // The second argument says whether '$' stays single. With false it is doubled, as needed where
    // systemd expands variables; quotes, backslashes and '%' are escaped either way.
    EXPECT_EQ(exec_word("a \"b\" \\ 100% $X", false), "\"a \\\"b\\\" \\\\ 100%% $$X\"");
    EXPECT_EQ(exec_word("a \"b\" $X", true), "\"a \\\"b\\\" $X\"");
    // The length 7 counts l, 1, newline, l, 2 and the two raw bytes. Control characters and bytes
    // that are not UTF-8 come out as escapes, while the valid UTF-8 in the next check passes
    // unchanged.
    EXPECT_EQ(exec_word(std::string("l1\nl2\x01\xff", 7), false), "\"l1\\nl2\\x01\\xff\"");
    EXPECT_EQ(exec_word("ação", false), "\"ação\"");
}

// systemd's own parser reads the unit back: the quoted path with a blank and a '%' names the
// program, and the file has no error.
TEST(UnitText, SystemdAcceptsTheUnit) {
    TempDir dir;
    const fs::path folder = dir / "tel vano 100%";
    fs::create_directories(folder);
    const fs::path program = folder / "telvano";
    // A real executable is needed at the path, because systemd-analyze verify also complains about
    // a command that it cannot find or run.
    fs::copy_file("/bin/true", program);
    // The machine folder travels in Environment=, with every character that systemd would read
    // as a quote, an escape or a specifier.
    const fs::path program_data = dir / "dados \"da\" máquina 100% $HOME \\ fim";
    // Once without a machine folder and once with one; the Environment line must appear only in
    // the second unit.
    for (const auto& data : {std::optional<fs::path>(), std::optional<fs::path>(program_data)}) {
        auto text = unit_text(program, data);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(text->find("\nEnvironment=\"ProgramData=") != std::string::npos, data.has_value());
        // systemd takes the type of a unit from the file's suffix, so the name must end in
        // .service.
        const fs::path unit = dir / "Telvano.service";
        write_all(unit, *text);
        const std::vector<std::string> argv{"systemd-analyze", "verify", unit.string()};
        auto verify = platform::process::run(argv);
        ASSERT_TRUE(verify) << verify.error().message();
        EXPECT_EQ(verify->status, 0) << verify->err;
        // systemd names what it ignores on standard error: an assignment it cannot parse
        // included.
        EXPECT_EQ(verify->err, "") << *text;
    }
}

// Here quotes and backslashes are escaped, not refused as in the program's path. '%' is doubled,
// but '$' stays single because systemd expands no variables in Environment=.
TEST(UnitText, EnvironmentCarriesTheMachineFolderBySystemdRules) {
    auto text = unit_text("/usr/bin/telvano", fs::path("/srv/a \"b\" 100% $X \\ ação"));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(text->find("\nEnvironment=\"ProgramData=/srv/a \\\"b\\\" 100%% $X \\\\ ação\"\n"),
              std::string::npos)
        << *text;
    // A relative path, a byte that is not UTF-8, a newline and a tab are refused. A raw newline
    // would end the assignment and start another line of the unit.
    for (const char* dir : {"relative/dados", "/srv/\xff", "/srv/line\nbreak", "/srv/t\tab"}) {
        EXPECT_FALSE(unit_text("/usr/bin/telvano", fs::path(dir))) << dir;
    }
}

// Root runs the installed program at every boot: who can replace it, or rename a folder above
// it, chooses what root runs.
TEST(RootOnlyProgram, EveryStepUpToTheRootMustBeRootsAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root dá pastas e arquivos a outra conta";
    TempDir tree;  // root's, 0700, below the sticky /tmp
    // Another account, and a folder of its own right below /tmp.
    constexpr uid_t kUser = 65534;
    TempDir user_tmp;
    ASSERT_EQ(::chown(user_tmp.path().c_str(), kUser, kUser), 0);
    // Makes the folder and a program in it and returns the program's path. The explicit chmod is
    // needed because the umask may take bits such as group write away from a new folder or file.
    // Only the last folder gets dir_mode; its parents keep the default.
    const auto program_in = [](const fs::path& dir, mode_t dir_mode) {
        fs::create_directories(dir);
        EXPECT_EQ(::chmod(dir.c_str(), dir_mode), 0);
        const fs::path p = dir / "telvano";
        write_all(p, "#!/bin/sh\n");
        EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
        return p;
    };
    // `fault` is empty for a program that must be accepted.
    const struct Case {
        const char* name;
        fs::path program;
        std::optional<std::string> fault;  // the step at fault, as the error names it
    } cases[] = {
        {"root's tree", program_in(tree / "usr/local/bin", 0755), std::nullopt},
        {"root's entry in a sticky folder", program_in(tree / "pub/opt", 0755), std::nullopt},
        {"group-writable folder", program_in(tree / "build/app", 0775),
         "a pasta " + (tree / "build/app").string() +
             " pode ser alterada pelo grupo ou por outros usuários "
             "(modo 0775)"},
        {"user's program", program_in(tree / "own", 0755),
         "o programa " + (tree / "own/telvano").string() + " pertence ao uid 65534, não ao root"},
        {"writable program", program_in(tree / "w", 0755),
         "o programa " + (tree / "w/telvano").string() +
             " pode ser alterado pelo grupo ou por outros usuários "
             "(modo 0757)"},
        {"user's folder below /tmp", program_in(user_tmp / "build", 0755),
         "a pasta " + user_tmp.path().string() + " pertence ao uid 65534, não ao root"},
    };
    // The table has already created the paths, so owners and modes can be changed now. /pub
    // becomes writable by everyone but sticky: others can add entries there but cannot rename or
    // remove root's "opt", so that case passes.
    ASSERT_EQ(::chmod((tree / "pub").c_str(), 01777), 0);
    // The folder stays root's, so the fault must be found on the program file itself.
    ASSERT_EQ(::chown((tree / "own/telvano").c_str(), kUser, kUser), 0);
    // 0757 gives write to others but not to the group, so one of the two bits is enough to be
    // refused.
    ASSERT_EQ(::chmod((tree / "w/telvano").c_str(), 0757), 0);
    for (const Case& c : cases) {
        const Status r = root_only_program(c.program);
        if (!c.fault) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // The whole message is compared: the program asked for, the first step at fault, which may
        // be a folder far above it, and the advice.
        EXPECT_EQ(r.error().text(), "o programa " + c.program.string() +
                                        " não pode rodar como serviço: " + *c.fault +
                                        "; instale-o numa pasta do root que ninguém mais possa alterar "
                                        "(por exemplo /usr/local/bin)")
            << c.name;
    }
}

// The service reads its server settings (and root's secrets) from the machine folder: whoever
// can rename a folder above it can put their own service.toml in its place.
TEST(RootOnlyMachineDir, EveryStepThatExistsMustBeRootsAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root dá pastas a outra conta";
    constexpr uid_t kUser = 65534;
    TempDir tree;      // root's, 0700, below the sticky /tmp
    TempDir user_tmp;  // another account's, right below /tmp
    ASSERT_EQ(::chown(user_tmp.path().c_str(), kUser, kUser), 0);
    // Returns the path so that the table below can create a folder in the middle of an expression.
    // The chmod sets the exact mode whatever the umask is.
    const auto dir = [](const fs::path& p, mode_t mode) {
        fs::create_directories(p);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    dir(tree / "var/lib", 0755);
    dir(tree / "pub", 01777);
    dir(tree / "group", 0775);
    // The sticky bit is accepted on a folder above, such as "pub", but not on the machine folder
    // itself, where anyone could still add files of their own.
    dir(tree / "open/Telvano", 01777);
    fs::create_directory_symlink(tree / "var/lib", tree / "root-link");
    fs::create_directory_symlink(user_tmp.path(), tree / "link-to-user");
    fs::create_directory_symlink(tree / "var/lib", tree / "pub/user-link");
    // lchown changes the link itself; chown would follow it and give away var/lib, which other
    // cases need to be root's.
    ASSERT_EQ(::lchown((tree / "pub/user-link").c_str(), kUser, kUser), 0);
    const auto owned = [](const fs::path& p) {
        return "a pasta " + p.string() + " pertence ao uid 65534, não ao root";
    };
    // Steps that do not exist yet are passed over and the existing ones above them decide: "novo"
    // is accepted below root's folder, "falta" refused below the user's. For a link, both its
    // owner and the folders it leads to count, and the error names the real folder when the fault
    // lies there.
    const struct Case {
        const char* name;
        fs::path machine;
        std::optional<std::string> fault;
    } cases[] = {
        {"root's tree", tree / "var/lib/Telvano", std::nullopt},
        {"folders still to be made", tree / "var/lib/novo/Telvano", std::nullopt},
        {"root's link to root's folder", tree / "root-link/Telvano", std::nullopt},
        {"below a user's folder", dir(user_tmp / "pd", 0755) / "Telvano", owned(user_tmp.path())},
        {"below a user's folder not yet made", user_tmp / "falta/Telvano", owned(user_tmp.path())},
        {"below a group-writable folder", tree / "group/Telvano",
         "a pasta " + (tree / "group").string() +
             " pode ser alterada pelo grupo ou por outros usuários (modo 0775)"},
        {"through a link to a user's folder", tree / "link-to-user/Telvano", owned(user_tmp.path())},
        {"through a user's link in a sticky folder", tree / "pub/user-link/Telvano",
         "o link " + (tree / "pub/user-link").string() + " pertence ao uid 65534, não ao root"},
        {"a sticky folder of its own", tree / "open/Telvano",
         "a pasta " + (tree / "open/Telvano").string() +
             " pode ser alterada pelo grupo ou por outros usuários (modo 1777)"},
    };
    for (const Case& c : cases) {
        const Status r = root_only_machine_dir(c.machine);
        if (!c.fault) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // Unlike the message for the program, this one starts with the fault; install puts its own
        // context in front of it.
        EXPECT_EQ(r.error().text(),
                  *c.fault + "; use uma pasta do root que ninguém mais possa alterar (por exemplo /var/lib)")
            << c.name;
    }
}

// "failed" counts as stopped and "reloading" as running. A word outside the table is an error that
// quotes it, not a guess at the nearest state.
TEST(StateName, ActiveStatesMapOntoTheServiceStates) {
    const struct {
        const char* active;
        const char* name;
    } cases[] = {{"inactive", "Stopped"}, {"failed", "Stopped"},    {"activating", "StartPending"},
                 {"active", "Running"},   {"reloading", "Running"}, {"deactivating", "StopPending"}};
    for (const auto& c : cases) {
        auto name = state_name(c.active);
        ASSERT_TRUE(name) << c.active;
        EXPECT_EQ(*name, c.name);
    }
    auto bad = state_name("maintenance");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid service status value: maintenance");
}

// A stand-in for systemctl: records every call, answers `show` from a state file and fails
// the verbs the test names.
class FakeSystemd {
public:
    // The script first appends its arguments as one line to "calls", so a verb that fails is
    // recorded too. If a file "fail-<verb>" exists, its text goes to standard error and the script
    // exits with 1. Otherwise it succeeds, and "show" also prints the state file.
    FakeSystemd() {
        fs::create_directories(unit_dir());
        test::write_script(dir_ / "systemctl",
                           "d='" + dir_.path().string() +
                               "'\n"
                               "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                               "if [ -e \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 1; fi\n"
                               "[ \"$1\" = show ] && cat \"$d/state\"\n"
                               "exit 0\n");
        // The starting state is a service that systemd does not know, which install requires.
        state("not-found", "inactive");
        // The variable belongs to the whole process: when a test has several of these objects,
        // install writes to the folder of the one made last.
        env_.set("ProgramData", (dir_ / "programdata").string());
        fs::create_directories(dir_ / "programdata");
    }
    Settings settings() const { return Settings{(dir_ / "systemctl").string(), unit_dir()}; }
    fs::path unit_dir() const { return dir_ / "units"; }
    fs::path unit() const { return unit_dir() / "Telvano.service"; }
    fs::path programdata() const { return dir_ / "programdata"; }
    fs::path machine_dir() const { return programdata() / "Telvano"; }
    // Writes the two properties that kShow asks for, replacing the earlier ones. The script never
    // changes them itself, so after an install a test must set "loaded" by hand.
    void state(const std::string& load, const std::string& active) const {
        write_all(dir_ / "state", "ActiveState=" + active + "\nLoadState=" + load + "\n");
    }
    // The verb fails on each later call, since nothing removes the file.
    void fail(const std::string& verb, const std::string& message) const {
        write_all(dir_ / ("fail-" + verb), message + "\n");
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string all = read_all(dir_ / "calls");
        // Each call ends in a newline, so the pieces between newlines are the calls in order and
        // no empty one is left at the end.
        for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(all.substr(start, nl - start));
        return out;
    }

private:
    // Declared before env_, so the folder is there for the whole life of env_ and is removed after
    // it.
    TempDir dir_;
    EnvGuard env_;
};

const std::string kShow = "show --property=LoadState,ActiveState Telvano.service";
const config::ServiceConfig kConfig{"srv.example:7000", std::string(64, 'a'), true};

TEST(Install, WritesTheConfigurationAndTheUnitThenEnablesIt) {
    FakeSystemd systemd;
    auto r = install(kConfig, systemd.settings());
    ASSERT_TRUE(r) << r.error().text();
    // The state is asked for before anything is changed, and systemd is told to reload before the
    // unit is enabled. There is no "start": install leaves the service stopped.
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{kShow, "daemon-reload", "enable Telvano.service"}));
    EXPECT_EQ(read_all(systemd.machine_dir() / "service.toml"), config::service_config_text(kConfig));
    // The unit must name the program that ran the install, which in this test is the test binary.
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    // The service reads the machine folder the install wrote to.
    EXPECT_EQ(read_all(systemd.unit()), *unit_text(program, systemd.programdata()));
    struct stat st;
    ASSERT_EQ(::stat(systemd.unit().c_str(), &st), 0);
    // The mask removes the file type from st_mode. 0644 lets others read the unit, but only its
    // owner write it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Install, ASecondInstallFailsBeforeChangingAnything) {
    FakeSystemd systemd;
    ASSERT_TRUE(install(kConfig, systemd.settings()));
    const std::string unit = read_all(systemd.unit());
    // The fake does not follow what install did, so the installed state is set here.
    systemd.state("loaded", "active");
    const config::ServiceConfig other{"other:1", std::nullopt, false};
    auto again = install(other, systemd.settings());
    ASSERT_FALSE(again);
    // The front of the chain is the outermost context, the step that the user sees first.
    EXPECT_EQ(again.error().chain().front(), "criando o serviço");
    EXPECT_EQ(read_all(systemd.machine_dir() / "service.toml"), config::service_config_text(kConfig));
    EXPECT_EQ(read_all(systemd.unit()), unit);

    // A unit of that name that systemd knows from elsewhere counts as installed too.
    FakeSystemd elsewhere;
    elsewhere.state("loaded", "inactive");
    auto r = install(kConfig, elsewhere.settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "criando o serviço");
    // The refusal must come before the configuration is written, or a failed install would leave
    // settings behind.
    EXPECT_FALSE(fs::exists(elsewhere.machine_dir() / "service.toml"));
}

TEST(Install, FailuresAndTheirContexts) {
    {
        FakeSystemd systemd;
        // Without an answer to the first query, install must stop before it creates the machine
        // folder.
        systemd.fail("show",
                     "System has not been booted with systemd as init system (PID 1). Can't operate.");
        auto r = install(kConfig, systemd.settings());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "abrindo o gerenciador de serviços (precisa de administrador): systemctl " + kShow +
                      ": System has not been booted with systemd as init system (PID 1). Can't operate.");
        EXPECT_FALSE(fs::exists(systemd.machine_dir()));
    }
    {
        FakeSystemd systemd;
        // The message is the step, the command line and what systemctl wrote to standard error.
        // The script's text ends in a newline, which must not be in the error.
        systemd.fail("daemon-reload", "Access denied");
        auto r = install(kConfig, systemd.settings());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "criando o serviço: systemctl daemon-reload: Access denied");
    }
    {
        FakeSystemd systemd;
        // Fails at the last of the three calls, after "show" and "daemon-reload" have succeeded.
        systemd.fail("enable", "Failed to enable unit");
        auto r = install(kConfig, systemd.settings());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "criando o serviço: systemctl enable Telvano.service: Failed to enable unit");
    }
}

TEST(Install, AnUnsafeMachineFolderIsRefusedNotReused) {
    // The folder exists already and is open to everyone. Install must neither use it as it is nor
    // go on to write the unit.
    FakeSystemd writable;
    fs::create_directories(writable.machine_dir());
    ::chmod(writable.machine_dir().c_str(), 0777);
    auto r = install(kConfig, writable.settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "criando " + writable.machine_dir().string());
    EXPECT_FALSE(fs::exists(writable.machine_dir() / "service.toml"));
    EXPECT_FALSE(fs::exists(writable.unit()));

    // A link in place of the machine folder must not be followed: the configuration would land in
    // a folder chosen by whoever made the link.
    FakeSystemd linked;
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), linked.machine_dir());
    EXPECT_FALSE(install(kConfig, linked.settings()));
    EXPECT_FALSE(fs::exists(elsewhere / "service.toml"));

    if (::geteuid() == 0) {  // only root can hand a folder to another account
        FakeSystemd foreign;
        fs::create_directories(foreign.machine_dir());
        ASSERT_EQ(::chown(foreign.machine_dir().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(install(kConfig, foreign.settings()));
        EXPECT_FALSE(fs::exists(foreign.machine_dir() / "service.toml"));

        // The folder above is the user's: they could rename Telvano and make their own.
        FakeSystemd below;
        ASSERT_EQ(::chown(below.programdata().c_str(), 65534, 65534), 0);
        auto refused = install(kConfig, below.settings());
        ASSERT_FALSE(refused);
        // The text of root_only_machine_dir appears here behind install's own context, which names
        // the folder to be created.
        EXPECT_EQ(refused.error().text(),
                  "criando " + below.machine_dir().string() + ": a pasta " + below.programdata().string() +
                      " pertence ao uid 65534, não ao root; use uma pasta do root que ninguém mais possa "
                      "alterar (por exemplo /var/lib)");
        EXPECT_FALSE(fs::exists(below.machine_dir()));
        EXPECT_FALSE(fs::exists(below.unit()));
    }
}

TEST(Uninstall, StopsARunningServiceThenRemovesTheUnit) {
    FakeSystemd systemd;
    ASSERT_TRUE(install(kConfig, systemd.settings()));
    systemd.state("loaded", "active");
    auto r = uninstall(systemd.settings());
    ASSERT_TRUE(r) << r.error().text();
    const auto calls = systemd.calls();
    // The first three calls are those of the install. A running service is stopped before it is
    // disabled, and systemd reloads last.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{kShow, "stop Telvano.service", "disable Telvano.service",
                                        "daemon-reload"}));
    EXPECT_FALSE(fs::exists(systemd.unit()));
    // The machine folder and its configuration stay.
    EXPECT_TRUE(fs::exists(systemd.machine_dir() / "service.toml"));
}

TEST(Uninstall, AStoppedServiceIsNotStoppedAgainAndAMissingOneIsAnError) {
    FakeSystemd systemd;
    ASSERT_TRUE(install(kConfig, systemd.settings()));
    // "failed" is one of the states that count as stopped, so no "stop" may be sent.
    systemd.state("loaded", "failed");
    ASSERT_TRUE(uninstall(systemd.settings()));
    const auto calls = systemd.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{kShow, "disable Telvano.service", "daemon-reload"}));

    // The unit file is already gone, and now systemd reports the service as unknown too. The error
    // says where the unit was expected.
    systemd.state("not-found", "inactive");
    auto r = uninstall(systemd.settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "abrindo o serviço: o serviço Telvano não está instalado (" +
                                    systemd.unit().string() + " não existe)");
}

// Runs status() on a stream in memory, returning what it printed and its outcome through `result`.
// The buffer and size are valid only once the stream is closed, so the text is copied after
// fclose; the buffer is then ours to free.
std::string status_output(const Settings& settings, Status& result) {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buf, &size);
    result = status(settings, out);
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

TEST(ServiceStatus, NamesTheStateOrSaysNotInstalled) {
    // Only "not-found" means not installed. With any other load state here, even "masked", the
    // active state decides what is printed.
    const struct {
        const char* load;
        const char* active;
        const char* out;
    } cases[] = {
        {"not-found", "inactive", "Serviço Telvano: não instalado\n"},
        {"loaded", "active", "Serviço Telvano: Running\n"},
        {"loaded", "inactive", "Serviço Telvano: Stopped\n"},
        {"loaded", "activating", "Serviço Telvano: StartPending\n"},
        {"masked", "inactive", "Serviço Telvano: Stopped\n"},
    };
    for (const auto& c : cases) {
        FakeSystemd systemd;
        systemd.state(c.load, c.active);
        Status r;
        EXPECT_EQ(status_output(systemd.settings(), r), c.out);
        EXPECT_TRUE(r);
    }
}

TEST(ServiceStatus, OtherFailuresAreErrorsNotNotInstalled) {
    FakeSystemd down;
    down.fail("show", "Failed to connect to bus: No such file or directory");
    Status r;
    // On failure nothing is printed, so a caller cannot mistake an unreachable systemd for a
    // service that is not installed.
    EXPECT_EQ(status_output(down.settings(), r), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "systemctl " + kShow + ": Failed to connect to bus: No such file or directory");

    FakeSystemd odd;
    // A state that state_name does not know must come out as an error, also without output.
    odd.state("loaded", "maintenance");
    EXPECT_EQ(status_output(odd.settings(), r), "");
    EXPECT_FALSE(r);

    Settings missing = down.settings();
    // Here systemctl cannot even be started, unlike above, where it ran and reported a failure;
    // both must end as errors.
    missing.systemctl = "/nonexistent/systemctl";
    EXPECT_EQ(status_output(missing, r), "");
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace telvano::app::service
