/*
 * Sets up Vulkan for the windows and draws the toolkit's frames with it. Device owns the instance,
 * the logical device and one queue, and tracks by serial which frames the GPU may still be using;
 * several Surfaces can share it. For a Surface the order is create, init_toolkit, upload_fonts,
 * then new_frame and render for each frame. A stale swapchain is only flagged by render and is
 * rebuilt by the next new_frame. Failures inside the toolkit's helpers arrive through a callback
 * and are collected by toolkit_error.
 */
#include "ui/vulkan_gpu.hpp"

#include <fmt/format.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace telvano::app::ui::vk {
namespace {

// The toolkit reports its own Vulkan failures here; the next step of ours turns them into an
// error.
std::atomic<int> last_vk_error{0};
// Negative results are errors; positive ones such as VK_SUBOPTIMAL_KHR are statuses and are
// ignored. A later error replaces one not yet read.
void check_vk(VkResult r) {
    if (r < 0) last_vk_error.store(static_cast<int>(r));
}

std::expected<void, std::string> toolkit_error() {
    // Reading also clears the value, so one failure is reported once and does not blame a later
    // step.
    if (const int e = last_vk_error.exchange(0); e != 0)
        return std::unexpected(vk_text(static_cast<VkResult>(e)));
    return {};
}

// Passed both to the back-end and to the swapchain helper, which must agree on it.
constexpr std::uint32_t kMinImages = 2;

// 1.1 where the loader has it: the driver's name and info need vkGetPhysicalDeviceProperties2.
std::uint32_t instance_version() {
    // A 1.0 loader lacks this function, so it is looked up at run time and a null result means
    // 1.0.
    const auto enumerate = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    std::uint32_t version = VK_API_VERSION_1_0;
    if (enumerate == nullptr || enumerate(&version) != VK_SUCCESS) return VK_API_VERSION_1_0;
    // Capped at what is used here: a 1.3 loader still gives 1.1.
    return version >= VK_API_VERSION_1_1 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;
}

bool has_extension(VkPhysicalDevice d, std::string_view name) {
    std::uint32_t count = 0;
    // The first call gets the count, the second fills the array. An incomplete list counts as a
    // failure and so as "not there".
    if (vkEnumerateDeviceExtensionProperties(d, nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> all(count);
    if (vkEnumerateDeviceExtensionProperties(d, nullptr, &count, all.data()) != VK_SUCCESS) return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (name == all[i].extensionName) return true;
    return false;
}

// Core in 1.2, an extension before; either way read through the 1.1 properties query.
Device::Driver driver_of(VkPhysicalDevice d, const VkPhysicalDeviceProperties& p, std::uint32_t instance) {
    // Both sides must reach 1.1: a 1.3 adapter under a 1.0 instance still gives empty texts, as
    // the query may not be called there.
    if (instance < VK_API_VERSION_1_1 || p.apiVersion < VK_API_VERSION_1_1) return {};
    if (p.apiVersion < VK_API_VERSION_1_2 && !has_extension(d, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME))
        return {};
    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 all{};
    all.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The query fills each structure on the pNext chain, which is how the driver's texts get into
    // `driver`.
    all.pNext = &driver;
    vkGetPhysicalDeviceProperties2(d, &all);
    // Both are fixed arrays that the driver need not fill to the end.
    const auto text = [](const char* s, std::size_t max) { return std::string(s, strnlen(s, max)); };
    return {text(driver.driverName, VK_MAX_DRIVER_NAME_SIZE),
            text(driver.driverInfo, VK_MAX_DRIVER_INFO_SIZE)};
}

}  // namespace

std::string vk_text(VkResult r) {
    return fmt::format("Vulkan: erro {}", static_cast<int>(r));
}

// The GPU must be idle before the device goes, and the device must go before the instance.
// Whatever was made from the device has to be destroyed earlier; a Surface keeps a shared pointer
// to it for that reason.
Device::~Device() {
    if (device) vkDeviceWaitIdle(device);
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
}

// Steps run from instance to adapter, queue family, device and queue. On failure, what already
// exists stays in the members for the destructor to release.
std::expected<void, std::string> Device::create(const std::vector<const char*>& extensions, bool swapchain,
                                                const Pick& pick) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "velmora";
    const std::uint32_t version = instance_version();
    app.apiVersion = version;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&ici, nullptr, &instance); r != VK_SUCCESS) {
        // The handle's value is not reliable after a failure; null keeps the destructor from
        // destroying it.
        instance = VK_NULL_HANDLE;
        return std::unexpected(vk_text(r));
    }

    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // The second call may report fewer adapters than the first; the unused tail would be null
    // handles.
    devices.resize(count);
    // `devices`, `adapters` and `drivers` are filled in the same order, so the one index that
    // `pick` returns serves all three.
    for (VkPhysicalDevice d : devices) {
        VkPhysicalDeviceProperties p{};
        vkGetPhysicalDeviceProperties(d, &p);
        adapters.push_back(p);
        drivers.push_back(driver_of(d, p, version));
    }
    // `pick` also runs when no adapter was found, with an empty list, and must then return an
    // error rather than an index.
    auto chosen = pick(adapters);
    if (!chosen) return std::unexpected(chosen.error());
    physical = devices[*chosen];
    properties = adapters[*chosen];
    driver = drivers[*chosen];

    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
    // Takes the first family that can draw and, when a swapchain is wanted, also present: drawing
    // and presenting share one queue.
    for (std::uint32_t i = 0; i < families; ++i) {
        if ((props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
            (!swapchain || glfwGetPhysicalDevicePresentationSupport(instance, physical, i))) {
            family = i;
            break;
        }
    }
    if (family == UINT32_MAX) return std::unexpected("o adaptador não desenha nesta tela");

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    const char* device_extensions[] = {"VK_KHR_swapchain"};
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    // With a count of zero the names are ignored, so a device without windows does not need
    // swapchain support.
    dci.enabledExtensionCount = swapchain ? 1 : 0;
    dci.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(physical, &dci, nullptr, &device); r != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        return std::unexpected(vk_text(r));
    }
    vkGetDeviceQueue(device, family, 0, &queue);

    return {};
}

