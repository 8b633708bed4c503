// Receiving a file: the temporary ".part", its ownership, the checks at the end and the final
// name, and the receive task as the handler drives it.

#include "telvano/core/files/receive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/env_guard.hpp"

namespace {

using namespace telvano;
using namespace telvano::core;
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Receive : public ::testing::Test {
protected:
    test::TempDir tmp_;
    // Built from tmp_, so it must be declared after it. The folder is not created here: tests that
    // do not create it rely on open_incoming to do so.
    fs::path dir_ = tmp_.path() / "in";
};

TEST_F(Receive, AnEmptyFileGetsItsFinalName) {
    auto f = files::open_incoming(dir_, "vazio.txt", 0);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->temp_path(), dir_ / "vazio.txt.part");
    // With size 0 no chunk is ever written, so finishing right after opening must work with the
    // digest of empty input. The file object is moved in and must not be used afterwards.
    const auto done = files::finish_incoming(std::move(*f), files::sha256({}));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, dir_ / "vazio.txt");
    EXPECT_TRUE(fs::is_regular_file(dir_ / "vazio.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "vazio.txt.part"));
}

TEST_F(Receive, TheChecksAtTheEnd) {
    {
        // More than announced: refused whole, nothing of it written.
        auto f = files::open_incoming(dir_, "a.bin", 4);
        ASSERT_TRUE(f);
        ASSERT_TRUE(files::write_chunk(*f, bytes_of("ab")));
        // 2 bytes received plus 3 makes 5, over the announced 4. The chunk is not trimmed to the 2
        // bytes that would still fit, so the count and the file both stay at "ab".
        const Status st = files::write_chunk(*f, bytes_of("cde"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "o remetente mandou mais bytes do que anunciou");
        EXPECT_EQ(f->received(), 2u);
        EXPECT_EQ(read_file(f->temp_path()), "ab");
        // A refused chunk leaves the temporary file in place; removing it takes this separate
        // call.
        files::discard_incoming(std::move(*f));
        EXPECT_FALSE(fs::exists(dir_ / "a.bin.part"));
    }
    {
        // Short: refused, the temporary file stays.
        auto f = files::open_incoming(dir_, "curto.bin", 20);
        ASSERT_TRUE(f);
        ASSERT_TRUE(files::write_chunk(*f, bytes_of("0123456789")));
        // The digest is right for the 10 bytes sent, so the length check alone has to refuse the
        // file.
        const auto done = files::finish_incoming(std::move(*f), files::sha256(bytes_of("0123456789")));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "recebido 10 de 20 bytes");
        EXPECT_TRUE(fs::exists(dir_ / "curto.bin.part"));
        EXPECT_FALSE(fs::exists(dir_ / "curto.bin"));
    }
    {
        // A wrong digest: nothing is left.
        auto f = files::open_incoming(dir_, "ruim.bin", 3);
        ASSERT_TRUE(f);
        ASSERT_TRUE(files::write_chunk(*f, bytes_of("abc")));
        auto digest = files::sha256(bytes_of("abc"));
        // The length is right and a single bit of the last digest byte differs, so a comparison
        // that skipped the end would let this through.
        digest[31] ^= 1;
        const auto done = files::finish_incoming(std::move(*f), digest);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "o arquivo chegou corrompido (hash não confere)");
        EXPECT_FALSE(fs::exists(dir_ / "ruim.bin.part"));
        EXPECT_FALSE(fs::exists(dir_ / "ruim.bin"));
    }
}

