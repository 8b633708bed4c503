/*
 * Works out the user's home, configuration, state, data, documents and download directories from
 * the environment, with fallbacks, and a machine-wide base directory. The defaults hang off
 * home_dir, so without a home the base directories need an absolute path in their own variable,
 * while the documents and download look-ups give nothing. Paths are only computed here, not
 * created or checked for existence.
 */
#include "telvano/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace telvano::platform {
namespace fs = std::filesystem;
namespace {

// The XDG base-directory rules say relative values are invalid and must be ignored.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The home directory is needed only when the variable gives no usable path. With XDG_STATE_HOME
// unset and a home of "/home/u", the state base is "/home/u/.local/state".
std::optional<fs::path> base_dir(const char* env, const char* home_relative) {
    if (auto p = absolute_env(env)) return p;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / home_relative;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<fs::path> user_dir(std::string_view key, const char* fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    if (auto cfg = base_dir("XDG_CONFIG_HOME", ".config")) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            // Requiring '=' right after the key skips comment lines and longer names that begin
            // the same way.
            if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != '=') continue;
            std::string value = line.substr(key.size() + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // Dropping six characters takes the slash too: a value starting with '/' would count
            // as absolute, and operator/ would then discard the home.
            if (value.rfind("$HOME/", 0) == 0) return *home / value.substr(6);
            if (!value.empty() && value.front() == '/') return fs::path(value);
        }
    }
    return *home / fallback;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto p = absolute_env("HOME")) return p;
    // Without a usable HOME, the password database entry of the real user id decides.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> config_dir() {
    auto p = base_dir("XDG_CONFIG_HOME", ".config");
    if (!p) return std::nullopt;
    return *p / "telvano";
}

std::optional<fs::path> state_dir() {
    auto p = base_dir("XDG_STATE_HOME", ".local/state");
    if (!p) return std::nullopt;
    return *p / "telvano";
}

std::optional<fs::path> data_dir() {
    auto p = base_dir("XDG_DATA_HOME", ".local/share");
    if (!p) return std::nullopt;
    return *p / "telvano";
}

std::optional<fs::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

fs::path machine_base_dir() {
    if (const char* v = std::getenv("ProgramData"); v && *v) return fs::path(v);
    return fs::path("/var/lib");
}

}  // namespace telvano::platform
