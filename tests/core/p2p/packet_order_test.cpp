#include "p2p/packet_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using telvano::core::ByteView;
using telvano::core::quic::detail::PacketOrder;

namespace {

constexpr std::uint64_t kWait = 10;

// A packet numbered `pn` arriving at `at`, or (pn < 0) the timer at `at`.
struct Event {
    int pn;
    std::uint64_t at;
};

struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<int> fed;  // in the order the connection reads them
};

// Each packet carries its number as its one byte.
std::vector<int> feed_all(const std::vector<Event>& events, PacketOrder& order) {
    const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), 9);
    std::vector<int> fed;
    const auto feed = [&](const asio::ip::udp::endpoint& f, ByteView d) {
        EXPECT_EQ(f, from);
        EXPECT_EQ(d.size(), 1u);
        fed.push_back(d[0]);
    };
    for (const Event& e : events) {
        if (e.pn < 0) {
            order.release(e.at, feed);
            continue;
        }
        const std::uint8_t byte = static_cast<std::uint8_t>(e.pn);
        order.take(static_cast<std::uint64_t>(e.pn), from, ByteView(&byte, 1), e.at, kWait, feed);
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

TEST(PacketOrder, ExpandsTruncatedNumbers) {
    const auto expand_after = [](std::uint64_t largest, std::uint64_t truncated, std::size_t len) {
        PacketOrder order;
        const std::uint8_t byte = 0;
        order.take(largest, asio::ip::udp::endpoint(), ByteView(&byte, 1), 0, kWait, [](auto&&...) {});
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
