#pragma once
// Datagram I/O for QUIC with as few system calls as the kernel allows: a run of packets of one
// size to one address leaves in one call and is split into datagrams by the kernel (UDP
// segmentation offload); arriving datagrams of one flow are read as one coalesced run (UDP
// receive offload). Where the kernel offers neither, one datagram per call.

#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace telvano::core::quic::detail {

// The largest run one segmented send takes: an IPv4 datagram's payload limit.
inline constexpr std::size_t kMaxSegmentedBytes = 65507;
inline constexpr std::size_t kMaxSegments = 64;

// The size of the socket's receive or send buffer as the kernel reports it (Asio halves it on
// Linux); 0 when it cannot be read.
unsigned buffer_size(asio::ip::udp::socket& socket, bool receive);

// A run of datagrams of `seg` bytes each (the last may be shorter) to one address.
struct OutgoingRun {
    const std::uint8_t* p = nullptr;
    std::size_t len = 0;
    std::size_t seg = 0;
    const asio::ip::udp::endpoint* to = nullptr;
};

class UdpSender {
public:
    // Runs one call takes at most; more go in further calls.
    static constexpr std::size_t kMaxMessages = 64;

    // Sends the runs in order, several in one call. Returns how many runs are done with: sent,
    // or dropped for an error that a resend cannot mend (QUIC counts them as lost). Stops early,
    // with `would_block` set, when the socket's buffer is full; `partial` is then how many bytes
    // of the first run not done have gone (whole datagrams; only where the kernel cannot
    // segment).
    std::size_t send(asio::ip::udp::socket& socket, std::span<const OutgoingRun> runs, std::size_t& partial,
                     bool& would_block);

private:
    bool segmentation_ = true;  // off for good once the kernel refuses it
};

// A write's packets gathered in runs that leave together: packets of one size to one address
// form a run, one segmented datagram. A send the socket cuts short keeps what it did not take,
// in place and in order, until a later send takes it; no packet joins meanwhile.
class PacketRuns {
public:
    static constexpr std::size_t kMaxRuns = 16;

    explicit PacketRuns(std::size_t capacity) : buf_(capacity) {}
    PacketRuns(const PacketRuns&) = delete;
    PacketRuns& operator=(const PacketRuns&) = delete;

    // Whether a packet of up to `max` bytes fits, in a run of its own if need be.
    bool has_room(std::size_t max) const { return open_ + 1 < kMaxRuns && buf_.size() - used_ >= max; }
    // Where the next packet is written.
    std::uint8_t* next() { return buf_.data() + used_; }
    // Takes the packet of `n` bytes written at next(), bound for `to`.
    void add(std::size_t n, const asio::ip::udp::endpoint& to);
    // Runs kept from a send cut short.
    bool blocked() const { return first_ < open_; }
    // Sends what it holds; false when the socket's buffer is full (the rest stays).
    bool send(UdpSender& sender, asio::ip::udp::socket& socket);

private:
    void close_run();

    std::vector<std::uint8_t> buf_;
    std::array<OutgoingRun, kMaxRuns> runs_{};
    std::array<asio::ip::udp::endpoint, kMaxRuns> to_{};
    std::size_t first_ = 0;  // the first run not sent
    std::size_t open_ = 0;   // runs before this are closed; this one has `count_` packets
    std::size_t count_ = 0;
    std::size_t used_ = 0;
};

// A run of datagrams of `seg` bytes each (the last may be shorter) from one source; `seg` is the
// whole length for a single datagram.
struct ReceivedRun {
    std::size_t len = 0;
    std::size_t seg = 0;
    asio::ip::udp::endpoint from;
};

class UdpReceiver {
public:
    // Room for one run: a coalesced run never exceeds a datagram's largest size.
    static constexpr std::size_t kSlot = 65536;

    // Asks the kernel to coalesce arriving datagrams, where it can.
    explicit UdpReceiver(asio::ip::udp::socket& socket);

    // Reads what is queued without waiting, up to `runs.size()` runs in one call, run i into the
    // i-th slot of kSlot bytes at `buf`. Returns how many; fewer than asked means the queue is
    // empty. `ec` is set for a failed read (would_block when nothing is queued).
    std::size_t receive(asio::ip::udp::socket& socket, std::uint8_t* buf, std::span<ReceivedRun> runs,
                        std::error_code& ec);

private:
    bool coalescing_ = false;
};

}  // namespace telvano::core::quic::detail
