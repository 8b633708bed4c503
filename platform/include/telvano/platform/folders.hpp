#pragma once
// Known folders on the XDG base-directory scheme.

#include <filesystem>
#include <optional>

namespace telvano::platform {

// $XDG_CONFIG_HOME/telvano (default ~/.config/telvano): device.toml.
std::optional<std::filesystem::path> config_dir();
// $XDG_STATE_HOME/telvano (default ~/.local/state/telvano): the log file.
std::optional<std::filesystem::path> state_dir();
// $XDG_DATA_HOME/telvano (default ~/.local/share/telvano): per-user data such as the file vault.
std::optional<std::filesystem::path> data_dir();
// The user's Documents and Downloads folders (XDG user dirs, default ~/Documents, ~/Downloads).
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> downloads_dir();
// The machine-wide folder: $ProgramData when set, else /var/lib.
std::filesystem::path machine_base_dir();
// The user's home folder: $HOME, else the password database.
std::optional<std::filesystem::path> home_dir();

}  // namespace telvano::platform
