// OpenGL 3.3 core through the toolkit's back-end; the few calls of our own come from GLFW's
// loader, so nothing links libGL directly.

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "ui/gpu_backend.hpp"

namespace telvano::app::ui {
namespace {

constexpr unsigned kMaxTextureSize = 0x0D33;
constexpr unsigned kColorBufferBit = 0x4000;

using GetIntegerv = void (*)(unsigned, int*);
using Viewport = void (*)(int, int, int, int);
using ClearColor = void (*)(float, float, float, float);
using Clear = void (*)(unsigned);

class GlBackend final : public GpuBackend {
public:
    void window_hints() override {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    }

    std::expected<render::EngineInfo, std::string> init(GLFWwindow* window) override {
        window_ = window;
        glfwMakeContextCurrent(window);
        glfwSwapInterval(1);
        get_integerv_ = reinterpret_cast<GetIntegerv>(glfwGetProcAddress("glGetIntegerv"));
        viewport_ = reinterpret_cast<Viewport>(glfwGetProcAddress("glViewport"));
        clear_color_ = reinterpret_cast<ClearColor>(glfwGetProcAddress("glClearColor"));
        clear_ = reinterpret_cast<Clear>(glfwGetProcAddress("glClear"));
        if (!get_integerv_ || !viewport_ || !clear_color_ || !clear_)
            return std::unexpected("OpenGL sem as funções básicas");
        int side = 0;
        get_integerv_(kMaxTextureSize, &side);
        if (side > 0) max_side_ = static_cast<std::uint32_t>(side);
        if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return std::unexpected("OpenGL 3.3 indisponível");
        initialised_ = true;
        render::EngineInfo info;
        info.glow = render::GlowEngine{};
        return info;
    }

    std::optional<std::uint32_t> max_texture_side() const override { return max_side_; }

    std::expected<void, std::string> upload_fonts() override {
        // The first frame creates the device objects, the font texture among them.
        if (!drawn_) return {};
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        if (!ImGui_ImplOpenGL3_CreateFontsTexture())
            return std::unexpected("textura das fontes não foi criada");
        return {};
    }

    void new_frame() override {
        ImGui_ImplOpenGL3_NewFrame();
        drawn_ = true;
    }

    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) override {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        viewport_(0, 0, w, h);
        clear_color_(clear[0], clear[1], clear[2], 1.0f);
        clear_(kColorBufferBit);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        glfwSwapBuffers(window_);
        return {};
    }

    void shutdown() override {
        if (initialised_) ImGui_ImplOpenGL3_Shutdown();
        initialised_ = false;
    }

private:
    GLFWwindow* window_ = nullptr;
    bool initialised_ = false;
    bool drawn_ = false;
    std::optional<std::uint32_t> max_side_;
    GetIntegerv get_integerv_ = nullptr;
    Viewport viewport_ = nullptr;
    ClearColor clear_color_ = nullptr;
    Clear clear_ = nullptr;
};

}  // namespace

std::unique_ptr<GpuBackend> make_gl_backend() {
    return std::make_unique<GlBackend>();
}

}  // namespace telvano::app::ui
