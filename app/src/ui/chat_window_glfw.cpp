/*
 * Runs a second GLFW window with its own ImGui context inside the host's frame loop. The first
 * show() makes the window, and each show() draws one whole frame in it while the previous context
 * is set aside; end_host_frame() then destroys the window unless show() ran since its last call. A
 * failure to make the window or to draw in it sets failed_, which nothing here clears, so later
 * calls of show() return false and the caller draws embedded. Window, renderer and context come
 * and go together, while the font atlas stays for the next window.
 */
#include "ui/chat_window_glfw.hpp"

#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdint>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/platform/window.hpp"
#include "ui/glfw_events.hpp"
#include "ui/gpu_backend.hpp"
#include "ui/host_app.hpp"
#include "ui/key_hold.hpp"

namespace telvano::app::ui {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host_ui");
    return l;
}

// GLFW only raises the should-close flag when the user closes the window, so the callback asks for
// a frame in which show() can read it.
void install_callbacks(GLFWwindow* window) {
    install_glfw_callbacks(window);
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        static_cast<GlfwWindowState*>(glfwGetWindowUserPointer(w))->repainter->request();
    });
}

class Viewport final : public GlfwViewport {
public:
    Viewport(GLFWwindow* host, std::shared_ptr<Repainter> repainter, GpuBackend* gpu, float scale)
        : host_(host), repainter_(std::move(repainter)), gpu_(gpu), scale_(scale) {}
    ~Viewport() override { close(); }

    // Takes the monitor that contains the centre of the host window, or the first one listed when
    // none does. The mode's size is divided by scale_: 3840 by 2160 at scale 2 gives 1920 by 1080
    // points.
    std::optional<std::pair<float, float>> monitor_size() override {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        if (monitors == nullptr || count == 0) return std::nullopt;
        int wx = 0, wy = 0, ww = 0, wh = 0;
        glfwGetWindowPos(host_, &wx, &wy);
        glfwGetWindowSize(host_, &ww, &wh);
        const int cx = wx + ww / 2, cy = wy + wh / 2;
        GLFWmonitor* under = monitors[0];
        for (int i = 0; i < count; ++i) {
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
            int mx = 0, my = 0;
            glfwGetMonitorPos(monitors[i], &mx, &my);
            // The ranges leave out their far edge, so a centre on a shared border belongs to one
            // monitor: with two monitors 1920 wide at x 0 and 1920, cx 1920 falls in the second.
            if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) {
                under = monitors[i];
                break;
            }
        }
        const GLFWvidmode* mode = glfwGetVideoMode(under);
        if (mode == nullptr) return std::nullopt;
        return std::pair<float, float>{static_cast<float>(mode->width) / scale_,
                                       static_cast<float>(mode->height) / scale_};
    }

    bool show(const call_ui::ViewportDescription& d,
              const std::function<void(const call_ui::ViewportFrame&)>& draw) override {
        if (gpu_ == nullptr || failed_) return false;
        shown_ = true;
        if (!window_ && !open(d)) {
            failed_ = true;
            return false;
        }
        ContextSwitch cs(state_.context);
        renderer_->begin();
        // ImGui locks a font atlas between NewFrame() and Render(), so new glyphs go in before the
        // frame starts, and the texture is uploaded again when any did.
        if (host_ui::add_glyphs(*atlas_, fonts_, atlas_side_)) {
            if (auto r = renderer_->upload_fonts(); !r)
                logger()->warn("a textura das fontes da conversa não foi refeita{}",
                               core::log::field("error", r.error()));
        }
        // The window is mapped once; d.visible turning false later does not hide it. Until then
        // its frames are drawn unseen.
        if (d.visible && !mapped_) {
            glfwShowWindow(window_);
            mapped_ = true;
        }
        call_ui::ViewportFrame frame;
        frame.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
        frame.fonts = &fonts_;
        // The flag is lowered once reported, so one click on close gives one close_requested. The
        // window itself goes when the host stops calling show().
        if (glfwWindowShouldClose(window_)) {
            frame.close_requested = true;
            glfwSetWindowShouldClose(window_, GLFW_FALSE);
        }
        if (frame.focused && urgent_) {
            platform::window::set_glfw_urgency(window_, false);
            urgent_ = false;
        }
        renderer_->new_frame();
        // Rewrites the display size and mouse position in the IO, so it has to come after
        // new_frame() and before ImGui::NewFrame() reads them.
        frame_in_points(scale_);
        ImGui::NewFrame();
        draw(frame);
        ImGui::Render();
        static constexpr float kClear[3] = {247.0f / 255.0f, 249.0f / 255.0f, 252.0f / 255.0f};
        const auto drawn = renderer_->render(ImGui::GetDrawData(), kClear);
        // These releases reach ImGui after this frame's NewFrame(), so they count in the next
        // frame, which is requested at once.
        const auto releases = state_.keys.after_frame();
        for (const auto& r : releases)
            ImGui_ImplGlfw_KeyCallback(window_, r.key, r.scancode, GLFW_RELEASE, r.mods);
        if (!releases.empty()) repainter_->request();
        renderer_->end();
        // Drawn for this frame already; later frames draw the chat in the host window.
        if (!drawn) {
            logger()->warn("a janela da conversa não desenha; mostrando a conversa na janela principal{}",
                           core::log::field("error", drawn.error()));
            // The closing is left to end_host_frame(), when cs has put the other context back.
            failed_ = true;
        }
        return true;
    }

    void raise() override {
        if (!window_) return;
        if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
        // GLFW expects a window to be visible before it takes the focus, so one not yet mapped
        // only gets the frame requested below.
        if (mapped_) glfwFocusWindow(window_);
        repainter_->request();
    }

    void request_attention() override {
        if (!window_) return;
        glfwRequestWindowAttention(window_);
        // Once the platform call has returned true it is not repeated until show() sees the focus
        // and withdraws the urgency; after a false, the next request tries again.
        if (!urgent_) urgent_ = platform::window::set_glfw_urgency(window_, true);
    }

    void end_host_frame() override {
        if (!shown_ || failed_) close();
        shown_ = false;
    }

    // Shuts the renderer down while the viewport's context is current, then destroys the context
    // and last the window. Without a window it does nothing, so the destructor may call it after
    // an earlier close.
    void close() override {
        if (!window_) return;
        {
            ContextSwitch cs(state_.context);
            renderer_->shutdown();
        }
        renderer_.reset();
        ImGui::DestroyContext(state_.context);
        state_.context = nullptr;
        platform::window::forget_glfw_window(window_);
        glfwDestroyWindow(window_);
        window_ = nullptr;
        mapped_ = false;
        urgent_ = false;
    }

