/*
 * Sends real files to the trash and reads back what lands on disk: the moved entry under files and
 * its record under info. HomeTrash keeps the data folder and the documents in one temporary
 * folder, so entries go to the home trash. VolumeTrash puts the file on a second volume, where the
 * trash folder lies at the volume's top and the recorded path is relative to it. read_info() and
 * percent_decode() undo the record's format, so that the tests can compare it with the original
 * path.
 */
#include "telvano/platform/trash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "support/env_guard.hpp"
#include "support/scratch_volume.hpp"
#include "telvano/core/files/operations.hpp"

namespace telvano::platform {
namespace {
namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

// Turns each %XX into one byte, so a letter of two UTF-8 bytes comes from two escapes: "%C3%B3"
// gives "ó" and "1%25" gives "1%". A percent sign without two characters after it is copied as it
// is; two that are not hex digits make stoi throw.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

struct TrashInfo {
    std::string header, path, date;
};

// Only text closed by a newline counts as a line, so a record cut off before its last line end
// loses that field. The first non-empty line that is neither Path nor DeletionDate becomes the
// header; the fields may come in either order.
TrashInfo read_info(const fs::path& p) {
    const std::string text = read_all(p);
    TrashInfo info;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.starts_with("Path=")) {
            info.path = line.substr(5);
        } else if (line.starts_with("DeletionDate=")) {
            info.date = line.substr(13);
        } else if (info.header.empty()) {
            info.header = line;
        }
    }
    return info;
}

// DeletionDate is local time, to the second.
void expect_recent_local_date(const std::string& date) {
    std::tm tm{};
    ASSERT_NE(::strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << date;
    // -1 lets mktime work out whether daylight saving applies; the 0 left by the initializer would
    // put the result an hour off in summer time.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    EXPECT_LE(std::abs(std::difftime(std::time(nullptr), when)), 120.0) << date;
}

class HomeTrash : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        fs::create_directories(tmp / "docs");
    }
    fs::path trash() const { return tmp / "data/Trash"; }
    TempDir tmp;
    test::EnvGuard env;
};

TEST_F(HomeTrash, InfoFirstThenTheFileIntoFiles) {
    // The space, the accented letter and the percent sign each need escaping in the record, while
    // the name under files keeps them raw.
    const fs::path doc = tmp / "docs/relatório 1%.txt";
    write_all(doc, "conteúdo");
    ASSERT_TRUE(send_to_recycle_bin(doc));
    EXPECT_FALSE(fs::exists(doc));
    EXPECT_EQ(read_all(trash() / "files/relatório 1%.txt"), "conteúdo");
    const TrashInfo info = read_info(trash() / "info/relatório 1%.txt.trashinfo");
    EXPECT_EQ(info.header, "[Trash Info]");
    EXPECT_EQ(percent_decode(info.path), doc.string());
    EXPECT_EQ(info.path.find(' '), std::string::npos);
    EXPECT_EQ(info.path.find("ó"), std::string::npos);
    expect_recent_local_date(info.date);

    // A second file of the same name gets a name of its own; neither replaces the other.
    write_all(doc, "segundo");
    ASSERT_TRUE(send_to_recycle_bin(doc));
    int infos = 0;
    for (const auto& e : fs::directory_iterator(trash() / "info")) {
        ++infos;
        const std::string name = e.path().filename().string();
        ASSERT_TRUE(name.ends_with(".trashinfo"));
        // ".trashinfo" has 10 characters; without them the record's name must be that of an entry
        // under files. This pairing holds for the second file too, whatever name it was given.
        const fs::path trashed = trash() / "files" / name.substr(0, name.size() - 10);
        EXPECT_TRUE(fs::exists(trashed)) << trashed;
        EXPECT_EQ(percent_decode(read_info(e.path()).path), doc.string());
    }
    EXPECT_EQ(infos, 2);
    struct stat st {};
    ASSERT_EQ(::stat(trash().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HomeTrash, ALinkGoesAsALinkAndAFolderWhole) {
    write_all(tmp / "docs/target.txt", "t");
    fs::create_symlink(tmp / "docs/target.txt", tmp / "docs/link");
    ASSERT_TRUE(send_to_recycle_bin(tmp / "docs/link"));
    EXPECT_TRUE(fs::is_symlink(trash() / "files/link"));
    EXPECT_EQ(read_all(tmp / "docs/target.txt"), "t");

    fs::create_directories(tmp / "docs/pasta/sub");
    write_all(tmp / "docs/pasta/sub/f", "f");
    // The trailing slash leaves the path without a last component, yet the entry must be named
    // pasta and the recorded path must come without the slash.
    ASSERT_TRUE(send_to_recycle_bin((tmp / "docs/pasta/").string()));
    EXPECT_EQ(read_all(trash() / "files/pasta/sub/f"), "f");
    EXPECT_EQ(percent_decode(read_info(trash() / "info/pasta.trashinfo").path),
              (tmp / "docs/pasta").string());
}

TEST_F(HomeTrash, ATrashFolderThatIsALinkIsRefused) {
    TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    fs::create_directories(tmp / "data");
    // The target is a usable, empty folder with mode 0755. Any write through the link would fill
    // it, and any tightening to 0700 would show in its mode, so the checks below catch both.
    fs::create_directory_symlink(elsewhere.path(), trash());
    write_all(tmp / "docs/a", "a");
    const auto refused = send_to_recycle_bin(tmp / "docs/a");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("a Lixeira recusou " + (tmp / "docs/a").string()))
        << refused.error().text();
    EXPECT_EQ(read_all(tmp / "docs/a"), "a");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(HomeTrash, RefusalNamesThePathAndTheErrno) {
    const fs::path missing = tmp / "docs/nada";
    // Code 2 is ENOENT. Since the record is meant to come before the move, the next check makes
    // sure that a failed call leaves no record without a file.
    EXPECT_EQ(send_to_recycle_bin(missing).error(),
              core::CoreError::files("a Lixeira recusou " + missing.string() + " (código 2)"));
    EXPECT_FALSE(fs::exists(trash() / "info/nada.trashinfo"));
}

TEST_F(HomeTrash, DeleteToTheRecycleBinUsesTheRegisteredHandler) {
    // delete_entry() reaches the platform's trash through this function pointer, so it has to be
    // registered before the Recycle call.
    core::files::set_recycle_handler(&send_to_recycle_bin);
    write_all(tmp / "docs/a", "a");
    ASSERT_TRUE(core::files::delete_entry(tmp / "docs/a", core::DeleteMode::Recycle));
    EXPECT_EQ(read_all(trash() / "files/a"), "a");
}

class VolumeTrash : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so the tests below can count on a second
        // volume.
        if (!volume.available()) GTEST_SKIP() << "no second volume to trash on: " << volume.why_not();
        env.set("XDG_DATA_HOME", (home / "data").string());
        fs::create_directories(top() / "sub");
        write_all(top() / "sub/x y.txt", "x");
    }
    const fs::path& top() const { return volume.path(); }
    std::string uid() const { return std::to_string(::getuid()); }
    TempDir home;
    test::EnvGuard env;
    test::ScratchVolume volume;
};

