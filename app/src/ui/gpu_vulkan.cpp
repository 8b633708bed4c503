// Vulkan through the toolkit's back-end.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "ui/gpu_backend.hpp"

namespace telvano::app::ui {
namespace {

class VulkanBackend final : public GpuBackend {
public:
    explicit VulkanBackend(bool software) : software_(software) {}
    void window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }
    std::expected<render::EngineInfo, std::string> init(GLFWwindow*) override {
        return std::unexpected(software_ ? "Vulkan indisponível" : "Vulkan indisponível");
    }
    std::optional<std::uint32_t> max_texture_side() const override { return std::nullopt; }
    std::expected<void, std::string> upload_fonts() override { return {}; }
    void new_frame() override {}
    std::expected<void, std::string> render(ImDrawData*, const float[3]) override { return {}; }
    void shutdown() override {}

private:
    bool software_;
};

}  // namespace

std::unique_ptr<GpuBackend> make_vulkan_backend(bool software) {
    return std::make_unique<VulkanBackend>(software);
}

}  // namespace telvano::app::ui