private:
    // The renderer comes first because it supplies hints the window must be created with. Each
    // failure undoes what was made so far, and window_ is set last, so the other methods find a
    // complete window or none.
    bool open(const call_ui::ViewportDescription& d) {
        renderer_ = gpu_->window_renderer(host_);
        if (!renderer_) {
            logger()->warn("a janela da conversa não foi criada; mostrando a conversa na janela principal");
            return false;
        }
        base_window_hints();
        glfwWindowHint(GLFW_FLOATING, d.always_on_top ? GLFW_TRUE : GLFW_FALSE);
        renderer_->window_hints();
        GLFWwindow* w = glfwCreateWindow(pixels(d.width), pixels(d.height), d.title.c_str(), nullptr,
                                         renderer_->shares_host_context() ? host_ : nullptr);
        // GLFW keeps hints for every window made afterwards, so they are reset on success and
        // failure alike.
        glfwDefaultWindowHints();
        if (w == nullptr) {
            logger()->warn("a janela da conversa não foi criada; mostrando a conversa na janela principal");
            renderer_.reset();
            return false;
        }
        // The window is still unmapped here, because base_window_hints() turned GLFW_VISIBLE off
        // and only show() maps it.
        platform::window::exclude_glfw_window_before_show(w);
        glfwSetWindowSizeLimits(w, pixels(d.min_width), pixels(d.min_height), GLFW_DONT_CARE, GLFW_DONT_CARE);
        if (d.icon) {
            // GLFW copies the pixels before the call returns, so the shared icon is only read.
            GLFWimage image{static_cast<int>(d.icon->width), static_cast<int>(d.icon->height),
                            const_cast<unsigned char*>(d.icon->rgba.data())};
            glfwSetWindowIcon(w, 1, &image);
        }
        glfwSetWindowPos(w, pixels(d.x), pixels(d.y));
        // Built for the first window only. ImGui does not own an atlas passed to CreateContext(),
        // so it survives DestroyContext() and serves the next window.
        if (!atlas_) {
            atlas_ = std::make_unique<ImFontAtlas>();
            fonts_ = host_ui::load_fonts(*atlas_, scale_);
            atlas_side_ = render::atlas_max();
            host_ui::build_font_atlas(*atlas_, fonts_, atlas_side_);
        }
        // show() gets here in the middle of a host frame, so the context found current is put back
        // on success and on failure.
        ImGuiContext* previous = ImGui::GetCurrentContext();
        state_.context = ImGui::CreateContext(atlas_.get());
        state_.repainter = repainter_;
        ImGui::SetCurrentContext(state_.context);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        render::apply_style();
        glfwSetWindowUserPointer(w, &state_);
        if (auto r = renderer_->init(w); !r) {
            renderer_->shutdown();
            renderer_.reset();
            ImGui::DestroyContext(state_.context);
            state_.context = nullptr;
            ImGui::SetCurrentContext(previous);
            platform::window::forget_glfw_window(w);
            glfwDestroyWindow(w);
            logger()->warn("a janela da conversa não desenha; mostrando a conversa na janela principal{}",
                           core::log::field("error", r.error()));
            return false;
        }
        // Installed while the new context is still current, because the clipboard functions go
        // into the current context's IO.
        install_callbacks(w);
        ImGui::SetCurrentContext(previous);
        window_ = w;
        return true;
    }

    // Rounds to the nearest whole pixel: 378 points at scale 1.25 are 472.5 pixels and give 473.
    int pixels(float points) const { return static_cast<int>(std::lround(points * scale_)); }

    GLFWwindow* host_;
    std::shared_ptr<Repainter> repainter_;
    GpuBackend* gpu_;
    float scale_;
    bool failed_ = false;
    std::unique_ptr<WindowRenderer> renderer_;
    GLFWwindow* window_ = nullptr;
    // The window's user pointer is the address of this member, so the Viewport must not move while
    // window_ exists.
    GlfwWindowState state_;
    std::unique_ptr<ImFontAtlas> atlas_;
    host_ui::Fonts fonts_;
    std::optional<std::uint32_t> atlas_side_;
    bool shown_ = false;
    bool mapped_ = false;
    bool urgent_ = false;
};

}  // namespace

std::shared_ptr<GlfwViewport> make_glfw_viewport(GLFWwindow* host, std::shared_ptr<Repainter> repainter,
                                                 GpuBackend* gpu, float scale) {
    return std::make_shared<Viewport>(host, std::move(repainter), gpu, scale);
}

}  // namespace telvano::app::ui
