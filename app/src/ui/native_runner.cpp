/*
 * Runs one GLFW window with its own ImGui context, from set-up to close. run_native builds
 * everything step by step into a Session, whose destructor unwinds as much as was reached, so an
 * early return needs no clean-up of its own. The creator then receives a context of callbacks,
 * viewport and textures and returns the app that the loop drives. A pass of the loop looks for X
 * faults and close requests first, sleeps when no frame is due, and otherwise runs the input hook,
 * fonts, app update and render in that order.
 */
#include "ui/native_runner.hpp"

#include <backends/imgui_impl_glfw.h>
#include <fmt/format.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "telvano/core/log.hpp"
#include "telvano/platform/window.hpp"
#include "ui/chat_window_glfw.hpp"
#include "ui/glfw_events.hpp"
#include "ui/gpu_backend.hpp"
#include "ui/key_hold.hpp"

namespace telvano::app::ui {
namespace {

// GLFW calls the error callback on the thread where the error occurred, so the text is shared
// under a lock.
std::mutex glfw_error_mutex;
std::string glfw_error;

// Keeps just the latest error, with its code in hex: a platform error, 65544, ends in "(0x10008)".
void on_glfw_error(int code, const char* text) {
    std::lock_guard lock(glfw_error_mutex);
    glfw_error = fmt::format("{} (0x{:x})", text ? text : "?", code);
}

std::string last_glfw_error() {
    std::lock_guard lock(glfw_error_mutex);
    return glfw_error.empty() ? std::string("erro desconhecido") : glfw_error;
}

// Everything one attempt set up, released in reverse order whatever happened.
struct Session {
    // The flags and pointers are set right after their step succeeds, which is how the destructor
    // knows what there is to release.
    bool glfw = false;
    GLFWwindow* window = nullptr;
    ImGuiContext* context = nullptr;
    bool glfw_backend = false;
    std::unique_ptr<GpuBackend> gpu;
    std::shared_ptr<Repainter> repainter;

