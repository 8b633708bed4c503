#include "p2p/packet_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using telvano::core::Bytes;
using telvano::core::ByteView;
using telvano::core::quic::detail::PacketOrder;

namespace {

constexpr std::uint64_t kWait = 10;

// A packet numbered `pn` arriving at `at`, or (pn < 0) the timer at `at`. A forged one claims
// the number but does not open.
struct Event {
    int pn;
    std::uint64_t at;
    bool forged = false;
};
constexpr int kForged = 100;

struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<int> fed;  // in the order the connection reads them
};

// Each packet carries its number as its one byte, kForged above it when forged; opening it
// gives its number twice, which comes back with it once it was kept.
std::vector<int> feed_all(const std::vector<Event>& events, PacketOrder& order) {
    const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), 9);
    std::vector<int> fed;
    std::array<std::uint8_t, 2> opened{};
    const auto feed = [&](const asio::ip::udp::endpoint& f, ByteView d, ByteView what) {
        EXPECT_EQ(f, from);
        EXPECT_EQ(d.size(), 1u);
        if (!what.empty()) {
            EXPECT_EQ(what.size(), 2u);
            EXPECT_EQ(what[0], d[0]);
            EXPECT_EQ(what[1], d[0]);
        }
        fed.push_back(d[0]);
        return d[0] < kForged;
    };
    for (const Event& e : events) {
        if (e.pn < 0) {
            order.release(e.at, feed);
            continue;
        }
        const std::uint8_t byte = static_cast<std::uint8_t>(e.pn + (e.forged ? kForged : 0));
        order.take(static_cast<std::uint64_t>(e.pn), from, ByteView(&byte, 1), e.at, kWait, feed, [&] {
            opened.fill(byte);
            return e.forged ? ByteView() : ByteView(opened);
        });
    }
    return fed;
}

TEST(PacketOrder, FeedsInPacketNumberOrder) {
    const std::vector<Case> cases = {
        {"in order", {{5, 0}, {6, 0}, {7, 1}}, {5, 6, 7}},
        {"one ahead waits for the one it passed", {{0, 0}, {1, 0}, {3, 1}, {4, 1}, {2, 2}}, {0, 1, 2, 3, 4}},
        {"a lost one: the rest goes on when the wait is over",
         {{0, 0}, {2, 1}, {3, 2}, {-1, 10}, {-1, 11}, {4, 12}},
         {0, 2, 3, 4}},
        {"the one thought lost, when it comes late, still goes",
         {{0, 0}, {2, 1}, {-1, 11}, {1, 12}},
         {0, 2, 1}},
        {"the same packet twice while it waits", {{0, 0}, {2, 1}, {2, 2}, {1, 3}}, {0, 1, 2}},
        {"only the packets whose wait is over go, and those right behind them",
         {{0, 0}, {2, 1}, {3, 1}, {5, 6}, {-1, 11}, {-1, 16}},
         {0, 2, 3, 5}},
        {"a packet below one that waits goes first", {{0, 0}, {3, 1}, {2, 2}, {1, 3}}, {0, 1, 2, 3}},
        // What a forged packet claims is read at once and moves nothing.
        {"a forged packet ahead is read at once, not kept",
         {{0, 0}, {5, 1, true}, {2, 2}, {1, 3}},
         {0, 105, 1, 2}},
        {"a forged packet does not take the number of a real one that comes after it",
         {{0, 0}, {2, 1, true}, {2, 2}, {1, 3}},
         {0, 102, 1, 2}},
        {"a forged packet at the next number does not move the order",
         {{0, 0}, {1, 1, true}, {2, 2}, {1, 3}},
         {0, 101, 1, 2}},
        {"a forged packet does not start the order", {{7, 0, true}, {0, 1}, {2, 2}, {1, 3}}, {107, 0, 1, 2}},
        {"a forged packet's early wait does not release a real one",
         {{0, 0}, {3, 1, true}, {2, 5}, {-1, 11}, {1, 12}},
         {0, 103, 1, 2}},
    };
    for (const Case& c : cases) {
        PacketOrder order;
        EXPECT_EQ(feed_all(c.events, order), c.fed) << c.name;
        EXPECT_TRUE(order.empty()) << c.name;
        EXPECT_EQ(order.deadline(), PacketOrder::kNever) << c.name;
    }
}

TEST(PacketOrder, WaitsUntilTheFirstKeptPacketsDeadline) {
    PacketOrder order;
    std::vector<int> fed = feed_all({{0, 0}, {2, 100}, {4, 105}}, order);
    EXPECT_EQ(fed, (std::vector<int>{0}));
    EXPECT_EQ(order.deadline(), 100 + kWait);
    // Packet 2's wait is over, packet 4's not: 2 goes, 4 waits on for 3.
    fed = feed_all({{-1, 100 + kWait}}, order);
    EXPECT_EQ(fed, (std::vector<int>{2}));
    EXPECT_EQ(order.deadline(), 105 + kWait);
    order.clear();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(order.deadline(), PacketOrder::kNever);
}

TEST(PacketOrder, KeepsABoundedNumber) {
    PacketOrder order;
    std::vector<Event> events = {{0, 0}};
    // Every other number, so that none follows another.
    for (int i = 0; i <= static_cast<int>(PacketOrder::kMaxHeld); ++i) events.push_back({2 + 2 * i, 1});
    const std::vector<int> fed = feed_all(events, order);
    // One more than it keeps: the first in order goes on without packet 1.
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[1], 2);
}

