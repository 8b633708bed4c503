/*
 * Checks how folder listings are built, ordered and refused, against real folders made in
 * temporary directories. A listing starts from an optional path: none or an empty one gives a view
 * of starting points, while a real path is read from disk into entries plus a parent. The order
 * comes from a comparison function that is also tested alone and reused to check a listing cut at
 * its limit. Failures are compared as whole errors, text included. Two tests change process-wide
 * state, the environment and the current folder, so they must not run beside other threads that
 * read it.
 */
#include "telvano/core/files/listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/env_guard.hpp"

namespace telvano::core::files {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Keeps the listing's order, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names_of(const DirListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(e.name);
    return out;
}

TEST(ListDir, RootViewShowsTheRootAndTheUserFoldersThatExist) {
    TempDir home;
    fs::create_directories(home / "Desktop");
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "cfg");
    test::EnvGuard env;
    // Both variables point into the temporary folder, so the machine's real user folders cannot
    // appear in the result.
    env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "cfg").string());
    const DirListing expected{"",
                              std::nullopt,
                              {{"/", true, 0, 0},
                               {"Área de Trabalho — " + (home / "Desktop").string(), true, 0, 0},
                               {"Downloads — " + (home / "Downloads").string(), true, 0, 0}}};
    EXPECT_EQ(list_dir(std::nullopt), expected);
    EXPECT_EQ(list_dir(std::string()), expected);

    // The user's own folder names, from user-dirs.dirs.
    fs::create_directories(home / "Documentos");
    // Documents now resolves through $HOME, while Desktop points to a folder that does not exist
    // and must drop out, although home/Desktop is still there. Downloads has no line and keeps its
    // default.
    test::write_all(
        home / "cfg" / "user-dirs.dirs",
        "# comentário\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\nXDG_DESKTOP_DIR=\"$HOME/missing\"\n");
    const auto listing = list_dir(std::nullopt);
    ASSERT_TRUE(listing);
    EXPECT_EQ(names_of(*listing),
              (std::vector<std::string>{"/", "Documentos — " + (home / "Documentos").string(),
                                        "Downloads — " + (home / "Downloads").string()}));
}

TEST(ListDir, FoldersFirstThenByLowerCasedName) {
    TempDir dir;
    test::write_all(dir / "b.txt", "bb");
    test::write_all(dir / "A.txt", "a");
    fs::create_directory(dir / "Zeta");
    fs::create_directory(dir / "alpha");
    const auto listing = list_dir(dir.path().string());
    ASSERT_TRUE(listing) << listing.error().message();
    // Plain byte order would put "Zeta" before "alpha", since 'Z' is 0x5A and 'a' is 0x61.
    EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt"}));
    EXPECT_EQ(listing->path, dir.path().string());
    EXPECT_EQ(listing->parent, dir.path().parent_path().string());
    // Entry 3 is b.txt with its two bytes. Entry 0 is the folder alpha, which reports 0 whatever
    // size the file system gives it.
    EXPECT_EQ(listing->entries[3].size, 2u);
    EXPECT_EQ(listing->entries[0].size, 0u);
}

