#include "ui/chat_window_glfw.hpp"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdint>

#include "telvano/core/log.hpp"
#include "telvano/platform/window.hpp"
#include "ui/host_app.hpp"
#include "ui/key_hold.hpp"

namespace telvano::app::ui {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host_ui");
    return l;
}

// The few OpenGL calls of our own, from GLFW's loader.
struct Gl {
    void (*viewport)(int, int, int, int) = nullptr;
    void (*clear_color)(float, float, float, float) = nullptr;
    void (*clear)(unsigned) = nullptr;
    void (*gen_textures)(int, unsigned*) = nullptr;
    void (*delete_textures)(int, const unsigned*) = nullptr;
    void (*bind_texture)(unsigned, unsigned) = nullptr;
    void (*tex_parameteri)(unsigned, unsigned, int) = nullptr;
    void (*tex_image_2d)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*) = nullptr;
    void (*tex_sub_image_2d)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*) = nullptr;
    void (*pixel_storei)(unsigned, int) = nullptr;
    void (*get_integerv)(unsigned, int*) = nullptr;

    template <class F>
    static void load(F& f, const char* name) {
        f = reinterpret_cast<F>(glfwGetProcAddress(name));
    }
    bool load_all() {
        load(viewport, "glViewport");
        load(clear_color, "glClearColor");
        load(clear, "glClear");
        load(gen_textures, "glGenTextures");
        load(delete_textures, "glDeleteTextures");
        load(bind_texture, "glBindTexture");
        load(tex_parameteri, "glTexParameteri");
        load(tex_image_2d, "glTexImage2D");
        load(tex_sub_image_2d, "glTexSubImage2D");
        load(pixel_storei, "glPixelStorei");
        load(get_integerv, "glGetIntegerv");
        return viewport && clear_color && clear && gen_textures && delete_textures && bind_texture &&
               tex_parameteri && tex_image_2d && tex_sub_image_2d && pixel_storei && get_integerv;
    }
};

constexpr unsigned kTexture2d = 0x0DE1, kMinFilter = 0x2801, kMagFilter = 0x2800, kLinear = 0x2601,
                   kWrapS = 0x2802, kWrapT = 0x2803, kClampToEdge = 0x812F, kRgba = 0x1908, kRgba8 = 0x8058,
                   kUnsignedByte = 0x1401, kUnpackAlignment = 0x0CF5, kUnpackRowLength = 0x0CF2,
                   kTextureBinding2d = 0x8069, kColorBufferBit = 0x4000;

class GlTextures final : public call_ui::TextureSink {
public:
    std::optional<call_ui::Texture> create(std::string_view name, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) override {
        if (!ready()) return std::nullopt;
        unsigned id = 0;
        gl_.gen_textures(1, &id);
        if (id == 0) return std::nullopt;
        Bound bound(gl_, id);
        gl_.tex_parameteri(kTexture2d, kMinFilter, static_cast<int>(kLinear));
        gl_.tex_parameteri(kTexture2d, kMagFilter, static_cast<int>(kLinear));
        gl_.tex_parameteri(kTexture2d, kWrapS, static_cast<int>(kClampToEdge));
        gl_.tex_parameteri(kTexture2d, kWrapT, static_cast<int>(kClampToEdge));
        gl_.tex_image_2d(kTexture2d, 0, static_cast<int>(kRgba8), static_cast<int>(width),
                         static_cast<int>(height), 0, kRgba, kUnsignedByte, rgba.data());
        return call_ui::Texture{reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), width, height,
                                std::string(name)};
    }

    void update(call_ui::Texture& texture, std::span<const std::uint8_t> rgba) override {
        if (!ready()) return;
        Bound bound(gl_, id_of(texture));
        gl_.tex_sub_image_2d(kTexture2d, 0, 0, 0, static_cast<int>(texture.width),
                             static_cast<int>(texture.height), kRgba, kUnsignedByte, rgba.data());
    }

    void free(call_ui::Texture& texture) override {
        if (!ready()) return;
        const unsigned id = id_of(texture);
        gl_.delete_textures(1, &id);
        texture.id = nullptr;
    }

