// Vulkan through the toolkit's back-end and its window helpers: lavapipe for the software
// attempt (the CPU adapter), any other adapter for the hardware one.

#include <backends/imgui_impl_vulkan.h>
#include <fmt/format.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <atomic>
#include <vector>

#include "ui/gpu_backend.hpp"

namespace telvano::app::ui {
namespace {

// The toolkit reports its own Vulkan failures here; the next step of ours turns them into an
// error of the attempt.
std::atomic<int> last_vk_error{0};
void check_vk(VkResult r) {
    if (r < 0) last_vk_error.store(static_cast<int>(r));
}

std::string vk_text(VkResult r) {
    return fmt::format("Vulkan: erro {}", static_cast<int>(r));
}

render::DeviceType device_type(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return render::DeviceType::IntegratedGpu;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return render::DeviceType::DiscreteGpu;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return render::DeviceType::VirtualGpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return render::DeviceType::Cpu;
        default: return render::DeviceType::Other;
    }
}

std::string format_name(VkFormat f) {
    switch (f) {
        case VK_FORMAT_B8G8R8A8_UNORM: return "Bgra8Unorm";
        case VK_FORMAT_R8G8B8A8_UNORM: return "Rgba8Unorm";
        case VK_FORMAT_B8G8R8A8_SRGB: return "Bgra8UnormSrgb";
        case VK_FORMAT_R8G8B8A8_SRGB: return "Rgba8UnormSrgb";
        default: return fmt::format("VkFormat({})", static_cast<int>(f));
    }
}

class VulkanBackend final : public GpuBackend {
public:
    explicit VulkanBackend(bool software) : software_(software) {}
    ~VulkanBackend() override { shutdown(); }

    void window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

    std::expected<render::EngineInfo, std::string> init(GLFWwindow* window) override {
        window_ = window;
        if (!glfwVulkanSupported()) return std::unexpected("Vulkan indisponível nesta máquina");
        std::uint32_t ext_count = 0;
        const char** extensions = glfwGetRequiredInstanceExtensions(&ext_count);
        if (!extensions) return std::unexpected("Vulkan sem superfície para janelas");
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "velmora";
        app.apiVersion = VK_API_VERSION_1_0;
        VkInstanceCreateInfo ici{};
        ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ici.pApplicationInfo = &app;
        ici.enabledExtensionCount = ext_count;
        ici.ppEnabledExtensionNames = extensions;
        if (VkResult r = vkCreateInstance(&ici, nullptr, &instance_); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));

