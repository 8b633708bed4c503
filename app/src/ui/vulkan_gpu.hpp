#pragma once
// The Vulkan pieces the windows share: one device and queue, a swapchain per window, and the
// picture textures, which ImGui's Vulkan back-end cannot bind itself (it draws every command with
// the font's descriptor set), so pictures are drawn by a pipeline of our own from draw callbacks.

#include <backends/imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/chat_types.hpp"

struct GLFWwindow;
struct ImDrawData;
struct ImDrawList;
struct ImDrawCmd;

namespace telvano::app::ui::vk {

std::string vk_text(VkResult r);

// The instance, the device and its one queue. Every recorded frame gets a serial; a frame is done
// once the fence of its frame was waited on, and what a frame used goes only then.
class Device {
public:
    Device() = default;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // `extensions`: what the instance needs for window surfaces (none headless). `pick` chooses
    // among the adapters' properties (an index, or an error text).
    using Pick = std::function<std::expected<std::size_t, std::string>(
        const std::vector<VkPhysicalDeviceProperties>&)>;
    std::expected<void, std::string> create(const std::vector<const char*>& extensions, bool swapchain,
                                            const Pick& pick);

    std::uint64_t begin_frame();
    void frame_done(std::uint64_t serial);
    // Everything before this call has finished (the device was idle).
    void all_done();
    // Every frame up to `serial` is done (frames of two windows may finish out of order).
    bool done(std::uint64_t serial) const { return in_flight_.empty() || *in_flight_.begin() > serial; }

    // A memory type of `bits` with `flags`, if any.
    std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const;

    // The driver's own name and version text; empty where the driver does not tell them.
    struct Driver {
        std::string name;
        std::string info;
    };

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    Driver driver;
    // Every adapter's properties and driver, in the same order; filled before `pick` runs.
    std::vector<VkPhysicalDeviceProperties> adapters;
    std::vector<Driver> drivers;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = UINT32_MAX;

private:
    std::uint64_t next_serial_ = 1;
    std::set<std::uint64_t> in_flight_;
};

// The picture textures on one device: RGBA8, linear, clamped, no mipmaps. Pixels reach the
// image through a staging buffer copied at the start of the next recorded frame; a freed texture
// stays until the frames that used it are done.
class Textures final : public call_ui::TextureSink {
public:
    explicit Textures(std::shared_ptr<Device> device);
    ~Textures() override;

    std::optional<call_ui::Texture> create(std::string_view name, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) override;
    void update(call_ui::Texture& texture, std::span<const std::uint8_t> rgba) override;
    void free(call_ui::Texture& texture) override;

    // Turns the draw commands of our pictures into callbacks of our pipeline (each followed by a
    // reset of the toolkit's render state) and marks those pictures used by frame `serial`.
    void prepare(ImDrawData* data, std::uint64_t serial);
    // Records the pending uploads into `cb`, outside a render pass.
    void record_uploads(VkCommandBuffer cb, std::uint64_t serial);
    // The frame being recorded, for the callbacks: its command buffer, render pass and format.
    void begin_pass(ImDrawData* data, VkCommandBuffer cb, VkRenderPass pass, VkFormat format,
                    std::uint32_t width, std::uint32_t height);
    void end_pass();
    // Destroys the freed textures whose frames are done. Only between frames: a draw list of
    // the frame being built may still name a freed texture.
    void collect();
    // Textures alive or waiting for their frames.
    std::size_t held() const { return live_.size() + freed_.size(); }

    struct Image;

private:
    struct Staging {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        std::uint64_t serial = 0;  // the last frame that copied from it
    };
    static void draw_callback(const ImDrawList* list, const ImDrawCmd* cmd);
    void draw(const Image& image, const ImDrawList* list, const ImDrawCmd* cmd);
    bool ensure_layouts();
    VkPipeline pipeline_for(VkRenderPass pass, VkFormat format);
    Staging* staging_for(Image& image);
    void destroy(Image& image);
    Image* find(const void* id);

    std::shared_ptr<Device> device_;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkShaderModule vertex_ = VK_NULL_HANDLE, fragment_ = VK_NULL_HANDLE;
    bool layouts_failed_ = false;
    std::map<VkFormat, VkPipeline> pipelines_;
    std::unordered_map<const void*, std::unique_ptr<Image>> live_;
    std::vector<std::unique_ptr<Image>> freed_;

    struct Pass {
        ImDrawData* data = nullptr;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        std::uint32_t width = 0, height = 0;
    } pass_;
};

// One window's swapchain and frames on the shared device, with the toolkit's Vulkan back-end of
// the current ImGui context. The `host` window waits for the display when it presents, and
// collects the freed textures after each of its frames (the chat window is drawn within them).
class Surface {
public:
    Surface(std::shared_ptr<Device> device, std::shared_ptr<Textures> textures, bool host);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // The window surface and its swapchain.
    std::expected<void, std::string> create(GLFWwindow* window);
    // The toolkit's back-end on the current context.
    std::expected<void, std::string> init_toolkit();
    // The font texture from the atlas, replacing the one before.
    std::expected<void, std::string> upload_fonts();
    void new_frame();
    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]);
    // Releases the back-end (its context current) and the swapchain.
    void destroy();

    VkFormat format() const { return wd_.SurfaceFormat.format; }

private:
    std::expected<void, std::string> resize();
    std::expected<void, std::string> start_backend();

    std::shared_ptr<Device> device_;
    std::shared_ptr<Textures> textures_;
    bool host_;
    GLFWwindow* window_ = nullptr;
    ImGui_ImplVulkanH_Window wd_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    bool made_ = false, backend_ = false, rebuild_ = false, fonts_uploaded_ = false;
    int built_width_ = 0, built_height_ = 0;  // the framebuffer size of the swapchain
    // The serial of the frame each swapchain image last carried.
    std::vector<std::uint64_t> serials_;
};

}  // namespace telvano::app::ui::vk
