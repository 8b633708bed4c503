/*
 * Ties one session's outgoing queue and a transfer list into a single shared Transfers object.
 */
#include "host/file_state.hpp"

#include <utility>

#include "telvano/core/files/names.hpp"

namespace telvano::app::host {

std::shared_ptr<core::Transfers> new_file_state(core::Sender<core::SessionMessage> outgoing,
                                                core::SharedTransferList list) {
    // Callers may pass null; a list they do pass stays shared with them.
    if (!list) list = core::make_transfer_list();
    return std::make_shared<core::Transfers>(core::files::default_receive_dir(), std::move(outgoing),
                                             std::move(list));
}

}  // namespace telvano::app::host