TEST_F(VolumeTrash, OwnTrashFolderWithAPathRelativeToTheTop) {
    ASSERT_TRUE(send_to_recycle_bin(top() / "sub/x y.txt"));
    const fs::path trash = top() / (".Trash-" + uid());
    EXPECT_EQ(read_all(trash / "files/x y.txt"), "x");
    // Only the space is escaped; the slash stays a separator, and the path starts below the
    // volume's top.
    EXPECT_EQ(read_info(trash / "info/x y.txt.trashinfo").path, "sub/x%20y.txt");
    struct stat st {};
    ASSERT_EQ(::lstat(trash.c_str(), &st), 0);
    // The 07777 mask takes in the sticky and set-id bits, so the folder must have exactly 0700 and
    // nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(home / "data/Trash"));
}

TEST_F(VolumeTrash, SharedStickyTrashFolder) {
    fs::create_directory(top() / ".Trash");
    ::chmod((top() / ".Trash").c_str(), 01777);
    // With a real, sticky .Trash at the top, the entry goes to a subfolder named after the user's
    // id instead of a .Trash-uid folder.
    ASSERT_TRUE(send_to_recycle_bin(top() / "sub/x y.txt"));
    EXPECT_EQ(read_all(top() / ".Trash" / uid() / "files/x y.txt"), "x");
    EXPECT_EQ(read_info(top() / ".Trash" / uid() / "info/x y.txt.trashinfo").path, "sub/x%20y.txt");
}

TEST_F(VolumeTrash, SharedTrashThatIsNotStickyOrIsALinkIsPassedOver) {
    TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 01777);
    // The target has the sticky mode 01777, so being a link is the only thing that rules it out.
    // The second half takes the opposite case, a real folder without the sticky bit. In both the
    // file still gets trashed, in the user's own folder.
    fs::create_directory_symlink(elsewhere.path(), top() / ".Trash");
    ASSERT_TRUE(send_to_recycle_bin(top() / "sub/x y.txt"));
    EXPECT_TRUE(fs::exists(top() / (".Trash-" + uid()) / "files/x y.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    fs::remove(top() / ".Trash");
    fs::create_directory(top() / ".Trash");
    ::chmod((top() / ".Trash").c_str(), 0777);
    write_all(top() / "sub/z", "z");
    ASSERT_TRUE(send_to_recycle_bin(top() / "sub/z"));
    EXPECT_TRUE(fs::exists(top() / (".Trash-" + uid()) / "files/z"));
    EXPECT_TRUE(fs::is_empty(top() / ".Trash"));
}

}  // namespace
}  // namespace telvano::platform
