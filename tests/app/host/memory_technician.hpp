#pragma once
// The technician's end of a session run in memory: messages sealed and opened with the test
// keys, on one end of a memory transport pair whose other end runs the host's session loop.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <utility>
#include <variant>

#include "telvano/core/crypto/records.hpp"
#include "telvano/core/wire/transport.hpp"
#include "telvano/core/wire/wire.hpp"

namespace telvano::test {

inline constexpr std::array<std::uint8_t, 32> kHostToTech{1, 2, 3};
inline constexpr std::array<std::uint8_t, 32> kTechToHost{4, 5, 6};

struct MemoryTechnician {
    core::MemoryTransport t;
    core::SessionCipher sending{kTechToHost};
    core::SessionCipher receiving{kHostToTech};

    asio::awaitable<core::Status> send(core::SessionMessage m) {
        core::Result<core::Bytes> plain = core::wire::encode_message(m);
        core::Result<core::Bytes> record = core::session::seal(sending, core::ByteView(*plain));
        co_return co_await t.send(std::move(*record));
    }
    asio::awaitable<core::Status> send_raw(core::Bytes record) {
        co_return co_await t.send(std::move(record));
    }
    asio::awaitable<core::Result<core::SessionMessage>> recv() {
        core::Result<core::Bytes> record = co_await t.recv();
        if (!record) co_return core::fail(std::move(record.error()));
        core::Result<core::Bytes> plain = core::session::open(receiving, core::ByteView(*record));
        if (!plain) co_return core::fail(std::move(plain.error()));
        co_return core::wire::decode_message(core::ByteView(*plain));
    }
    // The next message that is not part of the screen stream.
    asio::awaitable<core::Result<core::SessionMessage>> recv_non_screen() {
        for (;;) {
            core::Result<core::SessionMessage> m = co_await recv();
            if (!m || (!std::holds_alternative<core::ScreenInfo>(*m) &&
                       !std::holds_alternative<core::msg::TileBatch>(*m) &&
                       !std::holds_alternative<core::msg::FrameEnd>(*m)))
                co_return m;
        }
    }
};

}  // namespace telvano::test
