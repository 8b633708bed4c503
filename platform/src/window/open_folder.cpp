// A folder shown in the desktop's file manager: xdg-open started with an argument vector, never
// through a shell, and reaped on a thread of its own, as some desktops' xdg-open waits for the
// file manager to close.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "telvano/platform/window.hpp"

extern char** environ;

namespace telvano::platform {

std::expected<void, core::CoreError> open_folder(const std::filesystem::path& folder) {
    // Absolute, so that no name reads as an option.
    if (!folder.is_absolute()) return core::fail(core::CoreError::input("pasta sem caminho completo"));
    std::string program = "xdg-open", target = folder.string();
    char* argv[] = {program.data(), target.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err == ENOENT)
        return core::fail(core::CoreError::input("o xdg-open não está instalado (pacote xdg-utils)"));
    if (err != 0) return core::fail(core::CoreError::io_errno(err));
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Left to be reaped at the program's end.
    }
    return {};
}

}  // namespace telvano::platform
