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
#include "telvano/core/files/status.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::app::ui_links {

// The host's one list of transfer lines, oldest first.
using core::TransferDirection;
namespace outcome = core::outcome;
using core::TransferStatus;
using TransferList = core::TransferList;
using SharedTransfers = core::SharedTransferList;

inline SharedTransfers new_transfer_list() {
    return core::make_transfer_list();
}

// The parts of the call state the host window looks at, copied under its lock.
using CallView = call::CallView;
inline CallView call_view(call::CallState& state) {
    return call::view(state);
}

// Installs the window's repaint callback, which the call state calls after every change.
inline void set_repaint(call::CallState& state, std::function<void()> repaint) {
    call::set_repaint(state, std::move(repaint));
}

}  // namespace telvano::app::ui_links
