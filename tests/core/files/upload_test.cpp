// Sending a file: what reaches the reply queue, the 512 KiB window, and when an upload is Done.

#include "telvano/core/files/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/env_guard.hpp"
#include "telvano/core/files/file_hash.hpp"

namespace {

using namespace telvano;
using namespace telvano::core;
namespace fs = std::filesystem;

// Byte i is i * 31 + 7 cut to eight bits: 7, 38, 69 and so on, with byte 8 at 255 and byte 9
// wrapping to 30. As 31 is odd, 256 bytes in a row hold each value once, so a lost or shifted byte
// shows in the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

// One upload on a thread of its own, with its queues held by the test.
struct Upload {
    // The thread starts last, once the queues, the status line and the job exist. The default room
    // of 64 replies is more than the largest file here needs: 1 MiB is 16 chunks, plus the start
    // and end messages, so a full reply queue never holds an upload back.
    Upload(const fs::path& path, std::size_t reply_room = 64) {
        auto [atx, arx] = make_queue<std::uint64_t>(16);
        auto [otx, orx] = make_queue<SessionMessage>(reply_room);
        acks.emplace(std::move(atx));
        replies.emplace(std::move(orx));
        std::uint64_t serial = 0;
        {
            // The line comes before the job because the job's StatusLine needs the serial returned
            // here. The block ends the lock before the thread starts.
            auto locked = lock_list(*list);
            serial = files::add_status_line(locked.list, 9, "x", TransferDirection::Sending, 0);
        }
        files::UploadJob job{9,
                             path.string(),
                             "x",
                             std::nullopt,
                             std::move(arx),
                             cancel,
                             std::move(otx),
                             files::StatusLine(list, 9, serial)};
        // The lambda must be mutable: in a const one the captured job could not be moved from.
        thread = std::thread([job = std::move(job)]() mutable { files::upload(std::move(job)); });
    }
    ~Upload() {
        // Both queue ends go before the join. When a failed ASSERT leaves a test early, the upload
        // may still be waiting on one of them, and the join would wait with it.
        acks.reset();
        replies.reset();
        if (thread.joinable()) thread.join();
    }
    // Blocks until a message comes. Once the queue is closed and drained it gives Bye, which the
    // tests read as the end of the replies.
    SessionMessage next() { return replies->recv_blocking().value_or(msg::Bye{}); }
    // Returns a copy taken under the lock. The tests call it after join(), when the upload can no
    // longer change the line.
    TransferStatus line() {
        auto locked = lock_list(*list);
        return locked.list.lines.at(0);
    }
    void join() { thread.join(); }
    // What transfer::cancel_upload does: the flag, then the end of the acknowledgements,
    // while the test's sender is still alive.
    void cancel_from_handler() {
        // The flag goes first, so an upload woken by the closed queue already finds it set.
        cancel->store(true);
        acks->close();
    }

    SharedTransferList list = make_transfer_list();
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<Sender<std::uint64_t>> acks;
    std::optional<Receiver<SessionMessage>> replies;
    std::thread thread;
};

class UploadTest : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path p = tmp_.path() / name;
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before an upload opens the path.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    test::TempDir tmp_;
};

