#include "telvano/platform/trash.hpp"

namespace telvano::platform {

core::Status send_to_recycle_bin(const std::filesystem::path&) {
    return core::fail(core::CoreError::files("não implementado"));
}

}  // namespace telvano::platform
