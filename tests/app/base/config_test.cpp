/*
 * Checks how two TOML files are found, loaded and saved: the user's device file, which may be
 * absent, and the machine's service file, which must exist. The cases point environment variables
 * at a temporary folder, then write raw text and compare the loaded record or the error chain, or
 * save a record and compare the bytes. The variables belong to the whole process, so a ConfigHome
 * must be in place before a load or save is called.
 */
#include "base/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env_guard.hpp"

using namespace telvano::app::config;
using telvano::test::EnvGuard;
using telvano::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so env goes before the folder that its variables name.
struct ConfigHome {
    TempDir tmp;
    EnvGuard env;
    ConfigHome() {
        // Only the variables are set; neither folder is made. The tests rely on that when they
        // check that loading creates nothing, or put a plain file at "cfg".
        env.set("XDG_CONFIG_HOME", (tmp / "cfg").string()).set("ProgramData", (tmp / "machine").string());
    }
    fs::path device_file() const { return tmp / "cfg/telvano/device.toml"; }
    // The folder is "Telvano" here but "telvano" for the user's file; on a case-sensitive file
    // system these are different names.
    fs::path service_file() const { return tmp / "machine/Telvano/service.toml"; }
    void write_device(const std::string& content) const {
        fs::create_directories(device_file().parent_path());
        telvano::test::write_all(device_file(), content);
    }
    void write_service(const std::string& content) const {
        fs::create_directories(service_file().parent_path());
        telvano::test::write_all(service_file(), content);
    }
};

// A renderer of nullopt means that the key is absent, which is not the same as the empty string:
// the tables below expect `renderer = ""` to load as "".
DeviceConfig device(bool allow, std::optional<std::string> renderer = std::nullopt) {
    DeviceConfig c;
    c.allow_control = allow;
    c.renderer = std::move(renderer);
    return c;
}

}  // namespace

TEST(DeviceConfigFile, PathFollowsTheConfigHome) {
    ConfigHome home;
    EXPECT_EQ(device_config_path(), home.device_file());
    EnvGuard env;
    // These settings come on top of those made by home. A relative XDG_CONFIG_HOME does not count,
    // so the path falls back to .config under HOME.
    env.set("XDG_CONFIG_HOME", "relative/ignored").set("HOME", (home.tmp / "home").string());
    EXPECT_EQ(device_config_path(), home.tmp / "home/.config/telvano/device.toml");
}

TEST(DeviceConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
    ConfigHome home;
    auto c = load_device_config();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, DeviceConfig{});
    // Looks at the top folder and not just the file, so a load that made only the directories
    // would fail too.
    EXPECT_FALSE(fs::exists(home.tmp / "cfg"));
}

TEST(DeviceConfigFile, ReadsValidDocuments) {
    struct Case {
        std::string content;
        DeviceConfig expected;
    };
    // An absent allow_control reads as true, and unknown keys are skipped. Only the top level
    // counts: `allow_control = 5` under [other] neither replaces the false above it nor raises a
    // type error.
    const std::vector<Case> cases = {
        {"", device(true)},
        {"renderer = \"glow\"\n", device(true, "glow")},
        {"allow_control = false\n", device(false)},
        {"color = 3\n", device(true)},
        {"# comment\n\nrenderer = 'cpu' # trailing\nallow_control = false\n[other]\nallow_control = 5\n",
         device(false, "cpu")},
        {"renderer = \"\"\n", device(true, "")},
    };
    for (const auto& c : cases) {
        // A new home for each case, so that no file from the previous one is left to be read.
        ConfigHome home;
        home.write_device(c.content);
        auto r = load_device_config();
        ASSERT_TRUE(r) << c.content << ": " << r.error().text();
        EXPECT_EQ(*r, c.expected) << c.content;
    }
}

TEST(DeviceConfigFile, RefusesBadFilesWithTheFileInTheContext) {
    // The context tells the step that failed: "lendo" for reading, which includes the UTF-8 check,
    // and "interpretando" for the TOML and the types of its values.
    const struct {
        std::string content;
        const char* context;
        const char* cause;
    } cases[] = {
        {"allow_control = 1\n", "interpretando ",
         "invalid type: an integer, expected a boolean for key `allow_control` in struct DeviceConfig"},
        {"renderer = true\n", "interpretando ",
         "expected a string for key `renderer` in struct DeviceConfig"},
        {"allow_control = true\nallow_control = false\n", "interpretando ", "allow_control"},
        {"allow_control = \n", "interpretando ", "line 1"},
        {"renderer = \"\xff\"\n", "lendo ", "UTF-8"},
    };
    for (const auto& c : cases) {
        ConfigHome home;
        home.write_device(c.content);
        auto r = load_device_config();
        ASSERT_FALSE(r) << c.content;
        // Asserted before chain()[0] is used: there must be the outer context and at least one
        // cause beneath it.
        ASSERT_GE(r.error().chain().size(), 2u);
        EXPECT_EQ(r.error().chain()[0], c.context + home.device_file().string()) << c.content;
        EXPECT_NE(r.error().text().find(c.cause), std::string::npos) << r.error().text();
    }
    // A file that exists but cannot be read is an error, not the defaults.
    ConfigHome home;
    // Makes a directory where the file should be. Unlike a missing file, this must not pass for
    // "no settings yet".
    fs::create_directories(home.device_file());
    auto r = load_device_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "lendo " + home.device_file().string() + ": Is a directory (os error 21)");
}

