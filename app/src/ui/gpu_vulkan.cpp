// Vulkan through the toolkit's back-end and its window helpers: lavapipe for the software
// attempt (the CPU adapter), any other adapter for the hardware one.

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>
#include <fmt/format.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <vector>

#include "ui/gpu_backend.hpp"
#include "ui/vulkan_gpu.hpp"

namespace telvano::app::ui {
namespace {

// Types that Vulkan may add later fall under Other, so the result is always one of the known
// kinds.
render::DeviceType device_type(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return render::DeviceType::IntegratedGpu;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return render::DeviceType::DiscreteGpu;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return render::DeviceType::VirtualGpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return render::DeviceType::Cpu;
        default: return render::DeviceType::Other;
    }
}

// The four usual 8-bit formats get a readable name for the engine report; another one shows its
// number, so the value 64 reads "VkFormat(64)".
std::string format_name(VkFormat f) {
    switch (f) {
        case VK_FORMAT_B8G8R8A8_UNORM: return "Bgra8Unorm";
        case VK_FORMAT_R8G8B8A8_UNORM: return "Rgba8Unorm";
        case VK_FORMAT_B8G8R8A8_SRGB: return "Bgra8UnormSrgb";
        case VK_FORMAT_R8G8B8A8_SRGB: return "Rgba8UnormSrgb";
        default: return fmt::format("VkFormat({})", static_cast<int>(f));
    }
}

// Used for each candidate before the choice and again for the chosen device, so that both are
// described in the same way.
render::AdapterInfo adapter_info(const VkPhysicalDeviceProperties& p, const vk::Device::Driver& driver) {
    render::AdapterInfo a;
    a.name = p.deviceName;
    a.type = device_type(p.deviceType);
    a.driver = driver.name;
    a.driver_info = driver.info;
    a.max_texture_2d = p.limits.maxImageDimension2D;
    return a;
}

// The chat window: its own swapchain and toolkit back-ends on the host's device.
class VulkanWindow final : public WindowRenderer {
public:
    // Shares ownership of the device and the textures, so they stay alive while this window
    // exists, even after the backend has let go of them.
    VulkanWindow(std::shared_ptr<vk::Device> device, std::shared_ptr<vk::Textures> textures)
        : surface_(std::move(device), std::move(textures), false) {}
    ~VulkanWindow() override { shutdown(); }

    // GLFW would otherwise create an OpenGL context with the window, and a window with one can't
    // be given a Vulkan surface.
    void window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }
    bool shares_host_context() const override { return false; }

    // The order matters: the GLFW back-end, then the surface, then the toolkit's renderer on it,
    // and the fonts last. An error returns at once and leaves what was started to shutdown.
    std::expected<void, std::string> init(GLFWwindow* window) override {
        if (!ImGui_ImplGlfw_InitForVulkan(window, false))
            return std::unexpected("o toolkit não iniciou sobre a janela");
        glfw_ = true;
        if (auto r = surface_.create(window); !r) return r;
        if (auto r = surface_.init_toolkit(); !r) return r;
        return surface_.upload_fonts();
    }
    // Vulkan has no current context to switch, so there is nothing to do around a frame.
    void begin() override {}
    void end() override {}
    void new_frame() override {
        surface_.new_frame();
        ImGui_ImplGlfw_NewFrame();
    }
    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) override {
        return surface_.render(data, clear);
    }
    std::expected<void, std::string> upload_fonts() override { return surface_.upload_fonts(); }
    // The surface goes before the GLFW back-end, the reverse of init. The destructor calls this
    // again after an explicit shutdown, so destroying the surface has to bear being repeated; the
    // flag covers the GLFW part.
    void shutdown() override {
        surface_.destroy();
        if (glfw_) ImGui_ImplGlfw_Shutdown();
        glfw_ = false;
    }

private:
    vk::Surface surface_;
    bool glfw_ = false;
};

class VulkanBackend final : public GpuBackend {
public:
    explicit VulkanBackend(bool software) : software_(software) {}
    ~VulkanBackend() override { shutdown(); }

