#pragma once
// What the window reads of the file and call subsystems: the shared transfer list and a copy of
// the call state. The window uses these names only, so the two subsystems meet it here.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "call/call.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::app::ui_links {

enum class TransferDirection { Receiving, Sending };

namespace outcome {
struct Running {};
struct Done {};
struct Failed {
    std::string reason;
};
struct Cancelled {};
}  // namespace outcome
using TransferOutcome = std::variant<outcome::Running, outcome::Done, outcome::Failed, outcome::Cancelled>;

struct TransferStatus {
    std::uint64_t id = 0;
    std::string name;
    TransferDirection direction = TransferDirection::Receiving;
    std::uint64_t size = 0;
    std::uint64_t transferred = 0;
    TransferOutcome outcome;
};

// The host's one list of transfer lines, oldest first.
struct TransferList {
    std::mutex mutex;
    std::vector<TransferStatus> lines;
};
using SharedTransfers = std::shared_ptr<TransferList>;

inline SharedTransfers new_transfer_list() {
    return std::make_shared<TransferList>();
}

// The parts of the call state the host window looks at.
enum class RecordingScope { Full, CallOnly };
struct CallView {
    std::uint64_t unread = 0;
    std::optional<std::pair<bool, bool>> invitation;  // (audio, video)
    std::optional<RecordingScope> recording;
    bool in_session = false;
};

inline CallView call_view(call::CallState& state) {
    std::lock_guard lock(state.mutex);
    CallView view;
    view.in_session = state.session_active;
    return view;
}

// Installs the window's repaint callback, which the call state calls after every change.
inline void set_repaint(call::CallState& state, std::function<void()> repaint) {
    std::function<void()> old;
    {
        std::lock_guard lock(state.mutex);
        old = std::exchange(state.repaint, std::move(repaint));
    }
}

}  // namespace telvano::app::ui_links