        std::uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance_, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance_, &count, devices.data());
        devices.resize(count);
        std::vector<render::AdapterInfo> adapters;
        for (VkPhysicalDevice d : devices) {
            VkPhysicalDeviceProperties p{};
            vkGetPhysicalDeviceProperties(d, &p);
            render::AdapterInfo a;
            a.name = p.deviceName;
            a.type = device_type(p.deviceType);
            a.driver = fmt::format("{:#x}", p.vendorID);
            a.driver_info = fmt::format("{}", p.driverVersion);
            a.max_texture_2d = p.limits.maxImageDimension2D;
            adapters.push_back(std::move(a));
        }
        const render::GpuSetup setup = render::gpu_setup(software_);
        auto pick = setup.select_adapter(adapters);
        if (!pick) return std::unexpected(pick.error());
        physical_ = devices[*pick];
        adapter_ = adapters[*pick];
        request_ = setup.device_request(adapter_);

        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, nullptr);
        std::vector<VkQueueFamilyProperties> props(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, props.data());
        for (std::uint32_t i = 0; i < families; ++i) {
            if ((props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
                glfwGetPhysicalDevicePresentationSupport(instance_, physical_, i)) {
                family_ = i;
                break;
            }
        }
        if (family_ == UINT32_MAX) return std::unexpected("o adaptador não desenha nesta tela");

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo qci{};
        qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qci.queueFamilyIndex = family_;
        qci.queueCount = 1;
        qci.pQueuePriorities = &priority;
        const char* device_extensions[] = {"VK_KHR_swapchain"};
        VkDeviceCreateInfo dci{};
        dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        dci.enabledExtensionCount = 1;
        dci.ppEnabledExtensionNames = device_extensions;
        if (VkResult r = vkCreateDevice(physical_, &dci, nullptr, &device_); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));
        vkGetDeviceQueue(device_, family_, 0, &queue_);

        VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16}};
        VkDescriptorPoolCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pci.maxSets = 16;
        pci.poolSizeCount = 1;
        pci.pPoolSizes = sizes;
        if (VkResult r = vkCreateDescriptorPool(device_, &pci, nullptr, &pool_); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));

        VkSurfaceKHR surface = VK_NULL_HANDLE;
        if (VkResult r = glfwCreateWindowSurface(instance_, window, nullptr, &surface); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));
        wd_.Surface = surface;
        window_made_ = true;
        VkBool32 supported = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(physical_, family_, surface, &supported);
        if (!supported) return std::unexpected("o adaptador não desenha nesta janela");
        const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
        wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface, formats, 2,
                                                                  VK_COLORSPACE_SRGB_NONLINEAR_KHR);
        const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
        wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(physical_, surface, modes, 1);
        if (auto r = resize(); !r) return std::unexpected(r.error());

        ImGui_ImplVulkan_InitInfo info{};
        info.Instance = instance_;
        info.PhysicalDevice = physical_;
        info.Device = device_;
        info.QueueFamily = family_;
        info.Queue = queue_;
        info.DescriptorPool = pool_;
        info.MinImageCount = kMinImages;
        info.ImageCount = wd_.ImageCount;
        info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
        info.CheckVkResultFn = check_vk;
        if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass))
            return std::unexpected("o toolkit não iniciou sobre Vulkan");
        backend_ = true;

        render::EngineInfo engine;
        engine.wgpu = render::WgpuEngine{adapter_, format_name(wd_.SurfaceFormat.format), adapters};
        return engine;
    }

    std::optional<std::uint32_t> max_texture_side() const override { return request_.max_texture_2d; }

    std::expected<void, std::string> upload_fonts() override {
        ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
        if (VkResult r = vkResetCommandPool(device_, fd.CommandPool, 0); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(fd.CommandBuffer, &begin);
        ImGui_ImplVulkan_CreateFontsTexture(fd.CommandBuffer);
        vkEndCommandBuffer(fd.CommandBuffer);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &fd.CommandBuffer;
        if (VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));
        if (VkResult r = vkDeviceWaitIdle(device_); r != VK_SUCCESS) return std::unexpected(vk_text(r));
        ImGui_ImplVulkan_DestroyFontUploadObjects();
        return {};
    }

    void new_frame() override {
        if (rebuild_) (void)resize();
        ImGui_ImplVulkan_NewFrame();
    }

    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) override {
        if (data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0 || rebuild_) return {};
        for (int i = 0; i < 3; ++i) wd_.ClearValue.color.float32[i] = clear[i];
        wd_.ClearValue.color.float32[3] = 1.0f;
        VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
        VkSemaphore complete = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
        VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE,
                                           &wd_.FrameIndex);
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
            rebuild_ = true;
            return {};
        }
        if (r != VK_SUCCESS) return std::unexpected(vk_text(r));
        ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
        vkWaitForFences(device_, 1, &fd.Fence, VK_TRUE, UINT64_MAX);
        vkResetFences(device_, 1, &fd.Fence);
        vkResetCommandPool(device_, fd.CommandPool, 0);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(fd.CommandBuffer, &begin);
        VkRenderPassBeginInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = wd_.RenderPass;
        pass.framebuffer = fd.Framebuffer;
        pass.renderArea.extent.width = static_cast<std::uint32_t>(wd_.Width);
        pass.renderArea.extent.height = static_cast<std::uint32_t>(wd_.Height);
        pass.clearValueCount = 1;
        pass.pClearValues = &wd_.ClearValue;
        vkCmdBeginRenderPass(fd.CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
        ImGui_ImplVulkan_RenderDrawData(data, fd.CommandBuffer);
        vkCmdEndRenderPass(fd.CommandBuffer);
        vkEndCommandBuffer(fd.CommandBuffer);
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired;
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &fd.CommandBuffer;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &complete;
        if (r = vkQueueSubmit(queue_, 1, &submit, fd.Fence); r != VK_SUCCESS)
            return std::unexpected(vk_text(r));

        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &complete;
        present.swapchainCount = 1;
        present.pSwapchains = &wd_.Swapchain;
        present.pImageIndices = &wd_.FrameIndex;
        r = vkQueuePresentKHR(queue_, &present);
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
            rebuild_ = true;
            return {};
        }
        if (r != VK_SUCCESS) return std::unexpected(vk_text(r));
        wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
        if (const int e = last_vk_error.exchange(0); e != 0)
            return std::unexpected(vk_text(static_cast<VkResult>(e)));
        return {};
    }

    void shutdown() override {
        if (device_) vkDeviceWaitIdle(device_);
        if (backend_) ImGui_ImplVulkan_Shutdown();
        backend_ = false;
        if (window_made_) ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);
        window_made_ = false;
        if (pool_) vkDestroyDescriptorPool(device_, pool_, nullptr);
        pool_ = VK_NULL_HANDLE;
        if (device_) vkDestroyDevice(device_, nullptr);
        device_ = VK_NULL_HANDLE;
        if (instance_) vkDestroyInstance(instance_, nullptr);
        instance_ = VK_NULL_HANDLE;
    }

private:
    static constexpr std::uint32_t kMinImages = 2;

    std::expected<void, std::string> resize() {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        if (w <= 0 || h <= 0) return {};
        last_vk_error.store(0);
        if (backend_) ImGui_ImplVulkan_SetMinImageCount(kMinImages);
        ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, family_, nullptr, w, h,
                                               kMinImages);
        wd_.FrameIndex = 0;
        rebuild_ = false;
        if (const int e = last_vk_error.exchange(0); e != 0)
            return std::unexpected(vk_text(static_cast<VkResult>(e)));
        if (wd_.Swapchain == VK_NULL_HANDLE)
            return std::unexpected("Vulkan: a janela não tem cadeia de imagens");
        return {};
    }

    bool software_;
    GLFWwindow* window_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    std::uint32_t family_ = UINT32_MAX;
    render::AdapterInfo adapter_;
    render::DeviceRequest request_;
    ImGui_ImplVulkanH_Window wd_;
    bool window_made_ = false;
    bool backend_ = false;
    bool rebuild_ = false;
};

}  // namespace

std::unique_ptr<GpuBackend> make_vulkan_backend(bool software) {
    return std::make_unique<VulkanBackend>(software);
}

}  // namespace telvano::app::ui
