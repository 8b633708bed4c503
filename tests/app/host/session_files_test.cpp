// The session loop hands the technician's file messages to the session's transfers, which
// write the host's transfer list and answer through the file reply queue.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/host/memory_technician.hpp"
#include "host/session.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/files/file_hash.hpp"
#include "telvano/core/wire/wire.hpp"

namespace {

using namespace telvano;
using namespace telvano::core;

using test::kHostToTech;
using test::kTechToHost;

// The host's loop and the technician's script are two coroutines on one io_context. Each reply is
// awaited before the next request that has one, so the replies can be told apart by their order
// alone.
TEST(SessionFiles, APutAndAListingGoThroughTheSession) {
    test::LogCapture logs;
    test::TempDir tmp;
    // Gives the listing an entry that does not depend on how far the upload has come.
    std::ofstream(tmp.path() / "lista.txt") << "x";
    app::host::SessionConfig cfg;
    // With neither a screen nor an injector no screen messages are sent, so the technician reads
    // just SessionInfo, the acknowledgement and the listing.
    cfg.capture_factory = []() -> Result<std::unique_ptr<screen::CaptureBackend>> {
        return fail(CoreError::capture("sem tela"));
    };
    cfg.input_factory = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(CoreError::input("sem injetor"));
    };
    cfg.call = app::call::new_state_without_devices(true);
    cfg.transfer_list = make_transfer_list();
    std::atomic<bool> control{true}, in_session{false};
    std::mutex mu;
    std::optional<Sender<SessionMessage>> sender;
    app::host::SessionFlags flags{control, in_session, mu, sender};

    auto [host_end, tech_end] = memory_transport_pair(64);
    test::MemoryTechnician tech{std::move(tech_end)};
    std::optional<SessionMessage> ack, listing;
    asio::io_context io;
    // The host opens with the key the technician seals with and seals with the one the technician
    // opens with, the mirror image of MemoryTechnician.
    auto loop = asio::co_spawn(io,
                               app::host::run_session(host_end, SessionCipher(kTechToHost),
                                                      SessionCipher(kHostToTech), false, cfg, flags, nullptr),
                               asio::use_future);
    auto script = [&]() -> asio::awaitable<void> {
        (void)co_await tech.recv();  // SessionInfo
        const std::string dir = tmp.path().string();
        // Named first: g++ 12 mishandles aggregate temporaries inside a co_await expression.
        SessionMessage start = msg::FileStart{1, "novo.txt", 3, dir};
        (void)co_await tech.send(std::move(start));
        SessionMessage chunk = msg::FileChunk{1, Bytes{'a', 'b', 'c'}};
        (void)co_await tech.send(std::move(chunk));
        // FileStart gets no answer of its own: the first reply comes after the chunk and counts
        // its 3 bytes.
        if (auto m = co_await tech.recv()) ack = std::move(*m);
        // The digest is taken over the same three bytes as the chunk, so that the transfer can end
        // as Done.
        SessionMessage end = msg::FileEnd{1, files::sha256(Bytes{'a', 'b', 'c'})};
        (void)co_await tech.send(std::move(end));
        SessionMessage request = msg::DirRequest{2, dir};
        (void)co_await tech.send(std::move(request));
        if (auto m = co_await tech.recv()) listing = std::move(*m);
        SessionMessage bye = msg::Bye{};
        (void)co_await tech.send(std::move(bye));
    };
    auto done = asio::co_spawn(io, script(), asio::use_future);
    io.run();
    // get() rethrows here whatever the coroutine threw, which would otherwise go unnoticed.
    loop.get();
    done.get();

    // The file is named on the blocking pool, after the session's end here.
    EXPECT_TRUE(logs.wait_for("telvano_core::files",
                              "info arquivo recebido id=1 arquivo=" + (tmp.path() / "novo.txt").string()));
    EXPECT_EQ(ack, SessionMessage(msg::FileAck{1, 3}));
    // Asserted and not merely expected, because the lines below read the reply out of the variant.
    ASSERT_TRUE(listing && std::holds_alternative<msg::DirReply>(*listing));
    const auto& reply = std::get<msg::DirReply>(*listing);
    EXPECT_EQ(reply.req, 2u);
    ASSERT_TRUE(reply.listing);
    EXPECT_FALSE(reply.listing->entries.empty());
    // The line lives in the host's list, which outlives the session.
    auto locked = lock_list(*cfg.transfer_list);
    // The upload makes one line and the directory listing none.
    ASSERT_EQ(locked.list.lines.size(), 1u);
    EXPECT_EQ(locked.list.lines[0].name, "novo.txt");
    EXPECT_EQ(locked.list.lines[0].size, 3u);
    EXPECT_EQ(locked.list.lines[0].direction, TransferDirection::Receiving);
    EXPECT_EQ(locked.list.lines[0].outcome, TransferOutcome(outcome::Done{}));
}

}  // namespace
