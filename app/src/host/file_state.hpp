#pragma once
// The per-session file-transfer state, built when a session starts.

#include <memory>

#include "telvano/core/files/status.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/transfer/transfer.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::app::host {

// Transfers with the default receive folder, the session's file reply queue and the host's
// transfer list (a new one when none is given); no transfer open yet.
std::shared_ptr<core::Transfers> new_file_state(core::Sender<core::SessionMessage> outgoing,
                                                core::SharedTransferList list);

}  // namespace telvano::app::host