TEST(CompareEntries, FullLowerCaseInTheRootLocaleAndStableForEqualNames) {
    // U+0130 lower-cases to "i" plus a combining dot only in the full mapping.
    std::vector<FileEntry> entries = {{"\xc4\xb0", false, 0, 0}, {"i", false, 0, 0}, {"Readme", false, 1, 0},
                                      {"README", false, 2, 0},   {"é", false, 0, 0}, {"z", false, 0, 0},
                                      {"Ä", true, 0, 0}};
    // "Readme" and "README" compare as equal, so only a stable sort guarantees that they keep
    // their input order.
    std::stable_sort(entries.begin(), entries.end(), compare_entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // There is no language collation: "é" comes after "z", and "Ä" leads just because it is a
    // folder. "i" is a prefix of the lower-cased U+0130, so it goes first.
    EXPECT_EQ(names, (std::vector<std::string>{"Ä", "i", "\xc4\xb0", "Readme", "README", "z", "é"}));
    EXPECT_FALSE(compare_entries({"Readme", false, 0, 0}, {"README", false, 0, 0}));
    EXPECT_FALSE(compare_entries({"README", false, 0, 0}, {"Readme", false, 0, 0}));
    EXPECT_TRUE(compare_entries({"ab", false, 0, 0}, {"ABC", false, 0, 0}));
}

TEST(ListDir, EntriesAreWhatTheyAreNotWhatTheyPointTo) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    test::write_all(dir / "old", "x");
    // One day before 1970: the negative time must come out as 0, not wrap to a huge unsigned
    // number. UTIME_OMIT leaves the access time alone.
    const timespec old_times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), old_times, 0), 0);
    test::write_all(dir / "new", "x");
    // The 123,456,789 ns are cut to 123 ms, giving 1,700,000,000,123. The time is set after the
    // write, which would otherwise replace it.
    const timespec new_times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "new").c_str(), new_times, 0), 0);
    test::write_all(dir / "bad\xff", "");

    const auto listing = list_dir(dir.path().string());
    ASSERT_TRUE(listing);
    auto find = [&](const std::string& name) {
        auto it = std::find_if(listing->entries.begin(), listing->entries.end(),
                               [&](const FileEntry& e) { return e.name == name; });
        // Records a missing name without ending the test; the default entry returned below avoids
        // dereferencing end().
        EXPECT_NE(it, listing->entries.end()) << name;
        return it == listing->entries.end() ? FileEntry{} : *it;
    };
    EXPECT_TRUE(find("real").is_dir);
    EXPECT_FALSE(find("link").is_dir);
    EXPECT_EQ(find("new").modified_ms, 1'700'000'000'123u);
    EXPECT_EQ(find("old").modified_ms, 0u);
    find("bad\xef\xbf\xbd");  // reaches the wire as valid UTF-8
}

TEST(ListDir, StopsAtFourThousandNinetySixEntries) {
    TempDir dir;
    // Exactly at the limit, so nothing may be lost yet; the file added later is number 4097.
    for (int i = 0; i < 4096; ++i) test::write_all(dir / ("f" + std::to_string(i)), "");
    auto all = list_dir(dir.path().string());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->entries.size(), 4096u);
    test::write_all(dir / "one-more", "");
    auto cut = list_dir(dir.path().string());
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->entries.size(), 4096u);
    // Which entry is left out is not fixed here, just that the ones kept are in order.
    EXPECT_TRUE(std::is_sorted(cut->entries.begin(), cut->entries.end(), compare_entries));
}

TEST(ListDir, FailuresAreErrorsNotEmptyListings) {
    TempDir dir;
    const std::string missing = (dir / "missing").string();
    EXPECT_EQ(list_dir(missing).error(),
              CoreError::files(missing + ": No such file or directory (os error 2)"));
    test::write_all(dir / "file", "");
    EXPECT_EQ(list_dir((dir / "file").string()).error(),
              CoreError::files((dir / "file").string() + ": Not a directory (os error 20)"));
    // The slash makes this 4097 bytes. This error has a fixed text and does not repeat the path.
    EXPECT_EQ(list_dir("/" + std::string(4096, 'a')).error(), CoreError::files("caminho longo demais"));
    // A NUL would otherwise cut the path short and list another folder.
    const std::string with_nul = dir.path().string() + std::string("\0/x", 3);
    // The explicit length 3 keeps the NUL inside the string; read as a C string, the path would
    // end there and name the existing temporary folder.
    ASSERT_FALSE(list_dir(with_nul));
}

TEST(ListDir, ParentOfTheRootAndOfARelativeName) {
    const auto root = list_dir("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->parent, std::nullopt);
    EXPECT_TRUE(std::any_of(root->entries.begin(), root->entries.end(),
                            [](const FileEntry& e) { return e.name == "tmp" || e.name == "usr"; }));

    TempDir dir;
    fs::create_directory(dir / "docs");
    test::write_all(dir / "docs" / "a.txt", "");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto relative = list_dir("docs");
    const auto trailing = list_dir((dir / "docs").string() + "/");
    // The current folder belongs to the whole process, so it is restored before any ASSERT can
    // leave the test early.
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->parent, std::nullopt);
    EXPECT_EQ(names_of(*relative), std::vector<std::string>{"a.txt"});
    ASSERT_TRUE(trailing);
    // A plain parent_path() of "docs/" would give "docs" itself, so the trailing slash must not
    // count as a level.
    EXPECT_EQ(trailing->parent, dir.path().string());
}

}  // namespace
}  // namespace telvano::core::files
