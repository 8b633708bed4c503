/*
 * Runs the file operations (make, rename, delete, copy, move) on real temporary trees and checks
 * both the result and what was left alone. Common rules run through them: an existing entry is not
 * replaced, a link is handled as the link and not as its target, and a refusal leaves the source
 * whole. Log lines are captured to show which operations really acted. The second fixture adds
 * another volume, where a move has to become a copy followed by removal of the source; bind mounts
 * there build trees that lead back into themselves or into another volume.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_volume.hpp"
#include "telvano/core/files/operations.hpp"
#include "telvano/core/files/paths.hpp"

namespace telvano::core::files {
namespace {
namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

constexpr std::string_view kTarget = "telvano_core::files";

CoreError files_error(std::string text) {
    return CoreError::files(std::move(text));
}

// Paths are given relative to a fresh temporary folder, and missing parent folders are created on
// the way, so a test can name a deep file directly.
class FileOps : public ::testing::Test {
protected:
    fs::path mkdir(const std::string& rel) {
        fs::create_directories(tmp / rel);
        return tmp / rel;
    }
    fs::path file(const std::string& rel, const std::string& content = "x") {
        fs::create_directories((tmp / rel).parent_path());
        write_all(tmp / rel, content);
        return tmp / rel;
    }
    test::LogCapture logs;
    TempDir tmp;
};

TEST_F(FileOps, MakeDirTakesACleanFreeName) {
    EXPECT_EQ(make_dir(tmp.path(), "Nova pasta"), tmp / "Nova pasta");
    EXPECT_EQ(make_dir(tmp.path(), "Nova pasta"), tmp / "Nova pasta (2)");
    EXPECT_EQ(make_dir(tmp.path(), "   "), tmp / "arquivo");
    // Cleaning the name keeps only its last component, so a folder cannot be created outside the
    // one given.
    EXPECT_EQ(make_dir(tmp.path(), "../fora"), tmp / "fora");
    EXPECT_TRUE(fs::is_directory(tmp / "Nova pasta (2)"));
    EXPECT_EQ(make_dir(tmp / "missing", "x").error(),
              files_error((tmp / "missing").string() + " não é uma pasta"));
    const auto lines = logs.lines(kTarget);
    // The path contains a space, so the log puts it in quotes. The count of 1 shows that the
    // second folder was logged under its own numbered name.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "info pasta criada pasta=\"" + (tmp / "Nova pasta").string() + "\""),
              1);
}

TEST_F(FileOps, RenameStaysInTheFolderAndNeverReplaces) {
    const fs::path a = file("docs/a.txt", "a");
    file("docs/other.txt", "other");
    // Renaming to the present name succeeds without acting, which the empty log confirms; a plain
    // check for a taken name would refuse it, since the file finds itself.
    EXPECT_EQ(files::rename(a, "a.txt"), a);
    EXPECT_TRUE(logs.lines(kTarget).empty());
    EXPECT_EQ(files::rename(a, "other.txt").error(), files_error("já existe algo chamado other.txt"));
    EXPECT_EQ(read_all(tmp / "docs/other.txt"), "other");
    // Letter case alone is a new name on a case-sensitive file system.
    EXPECT_EQ(files::rename(a, "A.txt"), tmp / "docs/A.txt");
    // The folder part of the new name is dropped, so a rename cannot work as a move.
    EXPECT_EQ(files::rename(tmp / "docs/A.txt", "sub/b.txt"), tmp / "docs/b.txt");
    EXPECT_EQ(read_all(tmp / "docs/b.txt"), "a");
    EXPECT_EQ(files::rename(tmp / "docs/none", "c").error(),
              files_error((tmp / "docs/none").string() + " não existe"));
    EXPECT_EQ(files::rename("/", "x").error(), files_error("não dá para renomear a raiz /"));
    EXPECT_EQ(files::rename("docs/b.txt", "x").error(),
              files_error("renomear exige caminho completo: docs/b.txt"));
    // A link is renamed itself.
    fs::create_symlink(tmp / "docs/b.txt", tmp / "docs/l");
    EXPECT_EQ(files::rename(tmp / "docs/l", "l2"), tmp / "docs/l2");
    EXPECT_TRUE(fs::is_symlink(tmp / "docs/l2"));
    fs::create_directory(tmp / "docs/d");
    fs::create_directory_symlink(tmp / "docs/d", tmp / "docs/ld");
    // With trailing slashes the system would resolve the link to docs/d. The expected result is
    // that the link gets the new name and the folder keeps its own.
    EXPECT_EQ(files::rename((tmp / "docs/ld").string() + "//", "ld2"), tmp / "docs/ld2");
    EXPECT_TRUE(fs::is_symlink(tmp / "docs/ld2"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "docs/d")));
}

// A file system without RENAME_NOREPLACE (some FUSE mounts, NFSv3) refuses the flag with this.
class WithoutNoReplace {
public:
    // The lambda captures nothing, so the error it reports is passed through a static member. Two
    // of these objects alive at once would share that value.
    explicit WithoutNoReplace(int err) {
        refusal = err;
        set_rename_no_replace_call([](const char*, const char*) {
            errno = refusal;
            return -1;
        });
    }
    // A copy would remove the replacement call in its destructor while the first object still
    // relied on it.
    WithoutNoReplace(const WithoutNoReplace&) = delete;
    WithoutNoReplace& operator=(const WithoutNoReplace&) = delete;
    ~WithoutNoReplace() { set_rename_no_replace_call(nullptr); }

private:
    static inline int refusal = 0;
};

TEST_F(FileOps, RenameWithoutNoReplaceFallsBackAndStillNeverReplaces) {
    // Both codes mean that the flag is not supported, so each must lead to the fallback instead of
    // being reported as a failure.
    for (const int err : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(std::strerror(err));
        TempDir dir;
        const auto at = [&](const char* rel) { return dir / rel; };
        WithoutNoReplace no_flag(err);
        write_all(at("a.txt"), "a");
        ASSERT_EQ(files::rename(at("a.txt"), "b.txt"), at("b.txt"));
        EXPECT_EQ(read_all(at("b.txt")), "a");
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("a.txt"))));
        // A fallback that makes a second hard link and then removes the old name passes through a
        // count of 2; a count of 1 shows that no extra name remains.
        EXPECT_EQ(fs::hard_link_count(at("b.txt")), 1u);
        fs::create_directories(at("d/in"));
        ASSERT_EQ(files::rename(at("d"), "e"), at("e"));
        EXPECT_TRUE(fs::is_directory(at("e/in")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("d"))));

        // The fallbacks refuse a taken name themselves: an empty folder that a plain rename
        // would replace, a file, a dangling link.
        fs::create_directory(at("vazia"));
        write_all(at("c.txt"), "c");
        fs::create_symlink(at("nada"), at("solta"));
        // Each taken name is tried with a folder and with a file as the source, as the two may
        // take different ways. All the entries are then checked, because a refusal must change
        // neither side.
        for (const char* taken : {"vazia", "c.txt", "solta"}) {
            EXPECT_EQ(rename_no_replace(at("e"), at(taken)), EEXIST) << taken;
            EXPECT_EQ(rename_no_replace(at("b.txt"), at(taken)), EEXIST) << taken;
        }
        EXPECT_TRUE(fs::is_directory(at("e/in")));
        EXPECT_TRUE(fs::is_empty(at("vazia")));
        EXPECT_EQ(read_all(at("c.txt")), "c");
        EXPECT_EQ(read_all(at("b.txt")), "a");
        EXPECT_TRUE(fs::is_symlink(at("solta")));
    }
}

TEST_F(FileOps, DeleteRefusesBeforeActing) {
    // The root guards are checked without deleting anything for real.
    EXPECT_EQ(delete_entry("/", DeleteMode::Permanent).error(), files_error("não dá para apagar a raiz /"));
    EXPECT_EQ(delete_entry("/..", DeleteMode::Permanent).error(),
              files_error("apagar exige caminho completo: /.."));
    // Refused on its text: the folder x does not exist, yet the answer is about the form of the
    // path and not about a missing entry.
    EXPECT_EQ(delete_entry((tmp / "x/../..").string(), DeleteMode::Permanent).error(),
              files_error("apagar exige caminho completo: " + (tmp / "x/../..").string()));
    EXPECT_EQ(delete_entry(tmp / "gone", DeleteMode::Permanent).error(),
              files_error((tmp / "gone").string() + " não existe"));
    const fs::path keep = file("keep.txt");
    // With no recycle bin the request must fail rather than turn into a permanent delete, so the
    // file is checked afterwards.
    EXPECT_EQ(delete_entry(keep, DeleteMode::Recycle).error(),
              files_error("Lixeira indisponível nesta máquina"));
    EXPECT_TRUE(fs::exists(keep));
}

TEST_F(FileOps, PermanentDeleteRemovesLinksNeverTheirTargets) {
    const fs::path outside = mkdir("outside");
    file("outside/precious.txt");
    const fs::path tree = mkdir("tree");
    file("tree/sub/f.txt");
    // The tree holds a link to a folder and one to a file, both leading outside it. Following
    // either while deleting would destroy precious.txt.
    fs::create_directory_symlink(outside, tree / "to_outside");
    fs::create_symlink(tmp / "outside/precious.txt", tree / "sub/to_file");
    fs::create_directory_symlink(outside, tmp / "link_to_outside");

    // A trailing slash would make the system resolve the link.
    EXPECT_TRUE(delete_entry((tmp / "link_to_outside").string() + "/", DeleteMode::Permanent));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link_to_outside")));
    EXPECT_TRUE(delete_entry(tmp / "tree", DeleteMode::Permanent));
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_TRUE(fs::exists(tmp / "outside/precious.txt"));
    EXPECT_TRUE(delete_entry(tmp / "outside/precious.txt", DeleteMode::Permanent));
    EXPECT_FALSE(fs::exists(tmp / "outside/precious.txt"));
    const auto lines = logs.lines(kTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning apagado definitivamente alvo=" + (tmp / "tree").string()),
              lines.end());
}

TEST_F(FileOps, CopyOfAFileTakesAFreeNameAndKeepsModeAndTime) {
    const fs::path x = file("a/x.txt", "conteúdo");
    ::chmod(x.c_str(), 0640);
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, to a past
    // value that a fresh copy could not have by chance.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, x.c_str(), times, 0);
    const auto copied = files::copy(x, tmp / "a");
    // Copying into the file's own folder finds its name taken by the source, so the copy is
    // numbered.
    ASSERT_EQ(copied, tmp / "a/x (2).txt");
    EXPECT_EQ(read_all(*copied), "conteúdo");
    struct stat st {};
    ASSERT_EQ(::stat(copied->c_str(), &st), 0);
    // The mask removes the file type and leaves the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

    const auto missing = files::copy(tmp / "a/none", tmp / "a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), files_error("copiando: No such file or directory (os error 2)"));
    EXPECT_EQ(files::copy(x, tmp / "nowhere").error(),
              files_error((tmp / "nowhere").string() + " não é uma pasta"));
    // A NUL would cut the folder's path short in the system calls.
    const std::string with_nul = (tmp / "a").string() + std::string("\0/b", 3);
    EXPECT_EQ(files::copy(x, with_nul).error(), files_error(with_nul + " não é uma pasta"));
    EXPECT_EQ(make_dir(with_nul, "n").error(), files_error(with_nul + " não é uma pasta"));
}

TEST_F(FileOps, CopyRefusesAFifoWithoutWaitingForAWriter) {
    mkdir("d");
    // Opening a FIFO for reading normally blocks until something opens it for writing, so a copy
    // that did not look at the type first would hang here.
    ASSERT_EQ(::mkfifo((tmp / "d/pipe").c_str(), 0600), 0);
    EXPECT_EQ(files::copy(tmp / "d/pipe", tmp.path()).error(),
              files_error("copiando: não é um arquivo comum"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "pipe")));
    // Inside a tree the message names the entry that failed; for a single file, as above, the
    // caller already knows which one it is.
    EXPECT_EQ(files::copy(tmp / "d", tmp.path()).error(),
              files_error("copiando " + (tmp / "d/pipe").string() + ": não é um arquivo comum"));
}

TEST_F(FileOps, CopyNeverNestsAFolderInsideItself) {
    const fs::path a = mkdir("a/b");
    fs::create_directory_symlink(tmp / "a/b", tmp / "link_into_a");
    const std::string refusal = "não dá para copiar uma pasta para dentro dela mesma";
    EXPECT_EQ(files::copy(tmp / "a", tmp / "a/b").error(), files_error(refusal));
    EXPECT_EQ(files::copy(tmp / "a", tmp / "a").error(), files_error(refusal));
    // Resolved paths: ".." and links in to_dir do not hide that it lies inside.
    EXPECT_EQ(files::copy(tmp / "a", (tmp / "a/b/..").string()).error(), files_error(refusal));
    EXPECT_EQ(files::copy(tmp / "a", tmp / "link_into_a").error(), files_error(refusal));
    EXPECT_EQ(files::move_into(tmp / "a", tmp / "link_into_a").error(),
              files_error("não dá para mover uma pasta para dentro dela mesma"));
    // A default-made iterator is the end iterator, so equality means the folder is empty: none of
    // the refused operations left a partial copy.
    EXPECT_EQ(fs::directory_iterator(tmp / "a/b"), fs::directory_iterator());
    // A sibling whose name starts with the same letters is not inside.
    mkdir("ab");
    // "ab" begins with "a" as text, so the test for lying inside has to compare whole components
    // and not characters.
    EXPECT_EQ(files::copy(tmp / "a", tmp / "ab"), tmp / "ab/a");
}

TEST_F(FileOps, CopyTreeCopiesLinksAsLinksAndEnds) {
    mkdir("src/empty");
    file("src/sub/f.txt", "f");
    const fs::path outside = mkdir("outside");
    file("outside/big.bin", "outside");
    fs::create_directory_symlink(outside, tmp / "src/to_outside");
    // This link leads back to src, the folder above it. A walk that followed links would keep
    // going round through sub and loop.
    fs::create_directory_symlink("..", tmp / "src/sub/loop");
    mkdir("dst");
    ASSERT_EQ(files::copy(tmp / "src", tmp / "dst"), tmp / "dst/src");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "dst/src/empty")));
    EXPECT_EQ(read_all(tmp / "dst/src/sub/f.txt"), "f");
    EXPECT_TRUE(fs::is_symlink(tmp / "dst/src/to_outside"));
    // The link's text is copied as it is: an absolute target stays the same, and the relative ".."
    // now refers to the copied folder.
    EXPECT_EQ(fs::read_symlink(tmp / "dst/src/to_outside"), outside);
    EXPECT_EQ(fs::read_symlink(tmp / "dst/src/sub/loop"), "..");
}

TEST_F(FileOps, ALinkToAFolderIsCopiedAndMovedAsALink) {
    const fs::path outside = mkdir("outside");
    file("outside/big.bin", "outside");
    fs::create_directory_symlink(outside, tmp / "ligada");
    mkdir("dst");
    ASSERT_EQ(files::copy(tmp / "ligada", tmp / "dst"), tmp / "dst/ligada");
    EXPECT_TRUE(fs::is_symlink(tmp / "dst/ligada"));
    EXPECT_EQ(fs::read_symlink(tmp / "dst/ligada"), outside);
    // Not a folder of its own: it may go into the folder it names.
    ASSERT_EQ(files::copy((tmp / "ligada").string() + "/", outside), outside / "ligada");
    EXPECT_TRUE(fs::is_symlink(outside / "ligada"));
    ASSERT_EQ(files::move_into(tmp / "dst/ligada", outside), outside / "ligada (2)");
    EXPECT_TRUE(fs::is_symlink(outside / "ligada (2)"));
    EXPECT_EQ(read_all(outside / "big.bin"), "outside");
}

TEST_F(FileOps, CopyTreeFailsOnAWalkError) {
    file("src/one/two/three/f.txt");
    EXPECT_EQ(
        copy_tree(tmp / "missing", tmp / "dst0").error(),
        files_error("lendo " + (tmp / "missing").string() + ": No such file or directory (os error 2)"));
    // Too few descriptors to open the deeper folders: the copy must fail, not stop quietly.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit is one above the highest descriptor allowed, so at most four more can be opened:
    // with lowest = 5 the limit is 9 and 5 to 8 remain. Only the soft limit is lowered, so it can
    // be raised again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(lowest) + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto r = copy_tree(tmp / "src", tmp / "dst");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The limit is restored before this check, because a failed ASSERT leaves the test at once and
    // would keep later tests short of descriptors.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("lendo " + (tmp / "src/one").string())) << r.error().text();
}

TEST_F(FileOps, MoveRenamesIntoTheFolder) {
    const fs::path x = file("a/x.txt", "x");
    EXPECT_EQ(files::move_into(x, tmp / "a"), x);
    // The same folder spelled with extra slashes must still count as the file's own; compared as
    // text it would differ, and the file would be moved to a numbered name.
    EXPECT_EQ(files::move_into(x, tmp.path().string() + "//a/"), x);
    EXPECT_TRUE(logs.lines(kTarget).empty());
    file("b/x.txt", "old");
    ASSERT_EQ(files::move_into(x, tmp / "b"), tmp / "b/x (2).txt");
    EXPECT_EQ(read_all(tmp / "b/x.txt"), "old");
    EXPECT_FALSE(fs::exists(x));
    mkdir("tree/in");
    ASSERT_EQ(files::move_into(tmp / "tree", tmp / "b"), tmp / "b/tree");
    EXPECT_TRUE(fs::is_directory(tmp / "b/tree/in"));
    EXPECT_EQ(files::move_into("/", tmp / "b").error(), files_error("não dá para mover a raiz /"));
}

// The same helpers plus a second volume, across which a plain rename cannot work. When the volume
// cannot be set up, the tests are skipped with the reason given instead of failing.
class FileOpsAcrossVolumes : public FileOps {
protected:
    void SetUp() override {
        if (!other.available()) GTEST_SKIP() << "no second volume: " << other.why_not();
    }
    test::ScratchVolume other;
};

TEST_F(FileOpsAcrossVolumes, MoveCopiesThenRemovesTheSource) {
    const fs::path x = file("x.txt", "xx");
    ASSERT_EQ(files::move_into(x, other.path()), other.path() / "x.txt");
    EXPECT_EQ(read_all(other.path() / "x.txt"), "xx");
    EXPECT_FALSE(fs::exists(x));

    file("tree/sub/f.txt", "f");
    fs::create_symlink("sub/f.txt", tmp / "tree/l");
    ASSERT_EQ(files::move_into(tmp / "tree", other.path()), other.path() / "tree");
    EXPECT_EQ(read_all(other.path() / "tree/sub/f.txt"), "f");
    EXPECT_EQ(fs::read_symlink(other.path() / "tree/l"), "sub/f.txt");
    EXPECT_FALSE(fs::exists(tmp / "tree"));

    // The target does not exist, so a copy that opened the link would fail; its text has to be
    // read and written as a new link.
    fs::create_symlink(tmp / "absent", tmp / "dangling");
    ASSERT_EQ(files::move_into(tmp / "dangling", other.path()), other.path() / "dangling");
    EXPECT_EQ(fs::read_symlink(other.path() / "dangling"), tmp / "absent");
}

TEST_F(FileOpsAcrossVolumes, AFailedCopyLeavesTheSourceWhole) {
    file("tree/a.txt", "a");
    // The FIFO cannot be copied and makes the copy fail part way. The source may be removed only
    // after a complete copy, so both entries must still be there.
    ASSERT_EQ(::mkfifo((tmp / "tree/pipe").c_str(), 0600), 0);
    const auto r = files::move_into(tmp / "tree", other.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              files_error("copiando " + (tmp / "tree/pipe").string() + ": não é um arquivo comum"));
    EXPECT_EQ(read_all(tmp / "tree/a.txt"), "a");
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / "tree/pipe")));
}

// A folder mounted a second time inside the source leads back to where the copy is written.
TEST_F(FileOpsAcrossVolumes, CopyNeverEntersTheFolderItIsWriting) {
    file("src/f.txt", "f");
    mkdir("src/mnt");
    mkdir("out");
    // Now src/mnt shows the contents of out, so the copy being written at out/src also appears as
    // src/mnt/src. A walk that entered it would copy its own output deeper and deeper.
    ASSERT_EQ(::mount((tmp / "out").c_str(), (tmp / "src/mnt").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const auto copied = files::copy(tmp / "src", tmp / "out");
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(read_all(tmp / "out/src/f.txt"), "f");
    // The mount point is copied as a folder, but the copy's own folder inside it is left out,
    // which is what ends the walk.
    EXPECT_TRUE(fs::is_directory(tmp / "out/src/mnt"));
    EXPECT_FALSE(fs::exists(tmp / "out/src/mnt/src"));

    ::umount2((tmp / "src/mnt").c_str(), MNT_DETACH);
}

TEST_F(FileOpsAcrossVolumes, MoveByCopyThatLeftOutItsOwnDestinationKeepsTheSource) {
    file("src/f.txt", "f");
    mkdir("src/mnt");
    // The destination volume is also visible inside the source, so the copy has to leave out the
    // part it is writing. Since the copy is then not complete, removing the source could lose
    // data, and the move fails instead.
    ASSERT_EQ(::mount(other.path().c_str(), (tmp / "src/mnt").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const auto moved = files::move_into(tmp / "src", other.path());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), files_error("não dá para mover uma pasta para dentro dela mesma"));
    EXPECT_EQ(read_all(tmp / "src/f.txt"), "f");
    ::umount2((tmp / "src/mnt").c_str(), MNT_DETACH);
}

TEST_F(FileOpsAcrossVolumes, PermanentDeleteStopsAtAVolumeMountedInside) {
    write_all(other.path() / "theirs.txt", "t");
    mkdir("tree/mnt");
    ASSERT_EQ(::mount(other.path().c_str(), (tmp / "tree/mnt").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // The volume is unmounted right after this call and before the checks, so a failed ASSERT does
    // not leave the mount behind.
    const auto r = delete_entry(tmp / "tree", DeleteMode::Permanent);
    ::umount2((tmp / "tree/mnt").c_str(), MNT_DETACH);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("apagando pasta: ")) << r.error().text();
    // The file is reached through the volume's own path, which shows that the delete did not go
    // through the mount into foreign data.
    EXPECT_EQ(read_all(other.path() / "theirs.txt"), "t");
}

}  // namespace
}  // namespace telvano::core::files
