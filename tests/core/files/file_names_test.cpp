/*
 * Checks the rules that turn untrusted or awkward names and paths into ones that can be used on
 * disk. A received name is first cleaned, then fitted to a byte limit, then numbered until it is
 * free in its folder; operation paths are judged by their text alone before anything is touched.
 * Lengths are counted in bytes, and cuts must fall between UTF-8 characters. The tests that need
 * real files work in temporary folders, and those that change environment variables hold an
 * EnvGuard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/env_guard.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/files/paths.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::files {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Only what follows the last slash or backslash counts, and a name with nothing left becomes
// "arquivo". Trimming in front is not repeated until no dot remains: ". .x" gives ".x". Device
// names get an underscore when the part before the first dot matches in any letter case; "COM0",
// "COM10" and "CON " with its space do not match.
TEST(SanitizeName, CleansNamesFromTheWire) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"pasta/sub\\relatório.pdf", "relatório.pdf"},
        {"a<b>c|d?.txt", "abcd.txt"},
        {"a\x07.txt", "a.txt"},
        {"x\x7f\xc2\x85y", "xy"},  // DEL and U+0085 (a C1 control)
        {"q\"u*o:t", "quot"},
        {"   ", "arquivo"},
        {"...", "arquivo"},
        {"", "arquivo"},
        {"pasta/", "arquivo"},
        {".gitignore", "gitignore"},
        {"report.", "report"},
        {". .x", ".x"},
        {"\xe3\x80\x80nome\xe2\x80\x83", "nome"},  // Unicode white space, not only ASCII
        {"con", "_con"},
        {"Con.txt", "_Con.txt"},
        {"lpt1.tar.gz", "_lpt1.tar.gz"},
        {"com9", "_com9"},
        {"COM10.txt", "COM10.txt"},
        {"COM0", "COM0"},
        {"console", "console"},
        {"CON .txt", "CON .txt"},
        {"ação ñ 日本.txt", "ação ñ 日本.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

TEST(SanitizeName, CutsToTwoHundredFiftyFiveBytesOnACharacterBoundary) {
    EXPECT_EQ(sanitize_name(std::string(300, 'a')), std::string(255, 'a'));
    // The input has exactly 255 bytes, but the added underscore makes 256, so one x is lost: 5 +
    // 250 = 255. Cutting before adding the underscore would leave the name too long.
    EXPECT_EQ(sanitize_name("con." + std::string(251, 'x')), "_con." + std::string(250, 'x'));
    // 127 two-byte characters and one more: byte 255 would fall inside the 128th.
    std::string accents;
    for (int i = 0; i < 130; ++i) accents += "é";
    const std::string cut = sanitize_name(accents);
    // 127 characters of 2 bytes make 254; the limit is missed by one byte rather than splitting a
    // character.
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_TRUE(unicode::valid_utf8(cut));
    // Bytes that are not UTF-8 come out replaced, so the name is valid text.
    EXPECT_EQ(sanitize_name("a\xff.txt"), "a\xef\xbf\xbd.txt");
}

TEST(ShownText, ALongTextLosesItsMiddleOnCharacterBoundaries) {
    EXPECT_EQ(shown_text("/a/b não é uma pasta"), "/a/b não é uma pasta");
    const std::string exact(kMaxShownBytes, 'a');
    EXPECT_EQ(shown_text(exact), exact);
    // Two-byte characters at an odd offset, so that a plain byte cut would split one at each end.
    std::string path = "/";
    while (path.size() < 4'000'000) path += "ç";
    const std::string text = path + " não é uma pasta";
    const std::string shown = shown_text(text);
    EXPECT_LE(shown.size(), kMaxShownBytes);
    // The few bytes of slack allow for whole characters at both cuts and for the 3-byte ellipsis
    // between them.
    EXPECT_GT(shown.size(), kMaxShownBytes - 8);
    EXPECT_TRUE(unicode::valid_utf8(shown));
    EXPECT_TRUE(shown.starts_with("/ççç"));
    EXPECT_TRUE(shown.ends_with("ççç não é uma pasta"));
    EXPECT_NE(shown.find("ç…ç"), std::string::npos);
}

TEST(FitName, CutsTheStemAndKeepsTheExtension) {
    EXPECT_EQ(fit_name("short.txt", 250), "short.txt");
    const std::string long_stem(260, 's');
    // The 4 bytes of ".pdf" are kept and the stem gets the rest: 250 - 4 = 246.
    EXPECT_EQ(fit_name(long_stem + ".pdf", kMaxReceivedNameBytes), std::string(246, 's') + ".pdf");
    // Every name of 251 to 255 bytes leaves room for ".part".
    for (std::size_t n = 251; n <= 255; ++n) {
        // The input is n bytes long, extension included. Fitted to 250 it still takes the 5 bytes
        // of ".part" within the 255 of a file name.
        const std::string fitted = fit_name(std::string(n - 4, 'n') + ".bin", kMaxReceivedNameBytes);
        EXPECT_EQ(fitted.size(), kMaxReceivedNameBytes);
        EXPECT_TRUE(fitted.ends_with(".bin"));
        EXPECT_LE(part_path(fitted).native().size(), kMaxNameBytes);
    }
    std::string stem;
    for (int i = 0; i < 100; ++i) stem += "日";  // 3 bytes each
    const std::string fitted = fit_name(stem + ".txt", 250);
    EXPECT_TRUE(unicode::valid_utf8(fitted));
    // 250 - 4 leaves 246 bytes for the stem, which is exactly 82 characters of 3 bytes.
    EXPECT_EQ(fitted.size(), 3u * 82 + 4);
    // An extension too long for any stem: the whole name is cut.
    EXPECT_EQ(fit_name("a." + std::string(300, 'e'), 250).size(), 250u);
}

// dir must stay declared after tmp, because members are initialised in that order and dir is taken
// from tmp.
class UniquePath : public ::testing::Test {
protected:
    void touch(const std::string& name) { test::write_all(dir / name, ""); }
    TempDir tmp;
    fs::path dir = tmp.path();
};

TEST_F(UniquePath, NumbersTheStemBeforeTheExtension) {
    EXPECT_EQ(unique_path(dir, "free.txt"), dir / "free.txt");
    touch("a.txt");
    touch("a (2).txt");
    EXPECT_EQ(unique_path(dir, "a.txt"), dir / "a (3).txt");
    // Only the last extension is split off, so "archive.tar.gz" is numbered before ".gz". A
    // leading dot does not start an extension, and ".profile" is numbered at its end.
    const struct {
        std::string name, first_variant;
    } cases[] = {
        {"archive.tar.gz", "archive.tar (2).gz"},
        {".profile", ".profile (2)"},
        {"notes", "notes (2)"},
        {"..", ".. (2)"},
    };
    for (const auto& c : cases) {
        if (c.name != "..") touch(c.name);  // ".." is always there
        EXPECT_EQ(unique_path(dir, c.name), dir / c.first_variant) << c.name;
    }
}

TEST_F(UniquePath, ADanglingLinkTakesTheName) {
    // A check that followed the link would find nothing and call the name free, although the link
    // itself occupies it.
    ASSERT_EQ(::symlink("/nowhere/at/all", (dir / "l.txt").c_str()), 0);
    EXPECT_EQ(unique_path(dir, "l.txt"), dir / "l (2).txt");
}

TEST_F(UniquePath, AfterNineThousandNineHundredNinetyNineUsesTheClock) {
    touch("x.txt");
    // Takes each numbered variant the search may try, so that the name must come from the
    // fallback.
    for (int n = 2; n <= 9999; ++n) touch("x (" + std::to_string(n) + ").txt");
    const std::string name = unique_path(dir, "x.txt").filename().native();
    ASSERT_TRUE(name.starts_with("x (") && name.ends_with(").txt")) << name;
    // Drops the 3 characters of "x (" and the 5 of ").txt", leaving what stands between the
    // parentheses.
    const std::string digits = name.substr(3, name.size() - 3 - 5);
    EXPECT_GE(digits.size(), 19u) << name;  // nanoseconds since 1970
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
}

TEST_F(UniquePath, RuleCutsNumberedNamesAndAsksTheCallerWhatIsTaken) {
    const std::string name = std::string(246, 'r') + ".bin";
    touch(name);
    // The name already fills 250 bytes, so the 4 bytes of " (2)" are taken from the stem: 246
    // becomes 242.
    const fs::path p = unique_path(dir, name, NameRule{kMaxReceivedNameBytes, {}});
    EXPECT_EQ(p.filename().native(), std::string(242, 'r') + " (2).bin");
    // The caller's own test: here a ".part" held by someone else also takes the name.
    touch("held.txt.part");
    // "held.txt" itself does not exist; only its ".part" does. The rule's own test makes the
    // search pass over it, so two transfers do not share one partial file.
    const NameRule rule{kMaxReceivedNameBytes,
                        [](const fs::path& c) { return path_exists(c) || path_exists(part_path(c)); }};
    EXPECT_EQ(unique_path(dir, "held.txt", rule), dir / "held (2).txt");
}

TEST(DefaultReceiveDir, DownloadsWhenItIsAFolderElseHome) {
    TempDir home;
    test::EnvGuard env;
    // Both variables are needed: with HOME alone, an XDG_CONFIG_HOME of the person running the
    // test would still decide which user-dirs.dirs is read.
    env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "cfg").string());
    EXPECT_EQ(default_receive_dir(), home / "Velmora");
    fs::create_directories(home / "Downloads");
    EXPECT_EQ(default_receive_dir(), home / "Downloads" / "Velmora");
    // The user's own Downloads folder; a link to a folder is not one.
    fs::create_directories(home / "cfg");
    fs::create_directories(home / "Baixados");
    test::write_all(home / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n");
    EXPECT_EQ(default_receive_dir(), home / "Baixados" / "Velmora");
    fs::create_directories(home / "real");
    fs::create_directory_symlink(home / "real", home / "Ligado");
    // The trailing slash would make the system look through the link, so this also checks that the
    // link is recognised in that spelling.
    test::write_all(home / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Ligado/\"\n");
    EXPECT_EQ(default_receive_dir(), home / "Velmora");
    test::write_all(home / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/missing\"\n");
    // An unusable configured folder leads to the home folder itself, even though a real Downloads
    // folder exists here by now.
    EXPECT_EQ(default_receive_dir(), home / "Velmora");
}

TEST(CheckOpPath, RefusesWhatAnOperationMustNotTouch) {
    // A path of nothing but slashes is the root, and blank text counts as empty. Components "."
    // and ".." are refused wherever they stand, since they could lead back to the root or
    // elsewhere, but "..x" and "x." are ordinary names. A leading space is not trimmed, so "
    // /tmp/a" does not begin with a slash and is not a full path.
    const struct {
        std::string path, op;
        std::optional<std::string> error;
    } cases[] = {
        {"  ", "apagar", "caminho vazio para apagar"},
        {"", "copiar", "caminho vazio para copiar"},
        {"docs/a.txt", "mover", "mover exige caminho completo: docs/a.txt"},
        {"/", "copiar", "não dá para copiar a raiz /"},
        {"///", "apagar", "não dá para apagar a raiz ///"},
        {"/..", "apagar", "apagar exige caminho completo: /.."},
        {"/.", "apagar", "apagar exige caminho completo: /."},
        {"/home/../", "apagar", "apagar exige caminho completo: /home/../"},
        {"/tmp/./x", "renomear", "renomear exige caminho completo: /tmp/./x"},
        {"/tmp/a/..", "mover", "mover exige caminho completo: /tmp/a/.."},
        {"/tmp/..x", "apagar", std::nullopt},
        {"/tmp/x.", "apagar", std::nullopt},
        {"/etc", "apagar", std::nullopt},
        {"/tmp/a/", "apagar", std::nullopt},
        {" /tmp/a", "apagar", "apagar exige caminho completo:  /tmp/a"},
    };
    for (const auto& c : cases) {
        const auto r = check_op_path(c.path, c.op);
        if (c.error) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), CoreError::files(*c.error)) << c.path;
        } else {
            EXPECT_TRUE(r) << c.path << ": " << r.error().message();
        }
    }
    // The length of 8 keeps the NUL and the b after it; a system call would stop at "/tmp/a" and
    // act on another entry than the one named.
    const std::string with_nul("/tmp/a\0b", 8);
    ASSERT_FALSE(check_op_path(with_nul, "apagar"));
    EXPECT_TRUE(
        check_op_path(with_nul, "apagar").error().text().starts_with("apagar exige caminho completo: "));
}

TEST(CheckOpPath, LengthLimitIsFourThousandNinetySixBytes) {
    // The slash and 4095 letters make 4096 bytes, the longest path accepted.
    const std::string at_limit = "/" + std::string(4095, 'a');
    EXPECT_TRUE(check_op_path(at_limit, "apagar"));
    EXPECT_EQ(check_op_path(at_limit + "a", "apagar").error(), CoreError::files("caminho longo demais"));
}

TEST(SplitPath, OneRuleForParentAndLastComponent) {
    // Repeated and trailing slashes do not count as components. A last component of "." or ".."
    // yields a parent but no name, because it does not name an entry of that parent.
    const struct {
        std::string path;
        std::optional<std::string> parent, name;
    } cases[] = {
        {"/", std::nullopt, std::nullopt},
        {"//", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/usr", "/", "usr"},
        {"/usr/", "/", "usr"},
        {"/usr//lib//", "/usr", "lib"},
        {"/a/..", "/a", std::nullopt},
        {"/a/.", "/a", std::nullopt},
        {"docs", std::nullopt, "docs"},
        {"docs/a.txt", "docs", "a.txt"},
    };
    for (const auto& c : cases) {
        const PathParts p = split_path(c.path);
        EXPECT_EQ(p.parent, c.parent) << c.path;
        EXPECT_EQ(p.name, c.name) << c.path;
    }
}

TEST(Paths, ExistsAndPlainFolderDoNotFollowALinkIsAFolderDoes) {
    TempDir tmp;
    fs::create_directory(tmp / "d");
    fs::create_directory_symlink(tmp / "d", tmp / "to_d");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    // The link exists as an entry although its target does not; following it would report the name
    // as free.
    EXPECT_TRUE(path_exists(tmp / "dangling"));
    EXPECT_FALSE(is_folder(tmp / "dangling"));
    EXPECT_TRUE(is_folder(tmp / "to_d"));
    EXPECT_FALSE(path_exists(tmp / "gone"));
    // A plain folder is one by its own name: trailing slashes and dots do not reach through a link.
    const struct {
        std::string path;
        bool plain;
    } cases[] = {
        {(tmp / "d").string(), true},
        {(tmp / "d").string() + "//", true},
        {(tmp / "d").string() + "/.", true},
        {(tmp / "to_d").string(), false},
        {(tmp / "to_d").string() + "/", false},
        {(tmp / "to_d").string() + "/./", false},
        {(tmp / "dangling").string(), false},
        {"/", true},
        {"/.", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_folder(c.path), c.plain) << c.path;
}

TEST(Paths, HomeIsTheVariableElseThePasswordEntry) {
    test::EnvGuard env;
    env.set("HOME", "/some/home");
    EXPECT_EQ(home_dir(), fs::path("/some/home"));
    // With no variable to read, the answer has to come from the password entry, so only its form
    // can be checked here.
    env.unset("HOME");
    const auto home = home_dir();
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->is_absolute());
}

}  // namespace
}  // namespace telvano::core::files
