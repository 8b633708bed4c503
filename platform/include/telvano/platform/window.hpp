#pragma once
// The program's own windows on X: kept out of the screen capture, and the session facts the
// window start asks for (remote login, administrator), and the relaunch as administrator.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvano/core/error.hpp"

namespace telvano::platform {

// Whether this process runs in a remote login session (logind's remote flag).
bool is_remote_session();
// Whether this process runs as root.
bool is_admin();

namespace window {

// The X property on our top-level windows that the capture back-ends honour. Its one CARDINAL
// value is the display affinity: 0x11 (left out of captures) or 1 (black in captures); the X
// back-ends paint both black, since X gives no pixels beneath a window.
inline constexpr std::string_view kCaptureProperty = "_TELVANO_CAPTURE_AFFINITY";
inline constexpr std::uint32_t kExcludeFromCapture = 0x11;
inline constexpr std::uint32_t kMonitorOnly = 1;

enum class HideMode { Invisible, Black };
std::string_view debug_name(HideMode mode);

struct HiddenWindow {
    std::string title;
    HideMode mode = HideMode::Invisible;
    bool operator==(const HiddenWindow&) const = default;
};

// Marks a new top-level window before it is first shown, and keeps it in the calling thread's
// list of windows. `display` is the Xlib Display* the window lives on.
void exclude_before_show(void* display, std::uint64_t window);
// Takes a window out of the calling thread's list (before it is destroyed).
void forget_window(std::uint64_t window);

// Marks every titled window of the calling thread that is not marked yet and reports each
// titled window with the mode it carries; problems are logged and leave the window out.
std::vector<HiddenWindow> hide_from_capture();

}  // namespace window

// An elevated instance on its way: pkexec started and not yet through its prompt.
class Relaunch {
public:
    enum class State { Waiting, Started, Refused };

    explicit Relaunch(int pid) : pid_(pid) {}
    Relaunch(Relaunch&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Relaunch& operator=(Relaunch&&) = delete;
    Relaunch(const Relaunch&) = delete;
    Relaunch& operator=(const Relaunch&) = delete;
    // Leaves the process running: the new instance outlives us.
    ~Relaunch() = default;

    // Never waits: Waiting while the prompt is up, Started once pkexec has handed over to the
    // program (or ended any other way than a refusal), Refused on exit status 126 or 127.
    State poll();
    int pid() const { return pid_; }

private:
    int pid_;
    std::optional<State> done_;
};

// The refusal text.
inline constexpr std::string_view kRelaunchRefused =
    "o sistema não autorizou a reabertura como administrador";
inline constexpr std::string_view kPkexecMissing =
    "o pkexec não está instalado; para reabrir como administrador, instale o pacote pkexec "
    "(policykit-1 nas versões mais antigas)";

// Shows `folder` (an absolute path) in the desktop's file manager through xdg-open; does not
// wait for it.
std::expected<void, core::CoreError> open_folder(const std::filesystem::path& folder);

// The polkit action of the installed program: where polkit reads it and this executable is the
// program it names, pkexec runs the program itself, asks with the action's own words and keeps
// the display for it.
struct AdminAction {
    std::filesystem::path program;
    std::filesystem::path policy;
};
AdminAction installed_admin_action();

// Starts `pkexec <this executable> <args>` under `action`, else `pkexec env DISPLAY=...
// XAUTHORITY=... <this executable> <args>`, as an argument vector in a session of its own.
// Errors: Input "caminho do executável: ..." or the start's.
core::Result<Relaunch> relaunch_as_admin(std::span<const std::string> args,
                                         const AdminAction& action = installed_admin_action());

}  // namespace telvano::platform

struct GLFWwindow;

namespace telvano::platform::window {

// exclude_before_show for a GLFW window on X; false when GLFW does not run on X.
bool exclude_glfw_window_before_show(GLFWwindow* window);
void forget_glfw_window(GLFWwindow* window);
// Keeps an X error on GLFW's display (a window that another client destroyed) or the loss of its
// connection from ending the process, as Xlib's default handlers do; called again after GLFW calls
// that may have put those back. False when GLFW does not run on X.
bool guard_glfw_display();
// Before glfwTerminate.
void unguard_glfw_display();
// The first such error since the display was guarded, as a sentence; with `sync`, after the X
// server has answered every request made so far.
std::optional<std::string> glfw_display_fault(bool sync = false);
// Sets or clears the window's ICCCM urgency hint; false when GLFW does not run on X.
bool set_glfw_urgency(GLFWwindow* window, bool urgent);

}  // namespace telvano::platform::window
