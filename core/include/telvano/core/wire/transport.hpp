#pragma once
// The transport of one peer session: payloads (handshake messages, then sealed records) carried
// whole and in order, directly as frames on a stream or relayed through the server link.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/wire/framing.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/runtime/queue.hpp"

namespace telvano::core {

// One send and one receive may be in progress at the same time; each direction has one user at
// a time.
class SessionTransport {
public:
    virtual ~SessionTransport() = default;

    // Hands one payload to the peer.
    virtual asio::awaitable<Status> send(Bytes payload) = 0;
    // The peer's next payload.
    virtual asio::awaitable<Result<Bytes>> recv() = 0;
};

// Payloads as frames on a stream: a receiving stream and a sending stream (the two halves of
// a socket, or the receive and send sides of a QUIC stream). Results are those of the framing:
// FrameTooLarge and Io on sending; Closed, Io and FrameTooLarge on receiving. A receive that
// is abandoned midway keeps its place.
template <class RecvStream, class SendStream = RecvStream>
class DirectTransport final : public SessionTransport {
public:
    DirectTransport(RecvStream r, SendStream w)
        : reader_(std::forward<RecvStream>(r)), writer_(std::forward<SendStream>(w)) {}

    asio::awaitable<Status> send(Bytes payload) override {
        co_return co_await writer_.write(ByteView(payload));
    }
    asio::awaitable<Result<Bytes>> recv() override { return reader_.read(); }

    wire::FrameReader<RecvStream>& reader() { return reader_; }
    wire::FrameWriter<SendStream>& writer() { return writer_; }

private:
    wire::FrameReader<RecvStream> reader_;
    wire::FrameWriter<SendStream> writer_;
};

// Both directions over one socket.
template <class Socket>
std::unique_ptr<DirectTransport<wire::ReadHalf<Socket>, wire::WriteHalf<Socket>>> make_direct_transport(
    Socket s) {
    auto [r, w] = wire::split(std::move(s));
    return std::make_unique<DirectTransport<wire::ReadHalf<Socket>, wire::WriteHalf<Socket>>>(std::move(r),
                                                                                              std::move(w));
}

// Payloads relayed through the server on the halves of the server link, which it borrows: a
// payload goes out as ClientMessage::Relay and comes in as ServerMessage::Relay (see
// relay::send and relay::recv for the results).
template <class ReadStream, class WriteStream>
class RelayTransport final : public SessionTransport {
public:
    RelayTransport(wire::FrameReader<ReadStream>& reader, wire::FrameWriter<WriteStream>& writer)
        : reader_(reader), writer_(writer) {}

    asio::awaitable<Status> send(Bytes payload) override { return relay::send(writer_, std::move(payload)); }
    asio::awaitable<Result<Bytes>> recv() override { return relay::recv(reader_); }

private:
    wire::FrameReader<ReadStream>& reader_;
    wire::FrameWriter<WriteStream>& writer_;
};

template <class ReadStream, class WriteStream>
RelayTransport(wire::FrameReader<ReadStream>&, wire::FrameWriter<WriteStream>&)
    -> RelayTransport<ReadStream, WriteStream>;

// One end of an in-memory transport pair, for tests: what one end sends the other receives, in
// order, with room for a bounded number of payloads in flight.
class MemoryTransport final : public SessionTransport {
public:
    asio::awaitable<Status> send(Bytes payload) override;
    asio::awaitable<Result<Bytes>> recv() override;

    // Ends this end: the peer receives what is in flight, then Closed; sends from either end
    // fail with Closed, and this end's own receive drains, then reads Closed too.
    void close();
    // Every later send of this end fails with `e` and delivers nothing.
    void fail_sends(CoreError e);
    // The peer's receive yields `e` at this point of the stream (after what is in flight);
    // false when there is no room or the pair is closed.
    bool deliver_fault(CoreError e);

private:
    friend std::pair<MemoryTransport, MemoryTransport> memory_transport_pair(std::size_t capacity);

    MemoryTransport(Sender<Result<Bytes>> out, Receiver<Result<Bytes>> in)
        : out_(std::move(out)), in_(std::move(in)) {}

    Sender<Result<Bytes>> out_;
    Receiver<Result<Bytes>> in_;
    std::optional<CoreError> send_fault_;
};

std::pair<MemoryTransport, MemoryTransport> memory_transport_pair(std::size_t capacity = 64);

}  // namespace telvano::core