TEST_F(UploadTest, SmallFilesChunkByChunk) {
    // No chunk at all, one exactly full chunk, and one byte more, which needs a second chunk.
    for (const std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}}) {
        const std::string bytes = pattern(size);
        Upload u(file("f" + std::to_string(size), bytes));
        EXPECT_EQ(u.next(), SessionMessage(msg::FileStart{9, "x", size, std::nullopt})) << size;
        std::string got;
        std::uint64_t sent = 0;
        for (;;) {
            SessionMessage m = u.next();
            if (auto* c = std::get_if<msg::FileChunk>(&m)) {
                EXPECT_LE(c->data.size(), 65'536u);
                got.append(c->data.begin(), c->data.end());
                sent += c->data.size();
                // Acknowledgements carry the running total, not the size of the last chunk: for
                // 65,537 bytes, 65,536 and then 65,537.
                u.acks->send_blocking(sent);
                continue;
            }
            // For the empty file this is reached straight after FileStart, and the digest is that
            // of zero bytes.
            ASSERT_TRUE(std::holds_alternative<msg::FileEnd>(m)) << size;
            EXPECT_EQ(
                std::get<msg::FileEnd>(m).sha256,
                files::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
            break;
        }
        u.join();
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(u.line().outcome, TransferOutcome(outcome::Done{})) << size;
        EXPECT_EQ(u.line().size, size);
    }
}

TEST_F(UploadTest, EightChunksInFlightThenTheNinthAfterAnAck) {
    Upload u(file("mega", pattern(1'048'576)));
    ASSERT_TRUE(std::holds_alternative<msg::FileStart>(u.next()));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(std::holds_alternative<msg::FileChunk>(u.next())) << i;
    // The window is full: nothing more until an acknowledgement comes.
    EXPECT_EQ(u.replies->size(), 0u);
    // Eight chunks of 65,536 are 524,288 bytes, the whole window. Acknowledging the first one
    // makes room for exactly one more.
    u.acks->send_blocking(65'536);
    ASSERT_TRUE(std::holds_alternative<msg::FileChunk>(u.next()));
    // An acknowledgement that goes backwards changes nothing.
    u.acks->send_blocking(1);
    // The session ends while the upload waits: Cancelled, never Done.
    u.acks.reset();
    u.join();
    EXPECT_EQ(u.line().outcome, TransferOutcome(outcome::Cancelled{}));
}

TEST_F(UploadTest, DoneOnlyWhenEveryByteWasAcknowledged) {
    // 100,000 bytes are 65,536 + 34,464. Both chunks fit in the window, so FileEnd arrives before
    // anything is acknowledged.
    Upload u(file("quase", pattern(100'000)));
    ASSERT_TRUE(std::holds_alternative<msg::FileStart>(u.next()));
    ASSERT_TRUE(std::holds_alternative<msg::FileChunk>(u.next()));
    ASSERT_TRUE(std::holds_alternative<msg::FileChunk>(u.next()));
    ASSERT_TRUE(std::holds_alternative<msg::FileEnd>(u.next()));
    u.acks->send_blocking(65'536);
    u.acks.reset();  // the acknowledgements end short of the last chunk
    u.join();
    EXPECT_EQ(u.line().outcome, TransferOutcome(outcome::Cancelled{}));
}

TEST_F(UploadTest, TheCancelFlagStopsBetweenChunks) {
    Upload u(file("longo", pattern(1'048'576)));
    ASSERT_TRUE(std::holds_alternative<msg::FileStart>(u.next()));
    // No acknowledgement has been sent yet, so at most 8 of the 16 chunks are out and the upload
    // cannot have finished before the flag is set.
    u.cancel->store(true);
    // The flag alone, with the acknowledgements still coming: the upload stops at its next
    // pass, whether or not it was waiting in its window meanwhile.
    std::uint64_t sent = 0;
    SessionMessage m = u.next();
    // How many chunks come before the cancel depends on timing, so the loop takes whatever
    // arrives. An upload that missed the flag would leave the loop with FileEnd and fail the
    // comparison below.
    while (auto* c = std::get_if<msg::FileChunk>(&m)) {
        sent += c->data.size();
        u.acks->send_blocking(sent);
        m = u.next();
    }
    EXPECT_EQ(m, SessionMessage(msg::FileCancel{9, "cancelado"}));
    u.join();
    EXPECT_EQ(u.line().outcome, TransferOutcome(outcome::Cancelled{}));
}

TEST_F(UploadTest, ACancelEndsAnUploadThatWaitsForAcknowledgements) {
    const struct {
        std::size_t size;
        int chunks;  // all sent before it waits
        bool file_end;
    } cases[] = {
        {1'048'576, 8, false},  // its window full
        {100'000, 2, true},     // for the last acknowledgement after FileEnd
    };
    // In the second case FileEnd has already gone out, and a FileCancel must still follow it,
    // since the upload is not Done until the last byte is acknowledged.
    for (const auto& c : cases) {
        Upload u(file("espera" + std::to_string(c.size), pattern(c.size)));
        ASSERT_TRUE(std::holds_alternative<msg::FileStart>(u.next()));
        for (int i = 0; i < c.chunks; ++i) ASSERT_TRUE(std::holds_alternative<msg::FileChunk>(u.next())) << i;
        if (c.file_end) {
            ASSERT_TRUE(std::holds_alternative<msg::FileEnd>(u.next()));
        }
        u.cancel_from_handler();
        // The upload ends on its own: the reply queue closes after the FileCancel.
        EXPECT_EQ(u.next(), SessionMessage(msg::FileCancel{9, "cancelado"})) << c.size;
        EXPECT_EQ(u.next(), SessionMessage(msg::Bye{})) << c.size;
        u.join();
        EXPECT_EQ(u.line().outcome, TransferOutcome(outcome::Cancelled{})) << c.size;
    }
}

// Each refusal is the first message, with no FileStart before it, and the same text goes to the
// peer and into the line's Failed outcome. The FIFO has no writer, so a plain blocking open would
// hang the upload and the join; /dev/zero would never reach an end.
TEST_F(UploadTest, OnlyRegularFilesAreRead) {
    const fs::path fifo = tmp_.path() / "cano";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path missing = tmp_.path() / "nada";
    const struct {
        fs::path path;
        std::string text;
    } cases[] = {
        {tmp_.path(), "pastas ainda não são enviadas"},
        {fifo, "não é um arquivo comum"},
        {"/dev/zero", "não é um arquivo comum"},
        {missing, missing.string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Upload u(c.path);
        EXPECT_EQ(u.next(), SessionMessage(msg::FileCancel{9, c.text})) << c.path;
        u.join();
        EXPECT_EQ(u.line().outcome, TransferOutcome(outcome::Failed{c.text})) << c.path;
        EXPECT_EQ(u.line().size, 0u);
    }
}

}  // namespace