    ~Session() {
        // The shutdowns below act on the current ImGui context, and another one may have been made
        // current since.
        if (context) ImGui::SetCurrentContext(context);
        // Also runs when init failed or was not reached, so a backend's shutdown has to cope with
        // both. It comes before the window goes, since the renderer draws to it.
        if (gpu) gpu->shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (context) ImGui::DestroyContext(context);
        if (window) {
            platform::window::forget_glfw_window(window);
            // A window another client destroyed fails its unmapping.
            platform::window::guard_glfw_display();
            glfwDestroyWindow(window);
        }
        // Nobody may wake the loop once GLFW is gone.
        if (repainter) repainter->shut_down();
        if (glfw) {
            platform::window::unguard_glfw_display();
            glfwTerminate();
        }
    }
};

}  // namespace

std::expected<void, std::string> run_native(const std::string& title, const NativeOptions& options,
                                            const AppCreator& create, bool& started) {
    started = false;
    // GLFW accepts the callback before glfwInit, so the reason for a failed init is caught too.
    glfwSetErrorCallback(on_glfw_error);
    Session s;
    s.repainter = std::make_shared<Repainter>();
    if (!glfwInit()) return std::unexpected("GLFW não iniciou: " + last_glfw_error());
    s.glfw = true;
    s.gpu = options.attempt.renderer == render::RendererKind::Glow
                ? make_gl_backend()
                : make_vulkan_backend(options.attempt.software);
    // Hints affect only windows created after them, so both sets must come before
    // glfwCreateWindow.
    base_window_hints();
    s.gpu->window_hints();
    const float scale = desktop_scale();
    // Turns points into whole pixels: at a scale of 1.25, 460 x 520 points open as 575 x 650
    // pixels.
    const auto pixels = [scale](int points) { return static_cast<int>(std::lround(points * scale)); };
    s.window =
        glfwCreateWindow(pixels(options.width), pixels(options.height), title.c_str(), nullptr, nullptr);
    if (!s.window) return std::unexpected("a janela não foi criada: " + last_glfw_error());
    // Another client may destroy our window: its X errors then close it, as the user would.
    platform::window::guard_glfw_display();
    // Both minimums must be positive; one alone sets no limit.
    if (options.min_width > 0 && options.min_height > 0)
        glfwSetWindowSizeLimits(s.window, pixels(options.min_width), pixels(options.min_height),
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    // Out of the capture before it is ever shown.
    platform::window::exclude_glfw_window_before_show(s.window);
    if (options.icon) {
        // GLFWimage wants a non-const pointer, but GLFW just reads the pixels and copies them
        // before returning.
        GLFWimage image{static_cast<int>(options.icon->width), static_cast<int>(options.icon->height),
                        const_cast<unsigned char*>(options.icon->rgba.data())};
        glfwSetWindowIcon(s.window, 1, &image);
    }

    s.context = ImGui::CreateContext();
    ImGui::SetCurrentContext(s.context);
    ImGuiIO& io = ImGui::GetIO();
    // With null names ImGui writes no settings or log file to the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    GlfwWindowState window_state{s.context, s.repainter, {}};
    glfwSetWindowUserPointer(s.window, &window_state);

    auto engine = s.gpu->init(s.window);
    if (!engine) return std::unexpected(engine.error());
    const bool glow = options.attempt.renderer == render::RendererKind::Glow;
    // The false keeps the backend from installing its own callbacks; install_glfw_callbacks does
    // that below, once the user pointer and the backend are in place.
    if (!(glow ? ImGui_ImplGlfw_InitForOpenGL(s.window, false)
               : ImGui_ImplGlfw_InitForVulkan(s.window, false)))
        return std::unexpected("o toolkit não iniciou sobre a janela");
    s.glfw_backend = true;
    install_glfw_callbacks(s.window);

    GLFWwindow* window = s.window;
    // Shared, because the app may keep copies of the callbacks and call bring_forward from another
    // thread.
    const auto forward = std::make_shared<std::atomic<bool>>(false);
    // Set by the program's own closes, which the app is not asked about.
    const auto closing = std::make_shared<std::atomic<bool>>(false);
    CreationContext context{*engine,
                            s.repainter,
                            [window, closing] {
                                closing->store(true);
                                glfwSetWindowShouldClose(window, GLFW_TRUE);
                            },
                            [forward, repainter = s.repainter] {
                                forward->store(true);
                                repainter->request();
                            },
                            {},
                            {},
                            scale};
    const std::shared_ptr<GlfwViewport> viewport =
        make_glfw_viewport(s.window, s.repainter, s.gpu.get(), scale);
    context.viewport = viewport;
    context.textures = s.gpu->textures();
    auto app = create(context);
    if (!app) return std::unexpected(app.error());
    // Set only once the creator has returned an app, so an error from the creator itself leaves it
    // false.
    started = true;
    s.repainter->set_waker([] { glfwPostEmptyEvent(); });
    glfwShowWindow(s.window);

    // The outer optional is empty until fonts are first built; the inner one is empty when the
    // texture side has no limit. Two levels keep "not built yet" apart from "no limit".
    std::optional<std::optional<std::uint32_t>> atlas_side;
    std::expected<void, std::string> result;
    bool again = true;  // the first frame, and one more after each, so clicks settle
    // The X server's word that the window is gone (or the display): the window closes as the
    // user's close would, without asking.
    const auto x_fault = [](bool sync) {
        auto fault = platform::window::glfw_display_fault(sync);
        if (fault)
            core::log::get("telvano_app::host_ui")
                ->warn("a janela não existe mais no servidor X ({}); encerrando", *fault);
        return fault.has_value();
    };
    for (;;) {
        platform::window::guard_glfw_display();
        if (x_fault(false)) break;
        if (glfwWindowShouldClose(s.window)) {
            // A close by the program skips the question to the app. When the app refuses, the flag
            // is cleared, or the next pass would ask again, and one more frame is drawn to show
            // its answer.
            if (closing->load() || (*app)->close_requested()) break;
            glfwSetWindowShouldClose(s.window, GLFW_FALSE);
            again = true;
        }
        // The exchange clears the flag, so several requests made before this pass become one.
        if (forward->exchange(false)) {
            if (glfwGetWindowAttrib(s.window, GLFW_ICONIFIED)) glfwRestoreWindow(s.window);
            glfwShowWindow(s.window);
            glfwFocusWindow(s.window);
        }
        const bool due = s.repainter->due(Clock::now());
        if (!due && !again) {
            if (const auto deadline = s.repainter->deadline()) {
                // The deadline may pass between the check and this subtraction, and GLFW rejects a
                // negative timeout.
                const auto left = std::chrono::duration<double>(*deadline - Clock::now()).count();
                glfwWaitEventsTimeout(std::max(left, 0.0));
            } else {
                glfwWaitEvents();
            }
            // Back to the top after waking, so faults, closes and forward requests are handled
            // before a frame. Waking alone draws nothing: the repainter must be due.
            continue;
        }
        // A due frame earns one extra; that extra one, if not due itself, clears the flag and lets
        // the loop sleep.
        again = due;
        ImGui::SetCurrentContext(s.context);
        render::RawInput raw;
        float sx = 1, sy = 1;
        glfwGetWindowContentScale(s.window, &sx, &sy);
        raw.native_pixels_per_point = sx;
        raw.max_texture_side = s.gpu->max_texture_side();
        (*app)->raw_input_hook(raw);
        // Compared after the hook, which may have lowered the side. A change rebuilds the atlas;
        // otherwise the upload is repeated only when add_glyphs rebuilt it.
        if (!atlas_side || *atlas_side != raw.max_texture_side) {
            atlas_side = raw.max_texture_side;
            (*app)->build_fonts(raw.max_texture_side);
            if (auto r = s.gpu->upload_fonts(); !r) {
                result = std::unexpected(r.error());
                break;
            }
        } else if ((*app)->add_glyphs(raw.max_texture_side)) {
            if (auto r = s.gpu->upload_fonts(); !r) {
                result = std::unexpected(r.error());
                break;
            }
        }
        s.gpu->new_frame();
        ImGui_ImplGlfw_NewFrame();
        // The window's size came from the X server: one that is gone has none.
        if (x_fault(false)) break;
        // Must stay between the backend's new frame, which fills in DisplaySize, and
        // ImGui::NewFrame, which reads it.
        frame_in_points(scale);
        ImGui::NewFrame();
        (*app)->update();
        viewport->end_host_frame();
        ImGui::Render();
        if (auto r = s.gpu->render(ImGui::GetDrawData(), options.clear); !r) {
            // A window destroyed under the renderer is a close, not a renderer's failure.
            if (!x_fault(true)) result = std::unexpected(r.error());
            break;
        }
        // These releases reach ImGui after the frame is rendered, so the next frame is the first
        // to see them; the request makes sure that frame comes.
        const auto releases = window_state.keys.after_frame();
        for (const auto& r : releases)
            ImGui_ImplGlfw_KeyCallback(s.window, r.key, r.scancode, GLFW_RELEASE, r.mods);
        if (!releases.empty()) s.repainter->request();
    }
    // The app goes first, then the viewport, while the renderer and the ImGui context in the
    // Session are still alive.
    app->reset();
    viewport->close();
    return result;
}

}  // namespace telvano::app::ui