TEST_F(Receive, NamesAreNeverReplacedOrShared) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.txt") << "antigo";
    // A free final name beside a leftover ".part" that no transfer holds: the leftover is reused.
    std::ofstream(dir_ / "r.pdf.part") << "restos de ontem";
    // Sets the mode explicitly, because under a loose umask the stream could create a file that
    // others may write to, and such a leftover is not reused.
    fs::permissions(dir_ / "r.pdf.part", fs::perms::owner_read | fs::perms::owner_write);
    auto leftover = files::open_incoming(dir_, "r.pdf", 1);
    ASSERT_TRUE(leftover);
    EXPECT_EQ(leftover->final_path(), dir_ / "r.pdf");
    // The old content is already gone at opening, before any chunk arrives; otherwise its tail
    // could survive behind a shorter file.
    EXPECT_EQ(fs::file_size(dir_ / "r.pdf.part"), 0u);

    // a.txt is taken; while a (2).txt.part is held by a live transfer, the next takes a (3).txt.
    auto second = files::open_incoming(dir_, "a.txt", 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->temp_path(), dir_ / "a (2).txt.part");
    auto third = files::open_incoming(dir_, "a.txt", 1);
    ASSERT_TRUE(third);
    // The final name "a (2).txt" is still free here. Its held ".part" is enough to rule the number
    // out.
    EXPECT_EQ(third->temp_path(), dir_ / "a (3).txt.part");

    // A final name taken meanwhile: the file gets the next free one, the other stays intact.
    ASSERT_TRUE(files::write_chunk(*second, bytes_of("2")));
    std::ofstream(dir_ / "a (2).txt") << "chegou antes";
    const auto done = files::finish_incoming(std::move(*second), files::sha256(bytes_of("2")));
    ASSERT_TRUE(done) << done.error().message();
    // Number 2 has just been taken as a final name and number 3 is still held through the ".part"
    // of the third transfer, so 4 is the first one free.
    EXPECT_EQ(*done, dir_ / "a (4).txt");
    EXPECT_EQ(read_file(dir_ / "a (2).txt"), "chegou antes");
    EXPECT_EQ(read_file(dir_ / "a.txt"), "antigo");
}

TEST_F(Receive, APlantedLinkIsNeverFollowed) {
    fs::create_directories(dir_);
    const fs::path victim = tmp_.path() / "alvo";
    std::ofstream(victim) << "precioso";
    fs::create_symlink(victim, dir_ / "x.txt.part");
    // A plain open of a FIFO for writing waits until a reader appears, so a ".part" of this kind
    // could hang the transfer instead of failing.
    ASSERT_EQ(::mkfifo((dir_ / "y.txt.part").c_str(), 0600), 0);
    auto f = files::open_incoming(dir_, "x.txt", 1);
    ASSERT_TRUE(f) << f.error().message();
    // An unusable ".part" does not fail the transfer; it moves on to the next number.
    EXPECT_EQ(f->temp_path(), dir_ / "x (2).txt.part");
    auto g = files::open_incoming(dir_, "y.txt", 1);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->temp_path(), dir_ / "y (2).txt.part");
    EXPECT_EQ(read_file(victim), "precioso");
}

TEST_F(Receive, AHardLinkedLeftoverIsNeverTruncated) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "g.txt") << "GGG";
    // Both names share one inode, and it is a regular file of our own, so checks of type and owner
    // would accept it. Emptying the ".part" would empty g.txt too.
    fs::create_hard_link(dir_ / "g.txt", dir_ / "hl.txt.part");
    auto f = files::open_incoming(dir_, "hl.txt", 4);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->temp_path(), dir_ / "hl (2).txt.part");
    ASSERT_TRUE(files::write_chunk(*f, bytes_of("novo")));
    const auto done = files::finish_incoming(std::move(*f), files::sha256(bytes_of("novo")));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, dir_ / "hl (2).txt");
    EXPECT_EQ(read_file(dir_ / "hl (2).txt"), "novo");
    EXPECT_EQ(read_file(dir_ / "g.txt"), "GGG");
    EXPECT_EQ(read_file(dir_ / "hl.txt.part"), "GGG");
}