private:
    static unsigned id_of(const call_ui::Texture& t) {
        return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(t.id));
    }
    bool ready() {
        if (!loaded_) ok_ = gl_.load_all(), loaded_ = true;
        return ok_;
    }
    // Binds a texture with tightly packed rows and puts the previous binding back.
    struct Bound {
        Bound(Gl& g, unsigned id) : gl(g) {
            gl.get_integerv(kTextureBinding2d, &previous);
            gl.get_integerv(kUnpackAlignment, &alignment);
            gl.get_integerv(kUnpackRowLength, &row_length);
            gl.bind_texture(kTexture2d, id);
            gl.pixel_storei(kUnpackAlignment, 4);
            gl.pixel_storei(kUnpackRowLength, 0);
        }
        ~Bound() {
            gl.pixel_storei(kUnpackAlignment, alignment);
            gl.pixel_storei(kUnpackRowLength, row_length);
            gl.bind_texture(kTexture2d, static_cast<unsigned>(previous));
        }
        Gl& gl;
        int previous = 0, alignment = 4, row_length = 0;
    };

    Gl gl_;
    bool loaded_ = false, ok_ = false;
};

// What the viewport window's callbacks reach.
struct ViewportWindowState {
    ImGuiContext* context = nullptr;
    std::shared_ptr<Repainter> repainter;
    KeyHold keys;
};

ViewportWindowState& state_of(GLFWwindow* w) {
    return *static_cast<ViewportWindowState*>(glfwGetWindowUserPointer(w));
}

// Each callback runs with the viewport's own context current and puts the previous one back.
class ContextSwitch {
public:
    explicit ContextSwitch(ImGuiContext* c) : previous_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(c);
    }
    ~ContextSwitch() { ImGui::SetCurrentContext(previous_); }
    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    ImGuiContext* previous_;
};

