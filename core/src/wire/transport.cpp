/*
 * Connects two in-process endpoints through a pair of queues, one for each direction. Queue items
 * are Results, so an injected error travels in the same queue as the payloads and reaches the
 * peer's recv as a failure.
 */
#include "telvano/core/wire/transport.hpp"

namespace telvano::core {

asio::awaitable<Status> MemoryTransport::send(Bytes payload) {
    // Tested first, so a payload sent after fail_sends is dropped without entering the queue.
    if (send_fault_) co_return fail(*send_fault_);
    Result<Bytes> item(std::move(payload));
    if (!co_await out_.send(std::move(item))) co_return fail(CoreError::closed());
    co_return Status();
}

asio::awaitable<Result<Bytes>> MemoryTransport::recv() {
    std::optional<Result<Bytes>> item = co_await in_.recv();
    if (!item) co_return fail(CoreError::closed());
    co_return std::move(*item);
}

void MemoryTransport::close() {
    out_.close();
    in_.close();
}

void MemoryTransport::fail_sends(CoreError e) {
    send_fault_ = std::move(e);
}

// Does not wait for room: false means the queue did not take the error.
bool MemoryTransport::deliver_fault(CoreError e) {
    return out_.try_send(fail(std::move(e))) == TrySend::Sent;
}

// The ends are crossed: what a_tx sends arrives at b_rx, and the other way round.
std::pair<MemoryTransport, MemoryTransport> memory_transport_pair(std::size_t capacity) {
    auto [a_tx, b_rx] = make_queue<Result<Bytes>>(capacity);
    auto [b_tx, a_rx] = make_queue<Result<Bytes>>(capacity);
    return {MemoryTransport(std::move(a_tx), std::move(a_rx)),
            MemoryTransport(std::move(b_tx), std::move(b_rx))};
}

}  // namespace telvano::core