// The process's umask for one scope.
class UmaskGuard {
public:
    // The umask belongs to the whole process, and reading it means setting it, so the old value is
    // kept from the same call. Copying is disabled so that it is restored once.
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Uses lstat, so a link would be described itself rather than its target. On failure the test is
// marked failed and a zeroed struct is returned.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// A leftover ".part" is only ours to reuse when no one else may write to it: a planted one
// would let its owner rewrite the delivered file. Each row plants "f.txt.part" in a folder of
// its own that anyone may write to (sticky, as /tmp).
struct Planted {
    // Also names the row's folder, so it must be unique among rows that share a root.
    const char* name;
    mode_t mode;
    bool foreign;  // owned by another account
    bool reused;
};

// Plants the leftover, runs a whole transfer over it, then checks the delivered file and, where it
// was not reused, that the leftover is unchanged. A failed ASSERT leaves just this function, so
// the caller's loop still goes on to the next row.
void check_planted(const fs::path& root, const Planted& row) {
    SCOPED_TRACE(row.name);
    const fs::path dir = root / row.name;
    fs::create_directories(dir);
    // A separate chmod is needed because the umask limits the mode of a folder when it is created.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const fs::path planted = dir / "f.txt.part";
    {
        const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "plantado", 8), 8);
        if (row.foreign) {
            ASSERT_EQ(::fchown(fd, 65534, 65534), 0) << "só o root dá um arquivo a outra conta";
        }
        // Set on the open descriptor because the umask would strip bits at creation: 0666 under
        // 022 would become 0644 and the row would test something else.
        ASSERT_EQ(::fchmod(fd, row.mode), 0);
        ::close(fd);
    }
    // Fixes the mode expected below: 0666 without 022 is 0644.
    const UmaskGuard mask(022);
    auto f = files::open_incoming(dir, "f.txt", 4);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->temp_path(), row.reused ? planted : dir / "f (2).txt.part");
    ASSERT_TRUE(files::write_chunk(*f, bytes_of("novo")));
    const auto done = files::finish_incoming(std::move(*f), files::sha256(bytes_of("novo")));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, row.reused ? dir / "f.txt" : dir / "f (2).txt");
    const struct stat delivered = stat_of(*done);
    EXPECT_EQ(delivered.st_uid, ::geteuid());
    // Holds for a reused 0600 leftover as well, so the delivered mode does not come from the file
    // that was found.
    EXPECT_EQ(delivered.st_mode & 07777, 0644u);
    // A leftover that was passed over must keep its owner, its mode and its content.
    if (!row.reused) {
        const struct stat left = stat_of(planted);
        EXPECT_EQ(left.st_uid, row.foreign ? 65534u : ::geteuid());
        EXPECT_EQ(left.st_mode & 07777, row.mode);
        EXPECT_EQ(read_file(planted), "plantado");
    }
}

TEST_F(Receive, ALeftoverOfOursIsReusedOnlyWhenNoOneElseCanWriteIt) {
    // 0620 and 0602 each open a single write bit, for the group and for others, and either one is
    // enough to refuse the file. Being readable by others, as with 0644, is no obstacle.
    const Planted rows[] = {
        {"0644", 0644, false, true},  {"0600", 0600, false, true},  {"0666", 0666, false, false},
        {"0620", 0620, false, false}, {"0602", 0602, false, false},
    };
    for (const Planted& row : rows) check_planted(tmp_.path(), row);
}

TEST_F(Receive, AnotherAccountsLeftoverIsNeverReused) {
    // Without root this test fails rather than being skipped, since the rows need fchown to
    // another account.
    ASSERT_EQ(::geteuid(), 0u) << "só o root dá um arquivo a outra conta";
    // Even 0600 is refused, because its owner can still write to it. Root could open all three, so
    // a successful open says nothing about whether a file may be reused.
    const Planted rows[] = {
        {"0666", 0666, true, false},
        {"0644", 0644, true, false},
        {"0600", 0600, true, false},
    };
    for (const Planted& row : rows) check_planted(tmp_.path(), row);
}

