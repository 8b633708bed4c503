#pragma once
// The user's trash (the freedesktop.org layout that file managers list and restore from).

#include <filesystem>

#include "telvano/core/error.hpp"

namespace telvano::platform {

// Moves path into the trash of its volume: the home trash for the home volume, else the
// volume's .Trash/$uid or .Trash-$uid. Errors are CoreError::Files.
core::Status send_to_recycle_bin(const std::filesystem::path& path);

}  // namespace telvano::platform
