// The file message handler: admission under the limit, chunk routing, cancellation both ways,
// the destination folder and the jobs' replies.

#include "telvano/core/transfer/transfer.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/async_support.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/text/unicode.hpp"

namespace {

using namespace telvano;
using namespace telvano::core;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "telvano_core::transfer";

// Runs handle_message against a real Transfers, with a temp folder, a captured log and the
// receiving end of the reply queue. The status list is shared with Transfers, so a test can seed
// it before a message and read it afterwards.
class Handler : public ::testing::Test {
protected:
    Handler() {
        auto [tx, rx] = make_queue<SessionMessage>(64);
        replies_.emplace(std::move(rx));
        transfers_ = std::make_shared<Transfers>(tmp_.path() / "padrao", std::move(tx), list_);
    }
    ~Handler() override {
        // Every task holds a sender of the reply queue: its end means they all have ended.
        transfers_.reset();
        // recv_blocking comes back empty once the last sender is gone. This runs in the destructor
        // body, before any member is destroyed, so tasks that are still finishing find the list
        // and the temp folder in place.
        while (replies_->recv_blocking()) {
        }
    }

    // Returns when the handler's coroutine is done. An upload it started may still be running
    // then, which the cancel tests rely on.
    void handle(SessionMessage m) { test::run(ctx_, transfer::handle_message(std::move(m), transfers_)); }

    // Adds n unfinished lines with no job behind them, so they go on counting as running. The ids
    // start at 100; the refused-gets test also sends ids 100 to 103 and still expects four
    // running.
    void fill_running(std::size_t n) {
        auto locked = lock_list(*list_);
        for (std::size_t i = 0; i < n; ++i)
            files::add_status_line(locked.list, 100 + static_cast<std::uint32_t>(i), "x",
                                   TransferDirection::Sending, 1);
    }
    // Returns a copy made under the lock, so a test compares a snapshot while jobs may still be
    // updating the list.
    std::vector<TransferStatus> lines() {
        auto locked = lock_list(*list_);
        return locked.list.lines;
    }
    bool has_incoming(std::uint32_t id) {
        std::lock_guard lk(transfers_->incoming_mu);
        return transfers_->incoming.contains(id);
    }