// While it arrives only we can read the file; it ends with the mode of any new file of ours.
TEST_F(Receive, APartIsOursAloneAndTheFileGetsTheModeOfANewFile) {
    // The expected final modes are 0666, 0640 and 0600. The name is the same in each round, so
    // later rounds are saved under a numbered name; the checks therefore follow the returned path.
    for (const mode_t mask : {0000, 0027, 0077}) {
        SCOPED_TRACE(mask);
        const UmaskGuard guard(mask);
        auto f = files::open_incoming(dir_, "m.txt", 1);
        ASSERT_TRUE(f) << f.error().message();
        // With mask 0000 nothing is stripped by the umask, so 0600 has to be requested by the code
        // itself.
        EXPECT_EQ(stat_of(f->temp_path()).st_mode & 07777, 0600u);
        ASSERT_TRUE(files::write_chunk(*f, bytes_of("m")));
        const auto done = files::finish_incoming(std::move(*f), files::sha256(bytes_of("m")));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(stat_of(*done).st_mode & 07777, 0666u & ~mask);
    }
}

TEST_F(Receive, ALongNameStillHasRoomForItsPart) {
    // The name fills the 255 bytes Linux file systems commonly allow, so adding ".part" would make
    // 260 and the open would fail.
    const std::string name = std::string(253, 'n') + ".z";  // 255 bytes
    auto f = files::open_incoming(dir_, name, 0);
    ASSERT_TRUE(f) << f.error().message();
    const std::string final_name = f->final_path().filename().string();
    // 250 bytes plus the 5 of ".part" is exactly 255. The cut has to come out of the stem, since
    // the extension must survive.
    EXPECT_LE(final_name.size(), 250u);
    EXPECT_TRUE(final_name.ends_with(".z"));
    EXPECT_TRUE(files::finish_incoming(std::move(*f), files::sha256({})));
}

// The task as the handler runs it: its queue, its acknowledgements, its line.
struct Task {
    // Each queue has one end in the job and the other in this struct, so the test plays both the
    // session that feeds events and the connection that reads replies.
    explicit Task(const fs::path& dir, std::string name, std::uint64_t size) {
        auto [etx, erx] = make_queue<IncomingEvent>(8);
        auto [otx, orx] = make_queue<SessionMessage>(64);
        events.emplace(std::move(etx));
        replies.emplace(std::move(orx));
        std::uint64_t serial = 0;
        {
            // The inner scope releases the list before the thread starts. The name is also used
            // here before it is moved into the job.
            auto locked = lock_list(*list);
            serial = files::add_status_line(locked.list, 3, name, TransferDirection::Receiving, size);
        }
        files::ReceiveJob job{3,
                              std::move(name),
                              size,
                              dir,
                              std::move(erx),
                              std::move(otx),
                              files::StatusLine(list, 3, serial)};
        // The lambda is mutable so that the job can be moved out of it: the queue ends it holds
        // then belong to the running task.
        thread = std::thread([job = std::move(job)]() mutable { files::receive(std::move(job)); });
    }
    ~Task() {
        // Dropping the sender must come before the join. A task still waiting for events would
        // otherwise keep the join blocked forever, for example after a failed ASSERT.
        events.reset();
        if (thread.joinable()) thread.join();
    }
    // Closes the queue and waits. Events already queued are still handled, so replies, line and
    // files can be checked afterwards without racing the task.
    void finish() {
        events.reset();
        thread.join();
    }
    // Returns a copy made under the lock, so the caller holds no reference into the shared list.
    TransferStatus line() {
        auto locked = lock_list(*list);
        return locked.list.lines.at(0);
    }

    SharedTransferList list = make_transfer_list();
    std::optional<Sender<IncomingEvent>> events;
    std::optional<Receiver<SessionMessage>> replies;
    std::thread thread;
};