void install_callbacks(GLFWwindow* window) {
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
        state_of(w).repainter->request();
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
        state_of(w).repainter->request();
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { state_of(w).repainter->request(); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
        state_of(w).repainter->request();
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_ScrollCallback(w, x, y);
        state_of(w).repainter->request();
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        ViewportWindowState& s = state_of(w);
        if (s.keys.pass(key, scancode, action, mods)) {
            ContextSwitch cs(s.context);
            ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
        }
        s.repainter->request();
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_CharCallback(w, c);
        state_of(w).repainter->request();
    });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) { state_of(w).repainter->request(); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { state_of(w).repainter->request(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { state_of(w).repainter->request(); });
}

class Viewport final : public GlfwViewport {
public:
    Viewport(GLFWwindow* host, std::shared_ptr<Repainter> repainter, bool gl)
        : host_(host), repainter_(std::move(repainter)), gl_capable_(gl) {}
    ~Viewport() override { close(); }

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
            if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) {
                under = monitors[i];
                break;
            }
        }
        const GLFWvidmode* mode = glfwGetVideoMode(under);
        if (mode == nullptr) return std::nullopt;
        return std::pair<float, float>{static_cast<float>(mode->width), static_cast<float>(mode->height)};
    }

    bool show(const call_ui::ViewportDescription& d,
              const std::function<void(const call_ui::ViewportFrame&)>& draw) override {
        if (!gl_capable_ || failed_) return false;
        shown_ = true;
        if (!window_ && !open(d)) {
            failed_ = true;
            return false;
        }
        ContextSwitch cs(state_.context);
        glfwMakeContextCurrent(window_);
        if (d.visible && !mapped_) {
            glfwShowWindow(window_);
            mapped_ = true;
        }
        call_ui::ViewportFrame frame;
        frame.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
        frame.fonts = &fonts_;
        if (glfwWindowShouldClose(window_)) {
            frame.close_requested = true;
            glfwSetWindowShouldClose(window_, GLFW_FALSE);
        }
        if (frame.focused && urgent_) {
            platform::window::set_glfw_urgency(window_, false);
            urgent_ = false;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        draw(frame);
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        gl_.viewport(0, 0, w, h);
        gl_.clear_color(247.0f / 255.0f, 249.0f / 255.0f, 252.0f / 255.0f, 1.0f);
        gl_.clear(kColorBufferBit);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
        const auto releases = state_.keys.after_frame();
        for (const auto& r : releases)
            ImGui_ImplGlfw_KeyCallback(window_, r.key, r.scancode, GLFW_RELEASE, r.mods);
        if (!releases.empty()) repainter_->request();
        glfwMakeContextCurrent(host_);
        return true;
    }

    void request_attention() override {
        if (!window_) return;
        glfwRequestWindowAttention(window_);
        if (!urgent_) urgent_ = platform::window::set_glfw_urgency(window_, true);
    }

    void end_host_frame() override {
        if (!shown_) close();
        shown_ = false;
    }

    void close() override {
        if (!window_) return;
        {
            ContextSwitch cs(state_.context);
            glfwMakeContextCurrent(window_);
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        ImGui::DestroyContext(state_.context);
        state_.context = nullptr;
        platform::window::forget_glfw_window(window_);
        glfwDestroyWindow(window_);
        window_ = nullptr;
        mapped_ = false;
        urgent_ = false;
        glfwMakeContextCurrent(host_);
    }

private:
    bool open(const call_ui::ViewportDescription& d) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_FLOATING, d.always_on_top ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        GLFWwindow* w = glfwCreateWindow(static_cast<int>(d.width), static_cast<int>(d.height),
                                         d.title.c_str(), nullptr, host_);
        glfwDefaultWindowHints();
        if (w == nullptr) {
            logger()->warn("a janela da conversa não foi criada; mostrando a conversa na janela principal");
            glfwMakeContextCurrent(host_);
            return false;
        }
        platform::window::exclude_glfw_window_before_show(w);
        glfwSetWindowSizeLimits(w, static_cast<int>(d.min_width), static_cast<int>(d.min_height),
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
        if (d.icon) {
            GLFWimage image{static_cast<int>(d.icon->width), static_cast<int>(d.icon->height),
                            const_cast<unsigned char*>(d.icon->rgba.data())};
            glfwSetWindowIcon(w, 1, &image);
        }
        glfwSetWindowPos(w, static_cast<int>(d.x), static_cast<int>(d.y));
        if (!atlas_) {
            atlas_ = std::make_unique<ImFontAtlas>();
            fonts_ = host_ui::load_fonts(*atlas_);
            host_ui::build_font_atlas(*atlas_, fonts_, render::atlas_max());
        }
        ImGuiContext* previous = ImGui::GetCurrentContext();
        state_.context = ImGui::CreateContext(atlas_.get());
        state_.repainter = repainter_;
        ImGui::SetCurrentContext(state_.context);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        render::apply_style();
        glfwSetWindowUserPointer(w, &state_);
        glfwMakeContextCurrent(w);
        glfwSwapInterval(0);
        const bool ok = gl_.load_all() && ImGui_ImplGlfw_InitForOpenGL(w, false);
        const bool renderer = ok && ImGui_ImplOpenGL3_Init("#version 330 core");
        if (!renderer) {
            if (ok) ImGui_ImplGlfw_Shutdown();
            ImGui::DestroyContext(state_.context);
            state_.context = nullptr;
            ImGui::SetCurrentContext(previous);
            platform::window::forget_glfw_window(w);
            glfwDestroyWindow(w);
            glfwMakeContextCurrent(host_);
            logger()->warn("a janela da conversa não desenha; mostrando a conversa na janela principal");
            return false;
        }
        install_callbacks(w);
        ImGui::SetCurrentContext(previous);
        glfwMakeContextCurrent(host_);
        window_ = w;
        return true;
    }

    GLFWwindow* host_;
    std::shared_ptr<Repainter> repainter_;
    bool gl_capable_;
    bool failed_ = false;
    GLFWwindow* window_ = nullptr;
    ViewportWindowState state_;
    std::unique_ptr<ImFontAtlas> atlas_;
    host_ui::Fonts fonts_;
    Gl gl_;
    bool shown_ = false;
    bool mapped_ = false;
    bool urgent_ = false;
};

}  // namespace

std::shared_ptr<GlfwViewport> make_glfw_viewport(GLFWwindow* host, std::shared_ptr<Repainter> repainter,
                                                 bool gl) {
    return std::make_shared<Viewport>(host, std::move(repainter), gl);
}

std::shared_ptr<call_ui::TextureSink> make_gl_textures() {
    return std::make_shared<GlTextures>();
}

}  // namespace telvano::app::ui
