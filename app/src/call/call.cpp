#include "call/call.hpp"

#include <chrono>

namespace telvano::app::call {

namespace {

std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CallQueues begin_session(CallState& state) {
    auto [first_tx, first_rx] = core::make_queue<core::SessionMessage>(kFirstQueueCapacity);
    auto [second_tx, second_rx] = core::make_queue<core::SessionMessage>(kSecondQueueCapacity);
    state.peer_features.store(0);
    state.features_known.store(false);
    std::optional<core::Sender<core::SessionMessage>> old_first, old_second;
    {
        std::lock_guard lk(state.mutex);
        old_first = std::exchange(state.first_out, std::move(first_tx));
        old_second = std::exchange(state.second_out, std::move(second_tx));
        state.session_active = true;
    }
    request_repaint(state);
    return CallQueues{std::move(first_rx), std::move(second_rx)};
}

void end_session(CallState& state) {
    std::optional<core::Sender<core::SessionMessage>> first, second;
    {
        std::lock_guard lk(state.mutex);
        first = std::exchange(state.first_out, std::nullopt);
        second = std::exchange(state.second_out, std::nullopt);
        state.session_active = false;
    }
    // The senders go outside the lock: releasing the last one wakes the session's sending side.
}

void push_notice(CallState& state, std::string text) {
    {
        std::lock_guard lk(state.mutex);
        state.chat.push_back(ChatEntry{std::move(text), now_unix_ms(), ChatKind::Notice});
    }
    request_repaint(state);
}

void request_repaint(CallState& state) {
    std::function<void()> repaint;
    {
        std::lock_guard lk(state.mutex);
        repaint = state.repaint;
    }
    if (repaint) repaint();
}

}  // namespace telvano::app::call