TEST_F(Receive, TheTaskAcknowledgesEachChunkAndEndsDone) {
    // The name is taken: the line ends with the one the file was saved under.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ok.txt") << "antes";
    Task t(dir_, "ok.txt", 6);
    ASSERT_TRUE(t.events->send_blocking(incoming::Chunk{bytes_of("abc")}));
    ASSERT_TRUE(t.events->send_blocking(incoming::Chunk{bytes_of("def")}));
    ASSERT_TRUE(t.events->send_blocking(incoming::End{files::sha256(bytes_of("abcdef"))}));
    t.finish();
    // The second number is the running total, not the size of the chunk: 3, then 6.
    EXPECT_EQ(t.replies->try_recv(), SessionMessage(msg::FileAck{3, 3}));
    EXPECT_EQ(t.replies->try_recv(), SessionMessage(msg::FileAck{3, 6}));
    EXPECT_EQ(t.line().outcome, TransferOutcome(outcome::Done{}));
    // The line keeps the announced name; the number added on saving shows in the path alone.
    EXPECT_EQ(t.line().name, "ok.txt");
    EXPECT_EQ(t.line().path, (dir_ / "ok (2).txt").string());
    EXPECT_EQ(read_file(dir_ / "ok (2).txt"), "abcdef");
}

// The last chunk was acknowledged before the end was checked: a refusal there must reach the
// sender, or it counts the file as sent.
TEST_F(Receive, TheTaskTellsTheSenderOfAFileItRefusesAtTheEnd) {
    // The first case has a matching digest but 3 of 10 bytes, the second the full length but the
    // digest of "abd", so each reaches a different check.
    const struct {
        const char* name;
        std::uint64_t size;
        files::Digest digest;
        const char* reason;
    } cases[] = {
        {"curto.txt", 10, files::sha256(bytes_of("abc")), "recebido 3 de 10 bytes"},
        {"trocado.txt", 3, files::sha256(bytes_of("abd")), "o arquivo chegou corrompido (hash não confere)"},
    };
    for (const auto& c : cases) {
        Task t(dir_, c.name, c.size);
        ASSERT_TRUE(t.events->send_blocking(incoming::Chunk{bytes_of("abc")}));
        ASSERT_TRUE(t.events->send_blocking(incoming::End{c.digest}));
        t.finish();
        EXPECT_EQ(t.replies->try_recv(), SessionMessage(msg::FileAck{3, 3})) << c.name;
        // The same reason text goes to the sender and into the local line, and nothing may follow
        // it in the queue.
        EXPECT_EQ(t.replies->try_recv(), SessionMessage(msg::FileCancel{3, c.reason})) << c.name;
        EXPECT_EQ(t.replies->try_recv(), std::nullopt) << c.name;
        EXPECT_EQ(t.line().outcome, TransferOutcome(outcome::Failed{c.reason})) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / c.name)) << c.name;
    }
}

TEST_F(Receive, TheTaskThatLosesItsQueueOrIsCancelledLeavesNothing) {
    {
        Task t(dir_, "sumiu.txt", 10);
        ASSERT_TRUE(t.events->send_blocking(incoming::Chunk{bytes_of("abc")}));
        // The queue closes without an End event after 3 of 10 bytes. That counts as cancelled, not
        // failed, and what was written must go.
        t.finish();  // the session ended
        EXPECT_EQ(t.line().outcome, TransferOutcome(outcome::Cancelled{}));
    }
    {
        Task t(dir_, "cancelado.txt", 10);
        // The reason given in the event does not appear in the outcome, which is a plain
        // Cancelled.
        ASSERT_TRUE(t.events->send_blocking(incoming::Cancel{"pedaço acima do limite"}));
        t.finish();
        EXPECT_EQ(t.line().outcome, TransferOutcome(outcome::Cancelled{}));
    }
    {
        Task t(dir_, "demais.txt", 2);
        // 3 bytes against an announced 2: the first reply is already the cancel, so the refused
        // chunk was not acknowledged.
        ASSERT_TRUE(t.events->send_blocking(incoming::Chunk{bytes_of("abc")}));
        t.finish();
        EXPECT_EQ(t.replies->try_recv(),
                  SessionMessage(msg::FileCancel{3, "o remetente mandou mais bytes do que anunciou"}));
        EXPECT_EQ(t.line().outcome,
                  TransferOutcome(outcome::Failed{"o remetente mandou mais bytes do que anunciou"}));
    }
    // Covers all three tasks at once: neither a final file nor a ".part" may remain, and the
    // folder itself stays.
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