// Serials rise and are not reused, so each names one submission across all surfaces sharing this
// device.
std::uint64_t Device::begin_frame() {
    const std::uint64_t s = next_serial_++;
    in_flight_.insert(s);
    return s;
}

void Device::frame_done(std::uint64_t serial) {
    // Erasing a serial that is not in flight does nothing, so callers may report one twice or pass
    // an unused slot's 0.
    in_flight_.erase(serial);
}

void Device::all_done() {
    in_flight_.clear();
}

std::optional<std::uint32_t> Device::memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const {
    VkPhysicalDeviceMemoryProperties m{};
    vkGetPhysicalDeviceMemoryProperties(physical, &m);
    // `bits` has one bit per memory type: with 0b0110 types 0 and 3 are passed over, and of 1 and
    // 2 the first with all the wanted flags wins.
    for (std::uint32_t i = 0; i < m.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (m.memoryTypes[i].propertyFlags & flags) == flags) return i;
    return std::nullopt;
}

Surface::Surface(std::shared_ptr<Device> device, std::shared_ptr<Textures> textures, bool host)
    : device_(std::move(device)), textures_(std::move(textures)), host_(host) {}

Surface::~Surface() {
    destroy();
}

std::expected<void, std::string> Surface::create(GLFWwindow* window) {
    window_ = window;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (VkResult r = glfwCreateWindowSurface(device_->instance, window, nullptr, &surface); r != VK_SUCCESS)
        return std::unexpected(vk_text(r));
    wd_.Surface = surface;
    // Set as soon as the surface exists, so destroy releases it even if a later step here fails.
    made_ = true;
    VkBool32 supported = VK_FALSE;
    // The family was chosen before this window's surface existed; Vulkan requires asking again for
    // the surface itself.
    vkGetPhysicalDeviceSurfaceSupportKHR(device_->physical, device_->family, surface, &supported);
    if (!supported) return std::unexpected("o adaptador não desenha nesta janela");
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(device_->physical, surface, formats, 2,
                                                              VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // The host window waits for the display; the chat window, drawn inside the host's frame,
    // must not wait for it a second time.
    const VkPresentModeKHR vsync[] = {VK_PRESENT_MODE_FIFO_KHR};
    // In order of preference: mailbox and immediate do not hold the caller to the display's pace,
    // and FIFO is the mode every Vulkan surface must offer.
    const VkPresentModeKHR no_wait[] = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                        VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = host_ ? ImGui_ImplVulkanH_SelectPresentMode(device_->physical, surface, vsync, 1)
                            : ImGui_ImplVulkanH_SelectPresentMode(device_->physical, surface, no_wait, 3);
    return resize();
}

std::expected<void, std::string> Surface::init_toolkit() {
    // The back-end never frees its font set: a pool of this window's own goes with it.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
    VkDescriptorPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = 2;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = sizes;
    if (VkResult r = vkCreateDescriptorPool(device_->device, &pci, nullptr, &pool_); r != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return std::unexpected(vk_text(r));
    }
    return start_backend();
}

// Needs the render pass and image count that resize leaves in wd_, so create comes first.
// upload_fonts calls it again to restart the back-end.
std::expected<void, std::string> Surface::start_backend() {
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = device_->instance;
    info.PhysicalDevice = device_->physical;
    info.Device = device_->device;
    info.QueueFamily = device_->family;
    info.Queue = device_->queue;
    info.DescriptorPool = pool_;
    info.MinImageCount = kMinImages;
    info.ImageCount = wd_.ImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.CheckVkResultFn = check_vk;
    if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass))
        return std::unexpected("o toolkit não iniciou sobre Vulkan");
    // Set before the error check, so destroy also shuts down a back-end whose start reported a
    // failure.
    backend_ = true;
    return toolkit_error();
}

