#pragma once
// The chat and call state shared by the session loop and the window: the technician's announced
// features, the chat lines, the session's two call queues and the window's repaint callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvano/core/wire/messages.hpp"
#include "telvano/core/runtime/queue.hpp"

namespace telvano::app::call {

// Room in the session's two call queues: media and chat traffic, then call control.
inline constexpr std::size_t kFirstQueueCapacity = 64;
inline constexpr std::size_t kSecondQueueCapacity = 12;

// Features the technician announces in its capability ping.
inline constexpr std::uint64_t kFeatureChat = 1;
inline constexpr std::uint64_t kFeatureCall = 2;
inline constexpr std::uint64_t kFeatureMask = 7;

enum class ChatKind { Own, Peer, Notice };

struct ChatEntry {
    std::string text;
    std::int64_t at_ms = 0;  // Unix milliseconds
    ChatKind kind = ChatKind::Notice;
};

struct CallState {
    explicit CallState(bool customer_side) : customer(customer_side) {}

    // True on the side of the person being helped; fixed for the state's life.
    const bool customer;
    // The technician's features and whether it has announced them; written without the lock.
    std::atomic<std::uint64_t> peer_features{0};
    std::atomic<bool> features_known{false};

    std::mutex mutex;  // guards everything below
    std::vector<ChatEntry> chat;
    bool session_active = false;
    std::optional<core::Sender<core::SessionMessage>> first_out;
    std::optional<core::Sender<core::SessionMessage>> second_out;
    std::function<void()> repaint;
};

struct CallQueues {
    core::Receiver<core::SessionMessage> first;
    core::Receiver<core::SessionMessage> second;
};

// Starts the call part of a session: new call queues (their senders kept in the state), the
// technician's features unannounced, the session marked active, a repaint.
CallQueues begin_session(CallState& state);
// Ends it: the queue senders dropped, the session inactive. A second call does nothing visible.
void end_session(CallState& state);
// Appends a notice line stamped now and repaints.
void push_notice(CallState& state, std::string text);
void request_repaint(CallState& state);

}  // namespace telvano::app::call