TEST(DeviceConfigFile, SavesTheExactWrittenFormAndReadsItBack) {
    struct Case {
        DeviceConfig config;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {device(true), "allow_control = true\n"},
        {device(false), "allow_control = false\n"},
        {device(true, "glow"), "allow_control = true\nrenderer = \"glow\"\n"},
        {device(false, "a\"b\\c\td\n\x01\x7f ç"),
         "allow_control = false\nrenderer = \"a\\\"b\\\\c\\td\\n\\u0001\\u007F ç\"\n"},
    };
    for (const auto& c : cases) {
        ConfigHome home;
        ASSERT_TRUE(save_device_config(c.config));
        // The bytes are compared as well as the loaded record: a round trip alone would miss a
        // mistake that writer and reader share.
        EXPECT_EQ(telvano::test::read_all(home.device_file()), c.bytes);
        EXPECT_EQ(load_device_config(), c.config);
        // Nothing but the file is left in the folder.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(home.device_file().parent_path()), fs::directory_iterator()),
            1);
    }
}

TEST(DeviceConfigFile, SaveReplacesTheWholeFileAndReportsFailures) {
    ConfigHome home;
    home.write_device("allow_control = true\nrenderer = \"wgpu\"\nextra = 1\n");
    ASSERT_TRUE(save_device_config(device(false)));
    // The old renderer and the unknown `extra` are both gone: saving writes the given record and
    // does not merge it with what was there.
    EXPECT_EQ(telvano::test::read_all(home.device_file()), "allow_control = false\n");

    // The folder cannot be made: a file stands where it should be.
    ConfigHome blocked;
    telvano::test::write_all(blocked.tmp / "cfg", "");
    auto r = save_device_config({});
    ASSERT_FALSE(r);
    // The context names the folder that could not be made, not the plain file in its way.
    EXPECT_EQ(r.error().chain()[0], "criando " + (blocked.tmp / "cfg/telvano").string());

    // The file cannot be replaced: a folder stands in its place.
    ConfigHome occupied;
    fs::create_directories(occupied.device_file());
    r = save_device_config({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], "gravando " + occupied.device_file().string());
}

TEST(ServiceConfigFile, ReadsWithRequiredKeys) {
    // Unlike the device file, this one has no defaults to fall back on, so its absence is an error
    // that names the path.
    ConfigHome missing;
    auto r = load_service_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "lendo " + missing.service_file().string() + ": No such file or directory (os error 2)");

    // server and no_p2p must be there, server_key may be left out, and the order of keys does not
    // matter. A row with nullopt expects an error that contains the given text.
    const struct {
        std::string content;
        std::optional<ServiceConfig> expected;
        const char* error;
    } cases[] = {
        {"server = \"h:7000\"\nno_p2p = true\n", ServiceConfig{"h:7000", std::nullopt, true}, ""},
        {"no_p2p = false\nserver_key = \"ab\"\nserver = \"h:7000\"\nother = [1]\n",
         ServiceConfig{"h:7000", "ab", false}, ""},
        {"server = \"h:7000\"\n", std::nullopt, "missing field `no_p2p` in struct ServiceConfig"},
        {"no_p2p = true\n", std::nullopt, "missing field `server` in struct ServiceConfig"},
        {"server = \"h\"\nno_p2p = \"yes\"\n", std::nullopt, "expected a boolean for key `no_p2p`"},
        {"server = \"h\"\nserver_key = 5\nno_p2p = true\n", std::nullopt,
         "expected a string for key `server_key`"},
        {"server = \"h\"\nserver = \"i\"\nno_p2p = true\n", std::nullopt, "server"},
    };
    for (const auto& c : cases) {
        ConfigHome home;
        home.write_service(c.content);
        auto got = load_service_config();
        if (c.expected) {
            ASSERT_TRUE(got) << c.content << ": " << got.error().text();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got) << c.content;
            EXPECT_EQ(got.error().chain()[0], "interpretando " + home.service_file().string());
            EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
        }
    }
}

TEST(ServiceConfigFile, SavesTheExactWrittenForm) {
    ConfigHome home;
    ASSERT_TRUE(save_service_config({"h:7000", "ab12", false}));
    EXPECT_EQ(telvano::test::read_all(home.service_file()),
              "server = \"h:7000\"\nserver_key = \"ab12\"\nno_p2p = false\n");
    // Saved over the file that had a key: its server_key line must disappear, not stay from before
    // or be written empty.
    ASSERT_TRUE(save_service_config({"h:7000", std::nullopt, true}));
    EXPECT_EQ(telvano::test::read_all(home.service_file()), "server = \"h:7000\"\nno_p2p = true\n");
    // The outer parentheses are needed because the macro would otherwise split the braces at their
    // commas.
    EXPECT_EQ(load_service_config(), (ServiceConfig{"h:7000", std::nullopt, true}));
}

TEST(ServiceConfigFile, MachineFolderDefaultsToVarLib) {
    EnvGuard env;
    env.unset("ProgramData");
    // Only the path is asked for, so nothing is read or written in the real machine folder.
    EXPECT_EQ(service_config_path(), fs::path("/var/lib/Telvano/service.toml"));
}