// Copies the font atlas of the current toolkit context to the GPU and waits for it to finish. It
// borrows the current frame's command buffer, so it must run between frames, not while one is
// being recorded.
std::expected<void, std::string> Surface::upload_fonts() {
    ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
    // The frame's command buffer may still be in flight.
    if (VkResult r = vkQueueWaitIdle(device_->queue); r != VK_SUCCESS) return std::unexpected(vk_text(r));
    // An idle queue has finished the frames of every surface on this device, not just this one's.
    device_->all_done();
    if (fonts_uploaded_) {
        // The back-end cannot replace its font image: it starts again, on a fresh pool.
        ImGui_ImplVulkan_Shutdown();
        backend_ = false;
        // Returns the old font set to the pool, which has room for two. It must follow the
        // shutdown, when the back-end no longer uses the set.
        vkResetDescriptorPool(device_->device, pool_, 0);
        if (auto r = start_backend(); !r) return r;
    }
    if (VkResult r = vkResetCommandPool(device_->device, fd.CommandPool, 0); r != VK_SUCCESS)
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
    if (VkResult r = vkQueueSubmit(device_->queue, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
        return std::unexpected(vk_text(r));
    // The submission has no fence; waiting for the queue is what shows that the copy is done.
    if (VkResult r = vkQueueWaitIdle(device_->queue); r != VK_SUCCESS) return std::unexpected(vk_text(r));
    device_->all_done();
    // The staging buffer is read by the copy, so it may go only after the wait above.
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    fonts_uploaded_ = true;
    return toolkit_error();
}

void Surface::new_frame() {
    // Not every driver reports a resized window as out of date.
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    // Built at 800x600 and now 801x600, the swapchain is rebuilt. A minimised window reports 0x0
    // and does not count as a change. This happens before the frame is built, while nothing is
    // being recorded for the old images.
    if (rebuild_ || (w > 0 && h > 0 && (w != built_width_ || h != built_height_))) (void)resize();
    ImGui_ImplVulkan_NewFrame();
}

std::expected<void, std::string> Surface::render(ImDrawData* data, const float clear[3]) {
    // With nothing to draw on, the frame is dropped without an error; after a rebuild request this
    // lasts until new_frame has resized.
    if (data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0 || rebuild_ || wd_.Swapchain == VK_NULL_HANDLE)
        return {};
    for (int i = 0; i < 3; ++i) wd_.ClearValue.color.float32[i] = clear[i];
    wd_.ClearValue.color.float32[3] = 1.0f;
    // Semaphores have an index of their own, because the image's index is not known until the
    // acquire that already needs one.
    VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore complete = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    VkResult r = vkAcquireNextImageKHR(device_->device, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE,
                                       &wd_.FrameIndex);
    // The fence is not yet reset and no serial has begun, so leaving here keeps the frame
    // bookkeeping intact.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
        return {};
    }
    if (r != VK_SUCCESS) return std::unexpected(vk_text(r));
    ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
    // The fence belongs to the image's previous use. Once it has signalled, that frame's serial is
    // done and its command pool may be reset.
    vkWaitForFences(device_->device, 1, &fd.Fence, VK_TRUE, UINT64_MAX);
    device_->frame_done(serials_[wd_.FrameIndex]);
    // Reset only after a successful acquire: a reset fence with no submission to follow would
    // block the next wait for good.
    vkResetFences(device_->device, 1, &fd.Fence);
    vkResetCommandPool(device_->device, fd.CommandPool, 0);
    const std::uint64_t serial = device_->begin_frame();
    // Remembered per image: if image 1 is drawn with serial 7, then 7 is reported done when image
    // 1 next comes round and its fence has signalled.
    serials_[wd_.FrameIndex] = serial;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(fd.CommandBuffer, &begin);
    if (textures_) {
        // Uploads are recorded before the render pass begins, since Vulkan does not allow copy
        // commands inside one.
        textures_->prepare(data, serial);
        textures_->record_uploads(fd.CommandBuffer, serial);
    }
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = wd_.RenderPass;
    pass.framebuffer = fd.Framebuffer;
    pass.renderArea.extent.width = static_cast<std::uint32_t>(wd_.Width);
    pass.renderArea.extent.height = static_cast<std::uint32_t>(wd_.Height);
    pass.clearValueCount = 1;
    pass.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(fd.CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    if (textures_)
        textures_->begin_pass(data, fd.CommandBuffer, wd_.RenderPass, wd_.SurfaceFormat.format,
                              static_cast<std::uint32_t>(wd_.Width), static_cast<std::uint32_t>(wd_.Height));
    ImGui_ImplVulkan_RenderDrawData(data, fd.CommandBuffer);
    // Pairs with begin_pass around the toolkit's drawing, still inside the render pass.
    if (textures_) textures_->end_pass();
    vkCmdEndRenderPass(fd.CommandBuffer);
    vkEndCommandBuffer(fd.CommandBuffer);
    // Only writing colour waits for the acquired image; earlier stages, such as the uploads'
    // copies, may start before it is ready.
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
    // The fence signals when this work completes, which the wait at this image's next use depends
    // on.
    if (r = vkQueueSubmit(device_->queue, 1, &submit, fd.Fence); r != VK_SUCCESS)
        return std::unexpected(vk_text(r));
    // The textures may be shared between windows; the host's surface alone collects, after its own
    // work is submitted.
    if (textures_ && host_) textures_->collect();

    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &complete;
    present.swapchainCount = 1;
    present.pSwapchains = &wd_.Swapchain;
    present.pImageIndices = &wd_.FrameIndex;
    r = vkQueuePresentKHR(device_->queue, &present);
    // Advances before the result is examined, so the next frame takes another pair whatever
    // happened here: with three images 0, 1, 2, 0.
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        // The drawing was already submitted under its fence and serial, so only the swapchain
        // needs replacing.
        rebuild_ = true;
        return {};
    }
    if (r != VK_SUCCESS) return std::unexpected(vk_text(r));
    return toolkit_error();
}

// Can be called more than once: each part is released behind its own flag or handle, which is then
// cleared. The destructor relies on this after an explicit call or a partly failed create.
void Surface::destroy() {
    if (!device_) return;
    if (device_->device) {
        vkQueueWaitIdle(device_->queue);
        // Valid only after the wait above. Without it the shared device would count this window's
        // frames as in flight after the window is gone.
        for (const std::uint64_t s : serials_) device_->frame_done(s);
    }
    // The back-end goes before the pool that holds its font set, and both before the window's
    // render pass, swapchain and surface.
    if (backend_) ImGui_ImplVulkan_Shutdown();
    backend_ = false;
    if (pool_) vkDestroyDescriptorPool(device_->device, pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
    if (made_) ImGui_ImplVulkanH_DestroyWindow(device_->instance, device_->device, &wd_, nullptr);
    made_ = false;
    wd_ = ImGui_ImplVulkanH_Window();
    serials_.clear();
    if (textures_ && host_) textures_->collect();
}

// Builds the first swapchain as well as later ones, and resets everything that is counted per
// image.
std::expected<void, std::string> Surface::resize() {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    // A swapchain cannot have a zero extent. Leaving early keeps rebuild_ as it was, so a pending
    // rebuild happens once the window has a size again.
    if (w <= 0 || h <= 0) return {};
    // Drops an older failure, so the check below reports what went wrong in this rebuild.
    last_vk_error.store(0);
    if (backend_) ImGui_ImplVulkan_SetMinImageCount(kMinImages);
    // The helper waits for the device to be idle before it replaces the swapchain.
    ImGui_ImplVulkanH_CreateOrResizeWindow(device_->instance, device_->physical, device_->device, &wd_,
                                           device_->family, nullptr, w, h, kMinImages);
    built_width_ = w;
    built_height_ = h;
    // The old images' frames ended with the helper's wait, and their slots are about to be
    // discarded, so their serials are reported now.
    for (const std::uint64_t s : serials_) device_->frame_done(s);
    // The driver may give more images than the minimum, so the slots follow the actual count. 0
    // marks an image not yet drawn.
    serials_.assign(wd_.ImageCount, 0);
    wd_.FrameIndex = 0;
    wd_.SemaphoreIndex = 0;
    rebuild_ = false;
    if (auto e = toolkit_error(); !e) return e;
    if (wd_.Swapchain == VK_NULL_HANDLE) return std::unexpected("Vulkan: a janela não tem cadeia de imagens");
    return {};
}

}  // namespace telvano::app::ui::vk
