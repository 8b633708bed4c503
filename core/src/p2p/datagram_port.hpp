#pragma once
// The QUIC endpoint's UDP socket: the datagrams that arrived, read in batches; the packets of a
// write, sent in runs; the waits for the socket to become readable or writable. Touched only on
// the driver's strand.

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "telvano/core/wire/codec.hpp"
#include "udp_io.hpp"

namespace telvano::core::quic::detail {

class DatagramPort {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit DatagramPort(asio::ip::udp::socket socket);
    DatagramPort(const DatagramPort&) = delete;
    DatagramPort& operator=(const DatagramPort&) = delete;

    bool is_open() const { return socket_.is_open(); }
    const asio::ip::udp::endpoint& local() const { return local_; }

    // Hands each queued datagram to `on_datagram(from, bytes)`, a few reads at most so that the
    // answers to them go out together.
    template <class F>
    void read_queued(F&& on_datagram) {
        for (int i = 0; i < kMaxReadsPerWake && socket_.is_open(); ++i) {
            std::error_code e;
            const std::size_t got = receiver_.receive(socket_, rxbuf_.data(), runs_, e);
            if (e == asio::error::would_block || e == std::errc::bad_file_descriptor) break;
            if (e) continue;  // a reported ICMP error or the like: the next datagram is still good
            for (std::size_t r = 0; r < got; ++r) {
                const std::uint8_t* slot = rxbuf_.data() + r * UdpReceiver::kSlot;
                const ReceivedRun& run = runs_[r];
                for (std::size_t off = 0; off < run.len && socket_.is_open(); off += run.seg) {
                    on_datagram(run.from, ByteView(slot + off, std::min(run.seg, run.len - off)));
                }
            }
            if (got < runs_.size()) break;  // the queue is empty
        }
    }

    // Calls `h(ec)` on `strand` once the socket is readable (writable); a wait already pending
    // stays the one.
    template <class H>
    void wait_readable(const Strand& strand, H&& h) {
        wait(asio::ip::udp::socket::wait_read, reading_, strand, std::forward<H>(h));
    }
    template <class H>
    void wait_writable(const Strand& strand, H&& h) {
        wait(asio::ip::udp::socket::wait_write, writing_, strand, std::forward<H>(h));
    }

    // The packets of the write being built, and what a full socket left of the last one.
    PacketRuns& out() { return out_; }
    // Sends what out() holds; false when the socket is full (the rest stays for the next send).
    bool send() { return out_.send(sender_, socket_); }
    // One datagram now, whatever out() holds; when the socket is full, waits at most `room_wait`
    // for room.
    void send_now(ByteView packet, const asio::ip::udp::endpoint& to, std::chrono::milliseconds room_wait);
    void close();

private:
    static constexpr std::size_t kRunsPerRead = 8;
    static constexpr int kMaxReadsPerWake = 8;

    template <class H>
    void wait(asio::ip::udp::socket::wait_type type, bool& pending, const Strand& strand, H&& h) {
        if (pending || !socket_.is_open()) return;
        pending = true;
        socket_.async_wait(
            type, asio::bind_executor(strand, [&pending, h = std::forward<H>(h)](std::error_code ec) mutable {
                pending = false;
                h(ec);
            }));
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    std::vector<std::uint8_t> rxbuf_;  // kRunsPerRead slots
    std::array<ReceivedRun, kRunsPerRead> runs_;
    UdpReceiver receiver_;
    UdpSender sender_;
    PacketRuns out_;
    bool reading_ = false;
    bool writing_ = false;
};

}  // namespace telvano::core::quic::detail