    // Members are destroyed in reverse order, so the log capture and the temp folder outlast the
    // queue and the Transfers declared below them.
    test::LogCapture logs_;
    test::TempDir tmp_;
    asio::io_context ctx_;
    SharedTransferList list_ = make_transfer_list();
    // Optional because make_queue returns both ends together, so the receiver can be stored only
    // in the constructor body.
    std::optional<Receiver<SessionMessage>> replies_;
    std::shared_ptr<Transfers> transfers_;
};

// The limit of four counts both directions together: three seeded sending lines and one incoming
// file fill it. A refused FileStart is answered with a FileCancel and leaves neither an incoming
// entry nor a status line.
TEST_F(Handler, ThreeRunningAdmitAFourthFourRefuseIt) {
    fill_running(3);
    handle(msg::FileStart{1, "a.txt", 10, std::nullopt});
    EXPECT_TRUE(has_incoming(1));
    EXPECT_EQ(lines().size(), 4u);
    handle(msg::FileStart{2, "b.txt", 10, std::nullopt});
    EXPECT_EQ(replies_->recv_blocking(),
              SessionMessage(msg::FileCancel{2, "transferências demais ao mesmo tempo"}));
    EXPECT_FALSE(has_incoming(2));
    EXPECT_EQ(lines().size(), 4u);
}

// Nothing is seeded here, so each FileStart must be counted by the time the next one is judged.
// Ids 1 to 4 fill the limit and only id 5 is refused.
TEST_F(Handler, ABurstIsCountedAsItIsAdmitted) {
    for (std::uint32_t id = 1; id <= 5; ++id) handle(msg::FileStart{id, "a.txt", 10, std::nullopt});
    EXPECT_EQ(replies_->recv_blocking(),
              SessionMessage(msg::FileCancel{5, "transferências demais ao mesmo tempo"}));
    EXPECT_EQ(lines().size(), 4u);
    for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(has_incoming(id)) << id;
}

TEST_F(Handler, AGetAtTheLimitLeavesAFailedLineAndSendsNothing) {
    fill_running(4);
    // A path without a last component gives the line an empty name.
    const struct { std::string path, name; } cases[] = {{"/dir/a.txt", "a.txt"}, {"/", ""}, {"/dir/..", ""}};
    // Four seeded lines plus one per refused get: 5 lines after id 7, 6 after id 8, 7 after id 9.
    for (std::uint32_t id = 7; const auto& c : cases) {
        handle(msg::FileGet{id, c.path});
        const auto l = lines();
        ASSERT_EQ(l.size(), 5u + (id - 7)) << c.path;
        EXPECT_EQ(l.back().id, id);
        EXPECT_EQ(l.back().name, c.name) << c.path;
        EXPECT_EQ(l.back().direction, TransferDirection::Sending);
        EXPECT_EQ(l.back().size, 0u);
        EXPECT_EQ(l.back().outcome, TransferOutcome(outcome::Failed{"transferências demais ao mesmo tempo"}));
        ++id;
    }
    EXPECT_EQ(replies_->size(), 0u);
}

TEST_F(Handler, RefusedGetsWithFreshIdsKeepTheListWithinItsCapacity) {
    fill_running(4);
    // The 7-byte prefix grows by 2 bytes at a time to 1,025, which leaves a last component of
    // 1,018 bytes, all of it two-byte characters.
    std::string path = "/pasta/";
    while (path.size() < 1'024) path += "é";
    for (std::uint32_t id = 1; id <= 1'000; ++id) handle(msg::FileGet{id, path});
    const auto l = lines();
    // With 1,000 refusals the list stops at its cap. The four running lines must survive while
    // older refused ones make room, and the newest refusal is still the last line.
    ASSERT_EQ(l.size(), kMaxStatusLines);
    EXPECT_EQ(files::running_count(*list_), 4u);
    EXPECT_EQ(l.back().id, 1'000u);
    // One file name at most, cut between characters.
    EXPECT_LE(l.back().name.size(), files::kMaxNameBytes);
    // Cutting between two-byte characters gives up at most one byte, hence a lower bound just one
    // under the limit.
    EXPECT_GE(l.back().name.size(), files::kMaxNameBytes - 1);
    EXPECT_TRUE(unicode::valid_utf8(l.back().name));
}

TEST_F(Handler, PendingJobsHoldBackTheNextRequestUntilOneHasAnswered) {
    // A reply queue that is full from the start: no job can answer until the test takes one.
    auto [tx, rx] = make_queue<SessionMessage>(1);
    Receiver<SessionMessage> replies = std::move(rx);
    SessionMessage filler = msg::Bye{};
    ASSERT_EQ(tx.try_send(std::move(filler)), TrySend::Sent);
    auto t = std::make_shared<Transfers>(tmp_.path(), std::move(tx), list_);
    // Three more requests than may be pending, so the flood has to stall before its end.
    constexpr std::uint32_t kRequests = kMaxPendingJobs + 3;
    asio::io_context ctx;
    // Keeps the context from stopping when poll runs out of handlers, and keeps run from returning
    // while jobs are still out and nothing is queued on it.
    auto guard = asio::make_work_guard(ctx);
    std::atomic<std::uint32_t> handled = 0;
    const auto flood = [&]() -> asio::awaitable<void> {
        for (std::uint32_t req = 1; req <= kRequests; ++req) {
            // Odd ids make a folder and even ids list one, so both kinds of job have to count
            // towards the same limit. The folder name repeats, but the test collects replies by id
            // and ignores their result.
            SessionMessage m =
                req % 2 == 0
                    ? SessionMessage(msg::DirRequest{req, tmp_.path().string()})
                    : SessionMessage(msg::FileOpRequest{req, file_op::MkDir{tmp_.path().string(), "nova"}});
            co_await transfer::handle_message(std::move(m), t);
            ++handled;
        }
    };
    auto done = asio::co_spawn(ctx, flood(), asio::use_future);
    // Runs whatever is ready, without waiting. With no answer able to leave, the flood ends up
    // suspended inside the request after the last one admitted.
    while (ctx.poll() > 0) {
    }
    EXPECT_EQ(handled.load(), kMaxPendingJobs);

    // The context needs its own thread from here on, because recv_blocking holds up the test's
    // thread. The first message taken is the filler, which frees the slot for the first answer.
    std::thread runner([&] { ctx.run(); });
    std::set<std::uint32_t> answered;
    for (std::optional<SessionMessage> m = replies.recv_blocking(); m; m = replies.recv_blocking()) {
        if (const auto* d = std::get_if<msg::DirReply>(&*m)) answered.insert(d->req);
        if (const auto* r = std::get_if<msg::FileOpResult>(&*m)) answered.insert(r->id);
        // t still holds a sender, so the queue never ends by itself and a further recv_blocking
        // would wait forever.
        if (answered.size() == kRequests) break;
    }
    // Waits for the flood and rethrows what it threw. The guard must go before the join, or run
    // would not return.
    done.get();
    guard.reset();
    runner.join();
    EXPECT_EQ(handled.load(), kRequests);
    EXPECT_EQ(answered.size(), kRequests);
}

TEST_F(Handler, ChunksUpToTheLimitAreRoutedLongerOnesCancel) {
    handle(msg::FileStart{1, "a.bin", 200'000, std::nullopt});
    handle(msg::FileChunk{1, Bytes(65'536, 1)});
    EXPECT_EQ(replies_->recv_blocking(), SessionMessage(msg::FileAck{1, 65'536}));
    handle(msg::FileChunk{1, Bytes(65'537, 2)});
    EXPECT_EQ(replies_->recv_blocking(), SessionMessage(msg::FileCancel{1, "pedaço acima do limite"}));
    EXPECT_FALSE(has_incoming(1));
    // This line may be logged after the handler has returned, so it is waited for. The handler's
    // own warning is there already and is read directly.
    EXPECT_TRUE(
        logs_.wait_for("telvano_core::files", "info transferência cancelada: pedaço acima do limite id=1"));
    EXPECT_EQ(logs_.lines(kTarget),
              std::vector<std::string>{"warning pedaço maior que o limite; transferência cancelada id=1"});
    // The incoming entry is gone: a later chunk of that id is dropped with a warning.
    handle(msg::FileChunk{1, Bytes(3, 3)});
    EXPECT_EQ(logs_.lines(kTarget).back(),
              "warning pedaço de arquivo sem transferência aberta; descartado id=1");
    EXPECT_EQ(replies_->size(), 0u);
}

TEST_F(Handler, ACancelReachesBothDirections) {
    const fs::path big = tmp_.path() / "grande.bin";
    // Far larger than the 524,288 bytes an upload sends unacknowledged, and no ack is given, so
    // the upload cannot finish before the cancel.
    std::ofstream(big, std::ios::binary) << std::string(2'000'000, 'g');
    handle(msg::FileGet{4, big.string()});
    // Copied out beforehand because the cancel removes the upload's entry; the shared pointer
    // keeps the flag readable.
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard lk(transfers_->uploads_mu);
        flag = transfers_->uploads.at(4).cancel;
    }
    handle(msg::FileCancel{4, "chega"});
    EXPECT_TRUE(flag->load());
    // A FileCancel does not say which direction it means. The upload is cancelled, and the
    // incoming side, which has no id 4, logs the second line.
    EXPECT_EQ(
        logs_.lines(kTarget),
        (std::vector<std::string>{"info o outro lado cancelou a transferência: chega id=4",
                                  "warning pedaço de arquivo sem transferência aberta; descartado id=4"}));
    std::lock_guard lk(transfers_->uploads_mu);
    EXPECT_FALSE(transfers_->uploads.contains(4));
}

TEST_F(Handler, ACancelEndsAnUploadWaitingInItsWindow) {
    const fs::path big = tmp_.path() / "janela.bin";
    std::ofstream(big, std::ios::binary) << std::string(1'048'576, 'j');
    handle(msg::FileGet{6, big.string()});
    ASSERT_TRUE(std::holds_alternative<msg::FileStart>(replies_->recv_blocking().value()));
    // Eight chunks of 65,536 bytes make 524,288, half of the file. The upload then waits for an
    // ack that never comes.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(std::holds_alternative<msg::FileChunk>(replies_->recv_blocking().value())) << i;
    // A second sender, as a FileAck on its way holds one: the cancel ends the queue all the same.
    std::optional<Sender<std::uint64_t>> held;
    {
        std::lock_guard lk(transfers_->uploads_mu);
        held = transfers_->uploads.at(6).acks;
    }
    handle(msg::FileCancel{6, "pare"});
    EXPECT_EQ(held->try_send(65'536), TrySend::Closed);
    // The next reply is the cancel itself, so no ninth chunk went out. The list is read straight
    // afterwards, so the outcome must be recorded before this reply is sent.
    EXPECT_EQ(replies_->recv_blocking(), SessionMessage(msg::FileCancel{6, "cancelado"}));
    const std::vector<TransferStatus> now = lines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].outcome, TransferOutcome(outcome::Cancelled{}));
    EXPECT_EQ(now[0].transferred, 524'288u);
}

TEST_F(Handler, AFileStartWithoutAUsableFolderUsesTheDefault) {
    const fs::path file = tmp_.path() / "arquivo";
    std::ofstream(file) << "x";
    // A link to a folder is not the folder, with or without a trailing slash.
    const fs::path link = tmp_.path() / "ligada";
    fs::create_directory_symlink(tmp_.path(), link);
    const struct {
        std::optional<std::string> dest;
        std::optional<fs::path> kept;
    } cases[] = {
        {std::nullopt, std::nullopt},        {"", std::nullopt},
        {file.string(), std::nullopt},       {(tmp_.path() / "falta").string(), std::nullopt},
        {link.string(), std::nullopt},       {link.string() + "/", std::nullopt},
        {tmp_.path().string(), tmp_.path()},
    };
    // Only an existing real folder is kept. Absent, empty, plain file, missing path and link all
    // give nullopt, and dest_or_default then falls back to the folder the fixture named.
    for (const auto& c : cases) {
        EXPECT_EQ(transfer::existing_dest_dir(c.dest), c.kept) << c.dest.value_or("(nada)");
        EXPECT_EQ(transfer::dest_or_default(transfer::existing_dest_dir(c.dest), *transfers_),
                  c.kept.value_or(tmp_.path() / "padrao"));
    }
}

TEST_F(Handler, ListingsAndOperationsAnswerWithTheirErrors) {
    const fs::path missing = tmp_.path() / "falta";
    handle(msg::DirRequest{3, missing.string()});
    SessionMessage m = replies_->recv_blocking().value();
    const auto* reply = std::get_if<msg::DirReply>(&m);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->req, 3u);
    EXPECT_FALSE(reply->listing);
    EXPECT_TRUE(reply->error.has_value());

    handle(msg::FileOpRequest{8, file_op::Delete{missing.string(), DeleteMode::Permanent}});
    const std::string text = missing.string() + " não existe";
    EXPECT_EQ(replies_->recv_blocking(), SessionMessage(msg::FileOpResult{8, text}));
    // The warning may be logged after the reply is queued, so it is waited for.
    EXPECT_TRUE(logs_.wait_for(kTarget, "warning operação de arquivo recusada: " + text + " id=8"));

    handle(msg::FileOpRequest{9, file_op::MkDir{tmp_.path().string(), "nova"}});
    EXPECT_EQ(replies_->recv_blocking(), SessionMessage(msg::FileOpResult{9, std::nullopt}));
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "nova"));
}

}  // namespace
