#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>

#include "p2p/quic_stream.hpp"

using telvano::core::Bytes;
using telvano::core::quic::detail::SendBuffer;

namespace {

// The stream byte at `offset`, so that what the buffer hands out can be checked anywhere.
std::uint8_t stream_byte(std::uint64_t offset) {
    return static_cast<std::uint8_t>(offset * 131 + (offset >> 9));
}

Bytes stream_bytes(std::uint64_t from, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = stream_byte(from + i);
    return b;
}

// Hands ngtcp2's share of the unsent bytes out as it would, `piece` bytes per packet, checking
// each vector against the stream; returns the new end of what was sent.
std::uint64_t send_all(SendBuffer& tx, std::uint64_t sent, std::size_t piece) {
    for (;;) {
        std::array<ngtcp2_vec, 16> vec;
        std::size_t total = 0;
        const std::size_t n = tx.unsent(vec.data(), vec.size(), total);
        if (n == 0) return sent;
        std::size_t take = std::min(piece, total);
        std::size_t done = 0;
        for (std::size_t i = 0; i < n && done < take; ++i) {
            const std::size_t k = std::min(vec[i].len, take - done);
            for (std::size_t j = 0; j < k; ++j) {
                if (vec[i].base[j] != stream_byte(sent + done + j)) {
                    ADD_FAILURE() << "wrong byte at stream offset " << sent + done + j;
                    return sent;
                }
            }
            done += k;
        }
        tx.mark_sent(done);
        sent += done;
    }
}

}  // namespace

// Frames whose payloads the buffer keeps uncopied, with their copied headers and small copied
// frames between them: what is acknowledged is released, blocks before a kept payload included,
// so the memory held follows the unacknowledged frames and not the frames ever written.
TEST(QuicSendBuffer, AcknowledgedBlocksBeforeKeptPayloadsAreReleased) {
    struct Case {
        const char* name;
        std::size_t in_flight;   // frames written and not yet acknowledged, at most
        std::size_t packet;      // bytes handed to ngtcp2 at a time
        std::size_t ack_piece;   // bytes one acknowledgement covers
        std::size_t copy_every;  // a small copied frame after every n-th kept one (0: none)
    };
    const Case cases[] = {
        {"each frame acknowledged before the next", 0, 1200, SIZE_MAX, 0},
        {"several frames in flight, acknowledged by packet", 4, 1200, 1200, 0},
        {"small copied frames between kept ones", 3, 1452, 3000, 2},
        {"a copied frame after every kept one", 1, 1452, 700, 1},
    };
    constexpr std::size_t kFrames = 400;
    constexpr std::size_t kMaxPayload = 40'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendBuffer tx;
        std::uint64_t written = 0;
        std::uint64_t sent = 0;
        std::uint64_t acked = 0;
        std::deque<std::uint64_t> frame_ends;  // written frames not yet acknowledged
        std::size_t most_held = 0;
        for (std::size_t f = 0; f < kFrames; ++f) {
            // A frame's 4-byte header is copied, its payload kept.
            const Bytes header = stream_bytes(written, 4);
            ASSERT_EQ(tx.append(header.data(), header.size(), SIZE_MAX), header.size());
            written += header.size();
            const std::size_t payload = 16 * 1024 + (f * 7919) % (kMaxPayload - 16 * 1024);
            tx.adopt(stream_bytes(written, payload));
            written += payload;
            if (c.copy_every && f % c.copy_every == 0) {
                const Bytes small = stream_bytes(written, 4 + f % 300);
                ASSERT_EQ(tx.append(small.data(), small.size(), SIZE_MAX), small.size());
                written += small.size();
            }
            frame_ends.push_back(written);
            sent = send_all(tx, sent, c.packet);
            ASSERT_EQ(sent, written);
            // The peer acknowledges what it has of the frames beyond those still in flight.
            while (frame_ends.size() > c.in_flight) {
                const std::uint64_t to = frame_ends.front();
                frame_ends.pop_front();
                while (acked < to) {
                    const std::uint64_t len = std::min<std::uint64_t>(c.ack_piece, to - acked);
                    tx.acked(acked, len);
                    acked += len;
                }
            }
            EXPECT_EQ(tx.buffered(), written - acked);
            most_held = std::max(most_held, tx.held());
        }
        // Each frame in flight holds at most its header's block and its payload.
        EXPECT_LE(most_held, (c.in_flight + 1) * (SendBuffer::kBlock + kMaxPayload) + SendBuffer::kBlock);
        tx.acked(0, written);
        EXPECT_TRUE(tx.all_acked());
        // Only a block still open for appends may stay.
        EXPECT_LE(tx.held(), SendBuffer::kBlock);
        // And the stream goes on from there.
        const Bytes more = stream_bytes(written, 10);
        ASSERT_EQ(tx.append(more.data(), more.size(), SIZE_MAX), more.size());
        EXPECT_EQ(send_all(tx, sent, c.packet), written + more.size());
    }
}