TEST(PacketOrder, ForgedPacketsNeitherEvictNorHoldMemory) {
    PacketOrder order;
    // More forged packets than it keeps, ahead of a real one that waits: none is kept, and the
    // real one waits on for packet 1.
    std::vector<Event> events = {{0, 0}, {2, 1}};
    for (int i = 0; i <= static_cast<int>(PacketOrder::kMaxHeld); ++i)
        events.push_back({3 + i % 90, 1, true});
    std::vector<int> fed = feed_all(events, order);
    EXPECT_EQ(fed.size(), PacketOrder::kMaxHeld + 2);
    EXPECT_FALSE(order.empty());
    EXPECT_EQ(order.buffer_bytes(), PacketOrder::kBufferBytes);
    EXPECT_EQ(feed_all({{1, 2}}, order), (std::vector<int>{1, 2}));
    EXPECT_TRUE(order.empty());
}

TEST(PacketOrder, KeptBuffersAreBoundedAndGoBackOnceNoneHasWaitedForAWait) {
    PacketOrder order;
    const asio::ip::udp::endpoint from;
    std::size_t fed = 0;
    const auto feed = [&](const asio::ip::udp::endpoint&, ByteView, ByteView) { return ++fed, true; };
    const Bytes plain(PacketOrder::kMaxOpened, 3);
    const auto opens = [&] { return ByteView(plain); };
    const Bytes real(PacketOrder::kMaxPacket, 1), large(PacketOrder::kMaxPacket + 1, 2);
    order.take(0, from, real, 0, kWait, feed, opens);
    // A packet larger than the peer may send is never kept.
    order.take(5, from, large, 0, kWait, feed, opens);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(fed, 2u);
    for (std::uint64_t pn = 2; pn < 500; ++pn) order.take(pn, from, real, 0, kWait, feed, opens);
    EXPECT_EQ(order.buffer_bytes(), 498 * PacketOrder::kBufferBytes);
    order.take(1, from, real, 0, kWait, feed, opens);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(fed, 501u);
    // The next gap within a wait finds the buffers still there; once none has waited for a whole
    // wait, they go back.
    order.take(501, from, real, kWait - 1, kWait, feed, opens);
    EXPECT_EQ(order.buffer_bytes(), 498 * PacketOrder::kBufferBytes);
    order.take(500, from, real, kWait - 1, kWait, feed, opens);
    order.take(502, from, real, 2 * kWait - 2, kWait, feed, opens);
    EXPECT_EQ(order.buffer_bytes(), 498 * PacketOrder::kBufferBytes);
    order.take(503, from, real, 2 * kWait - 1, kWait, feed, opens);
    EXPECT_EQ(fed, 505u);
    EXPECT_EQ(order.buffer_bytes(), PacketOrder::kSpareKept * PacketOrder::kBufferBytes);
    order.clear();
    EXPECT_EQ(order.buffer_bytes(), 0u);
}

TEST(PacketOrder, AConnectionThatEndsWhileKeptPacketsAreFedClearsTheOrder) {
    PacketOrder order;
    const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), 9);
    const Bytes packet(100, 1), plain(50, 2);
    std::vector<std::uint64_t> fed;
    // Reading packet 2 ends the connection, which clears the order under the feed.
    const auto feed = [&](const asio::ip::udp::endpoint& f, ByteView d, ByteView) {
        EXPECT_EQ(f, from);
        EXPECT_EQ(d.size(), packet.size());
        fed.push_back(fed.size());
        if (fed.size() == 2) order.clear();
        return true;
    };
    const auto opens = [&] { return ByteView(plain); };
    order.take(0, from, packet, 0, kWait, feed, opens);
    for (std::uint64_t pn = 2; pn < 6; ++pn) order.take(pn, from, packet, 1, kWait, feed, opens);
    order.release(1 + kWait, feed);
    EXPECT_EQ(fed.size(), 2u);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(order.deadline(), PacketOrder::kNever);
    EXPECT_EQ(order.buffer_bytes(), 0u);
    // It starts again from the next packet that opens.
    order.take(9, from, packet, 20, kWait, feed, opens);
    order.take(11, from, packet, 20, kWait, feed, opens);
    EXPECT_EQ(fed.size(), 3u);
    EXPECT_FALSE(order.empty());
}

TEST(PacketOrder, ExpandsTruncatedNumbers) {
    const auto expand_after = [](std::uint64_t largest, std::uint64_t truncated, std::size_t len) {
        PacketOrder order;
        const std::uint8_t byte = 0;
        order.take(
            largest, asio::ip::udp::endpoint(), ByteView(&byte, 1), 0, kWait, [](auto&&...) { return true; },
            [] { return ByteView(); });
        // A forged number far ahead moves nothing.
        order.take(
            largest + 0x7fffffff, asio::ip::udp::endpoint(), ByteView(&byte, 1), 0, kWait,
            [](auto&&...) { return false; }, [] { return ByteView(); });
        return order.expand(truncated, len);
    };
    // RFC 9000's example, the wrap of one byte both ways, and a number just behind.
    EXPECT_EQ(expand_after(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
    EXPECT_EQ(expand_after(0xff, 0x00, 1), 0x100u);
    EXPECT_EQ(expand_after(0x101, 0xfe, 1), 0xfeu);
    EXPECT_EQ(expand_after(1000, 999 & 0xffff, 2), 999u);
    EXPECT_EQ(PacketOrder().expand(3, 1), 3u);
}

}  // namespace