    void window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

    // Builds from the bottom up: device, textures, surface, toolkit renderer. The adapter is
    // picked in a callback while the device is being created. Unlike VulkanWindow::init this does
    // not upload the fonts, so upload_fonts must be called separately.
    std::expected<render::EngineInfo, std::string> init(GLFWwindow* window) override {
        if (!glfwVulkanSupported()) return std::unexpected("Vulkan indisponível nesta máquina");
        std::uint32_t ext_count = 0;
        // The array belongs to GLFW and must not be freed; its pointers are copied into a vector
        // for the device.
        const char** extensions = glfwGetRequiredInstanceExtensions(&ext_count);
        if (!extensions) return std::unexpected("Vulkan sem superfície para janelas");
        device_ = std::make_shared<vk::Device>();
        const render::GpuSetup setup = render::gpu_setup(software_);
        std::vector<render::AdapterInfo> adapters;
        // The callback gets the properties of the adapters found and answers with an index into
        // them. It reads device_->drivers with the same index, so that list must be filled, in the
        // same order, before the callback runs.
        auto made = device_->create(std::vector<const char*>(extensions, extensions + ext_count), true,
                                    [&](const std::vector<VkPhysicalDeviceProperties>& props)
                                        -> std::expected<std::size_t, std::string> {
                                        for (std::size_t i = 0; i < props.size(); ++i)
                                            adapters.push_back(adapter_info(props[i], device_->drivers[i]));
                                        auto pick = setup.select_adapter(adapters);
                                        if (!pick) return std::unexpected(pick.error());
                                        return *pick;
                                    });
        if (!made) return std::unexpected(made.error());
        // Described again from the created device, and the request is derived from that;
        // max_texture_side answers from the request.
        adapter_ = adapter_info(device_->properties, device_->driver);
        request_ = setup.device_request(adapter_);
        textures_ = std::make_shared<vk::Textures>(device_);
        surface_ = std::make_unique<vk::Surface>(device_, textures_, true);
        if (auto r = surface_->create(window); !r) return std::unexpected(r.error());
        if (auto r = surface_->init_toolkit(); !r) return std::unexpected(r.error());

        render::EngineInfo engine;
        // Carries all the adapters seen as well as the chosen one, so the report also shows what
        // was passed over.
        engine.wgpu = render::WgpuEngine{adapter_, format_name(surface_->format()), adapters};
        return engine;
    }

    // Has a real value only after init, which fills the request.
    std::optional<std::uint32_t> max_texture_side() const override { return request_.max_texture_2d; }

    std::expected<void, std::string> upload_fonts() override { return surface_->upload_fonts(); }

    void new_frame() override { surface_->new_frame(); }

    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) override {
        return surface_->render(data, clear);
    }

    void shutdown() override {
        // The device itself goes with the last of its users (the textures, the chat window).
        surface_.reset();
        // Drops only the backend's own share. A chat window still open keeps the textures and the
        // device until it goes.
        textures_.reset();
        device_.reset();
    }

    std::unique_ptr<WindowRenderer> window_renderer(GLFWwindow*) override {
        // There is no device before init or after shutdown, so the caller must be ready for null.
        // The host window is not needed, because it is the device that is shared.
        if (!device_) return nullptr;
        return std::make_unique<VulkanWindow>(device_, textures_);
    }

    // Null before init has made the textures and after shutdown.
    std::shared_ptr<call_ui::TextureSink> textures() override { return textures_; }

private:
    bool software_;
    std::shared_ptr<vk::Device> device_;
    std::shared_ptr<vk::Textures> textures_;
    std::unique_ptr<vk::Surface> surface_;
    render::AdapterInfo adapter_;
    render::DeviceRequest request_;
};

}  // namespace

// Only stores the choice of adapter; Vulkan is first touched in init.
std::unique_ptr<GpuBackend> make_vulkan_backend(bool software) {
    return std::make_unique<VulkanBackend>(software);
}

}  // namespace telvano::app::ui
