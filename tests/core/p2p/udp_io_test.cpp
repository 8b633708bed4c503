#include "p2p/udp_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <vector>

using asio::ip::udp;
using telvano::core::quic::detail::OutgoingRun;
using telvano::core::quic::detail::PacketRuns;
using telvano::core::quic::detail::UdpSender;

namespace {

udp::socket loopback_socket(asio::io_context& ctx) {
    udp::socket s(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Room for every datagram of the test at once.
    s.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    return s;
}

struct Datagram {
    std::size_t run;
    std::size_t index;  // within its run
    std::size_t size;
    bool operator==(const Datagram&) const = default;
};

// Every datagram says which run it belongs to and where in it it stands.
std::vector<std::uint8_t> run_bytes(std::size_t run, std::size_t len, std::size_t seg) {
    std::vector<std::uint8_t> b(len);
    for (std::size_t i = 0; i < len; ++i) {
        b[i] = static_cast<std::uint8_t>(i % seg == 0 ? run : i % seg == 1 ? i / seg : 0xa5);
    }
    return b;
}

// A sender and two receivers on loopback.
struct Sockets {
    asio::io_context ctx;
    udp::socket sender = loopback_socket(ctx);
    udp::socket a = loopback_socket(ctx);
    udp::socket b = loopback_socket(ctx);
    const udp::endpoint to[2] = {a.local_endpoint(), b.local_endpoint()};
    Sockets() { sender.non_blocking(true); }
};

std::vector<Datagram> drain(udp::socket& s) {
    s.non_blocking(true);
    std::vector<Datagram> got;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        std::error_code ec;
        const std::size_t n = s.receive(asio::buffer(buf), 0, ec);
        if (ec) break;
        got.push_back({buf[0], n > 1 ? buf[1] : 0u, n});
    }
    return got;
}

}  // namespace

// Runs of datagrams to two addresses, more than one call takes, each run segmented by the kernel
// where it has more than one datagram: every datagram arrives at its address, whole, in order.
TEST(UdpSender, RunsToSeveralAddressesArriveInOrder) {
    Sockets net;
    const udp::endpoint(&to)[2] = net.to;

    std::vector<std::vector<std::uint8_t>> data;
    std::vector<OutgoingRun> runs;
    std::vector<Datagram> want[2];
    constexpr std::size_t kRuns = UdpSender::kMaxMessages + 20;
    for (std::size_t r = 0; r < kRuns; ++r) {
        const std::size_t seg = 100 + r * 7 % 300;
        const std::size_t count = 1 + r % 3;
        const std::size_t len = seg * count - (r % 2 ? seg / 2 : 0);  // the last may be shorter
        const std::size_t dest = r % 5 == 0 ? 1 : 0;
        data.push_back(run_bytes(r, len, seg));
        for (std::size_t i = 0, at = 0; at < len; ++i, at += seg)
            want[dest].push_back({r, i, std::min(seg, len - at)});
    }
    for (std::size_t r = 0; r < kRuns; ++r) {
        const std::size_t seg = 100 + r * 7 % 300;
        runs.push_back({data[r].data(), data[r].size(), seg, &to[r % 5 == 0 ? 1 : 0]});
    }

    UdpSender s;
    std::size_t partial = 0;
    bool would_block = true;
    EXPECT_EQ(s.send(net.sender, runs, partial, would_block), kRuns);
    EXPECT_FALSE(would_block);
    EXPECT_EQ(drain(net.a), want[0]);
    EXPECT_EQ(drain(net.b), want[1]);
}

// A write's packets, of changing sizes and to two addresses, gathered into runs and sent: each
// address gets its packets whole and in order, however the runs were cut.
TEST(PacketRuns, PacketsArriveAsTheyWereAdded) {
    Sockets net;
    const udp::endpoint(&to)[2] = net.to;

    PacketRuns runs(256 * 1024);
    UdpSender s;
    std::vector<Datagram> want[2];
    // More packets than one run takes, shorter ones among them, and a change of address.
    for (std::size_t i = 0; i < 150; ++i) {
        const std::size_t size = i % 37 == 36 ? 500 : i % 50 == 49 ? 1300 : 1200;
        const std::size_t dest = i >= 100 && i < 110 ? 1 : 0;
        if (!runs.has_room(size)) {
            ASSERT_TRUE(runs.send(s, net.sender));
        }
        const auto bytes = run_bytes(i % 256, size, size);
        std::copy(bytes.begin(), bytes.end(), runs.next());
        runs.add(size, to[dest]);
        want[dest].push_back({i % 256, 0, size});
    }
    ASSERT_TRUE(runs.send(s, net.sender));
    EXPECT_FALSE(runs.blocked());
    EXPECT_EQ(drain(net.a), want[0]);
    EXPECT_EQ(drain(net.b), want[1]);
}
