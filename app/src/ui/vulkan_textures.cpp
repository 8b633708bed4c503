// Picture textures on Vulkan and the small pipeline that draws them from the toolkit's draw
// callbacks.

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ui/vulkan_gpu.hpp"

// Generated at build time from shaders/picture.{vert,frag}.
#include "picture_frag.h"
#include "picture_vert.h"

namespace telvano::app::ui::vk {
namespace {

// Size of the descriptor pool, which gives every picture one set. A freed picture keeps its set
// until collect() destroys it, so pictures waiting for their frames count against this number too,
// and create() returns nothing when no set can be had.
constexpr std::uint32_t kMaxPictures = 32;

// What the vertex shader reads.
struct Quad {
    // Left, top, right, bottom in normalized device coordinates; `uv` holds the same two corners
    // in texture space.
    float rect[4];
    float uv[4];
    // Red, green, blue, alpha from 0 to 1, one colour for the whole rectangle.
    float tint[4];
};

}  // namespace

// One picture with all it owns on the device. Its address is the texture id given out by create(),
// the key in `live_` and the callback data of its draw commands, so the object stays on the heap
// at one place while its unique_ptr moves from `live_` to `freed_`. It has no destructor of its
// own for the Vulkan handles: destroy() has to run first.
struct Textures::Image {
    // Leads the static draw callback back to the Textures object.
    Textures* owner = nullptr;
    std::uint32_t width = 0, height = 0;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    bool written = false;  // in the shader-read layout since its first upload
    // The newest pixels, tightly packed. They stay here after an upload; `dirty` alone tells
    // whether they still have to be copied.
    std::vector<std::uint8_t> pending;
    bool dirty = false;
    // Grows when an upload finds all earlier buffers still in use by unfinished frames, so a
    // picture updated in every frame ends up with about as many as there are frames in flight.
    std::vector<Staging> stagings;
    std::uint64_t used = 0;  // the last frame that drew or wrote it
};

Textures::Textures(std::shared_ptr<Device> device) : device_(std::move(device)) {}

// The wait replaces the serial checks of collect(): once the device is idle, even pictures drawn
// by the latest frame can go. Pictures are destroyed before the pool because destroy() hands their
// descriptor sets back to it.
Textures::~Textures() {
    if (!device_ || !device_->device) return;
    vkDeviceWaitIdle(device_->device);
    for (auto& [id, image] : live_) destroy(*image);
    for (auto& image : freed_) destroy(*image);
    for (auto& [format, pipeline] : pipelines_) vkDestroyPipeline(device_->device, pipeline, nullptr);
    VkDevice d = device_->device;
    // Each handle is tested because ensure_layouts() may have run not at all or only part of the
    // way.
    if (vertex_) vkDestroyShaderModule(d, vertex_, nullptr);
    if (fragment_) vkDestroyShaderModule(d, fragment_, nullptr);
    if (pool_) vkDestroyDescriptorPool(d, pool_, nullptr);
    if (layout_) vkDestroyPipelineLayout(d, layout_, nullptr);
    if (set_layout_) vkDestroyDescriptorSetLayout(d, set_layout_, nullptr);
    if (sampler_) vkDestroySampler(d, sampler_, nullptr);
}

// Builds what all pictures share, on first need. `layout_` is set last and so stands for the
// complete set: while it is null, some of the other handles may exist, but none may be relied on.
bool Textures::ensure_layouts() {
    if (layout_) return true;
    if (layouts_failed_) return false;
    // Set before the first step and cleared after the last, so every early return below leaves it
    // true. A failure is then final for this object: later calls return false at once instead of
    // creating the first handles again over those already held.
    layouts_failed_ = true;
    VkDevice d = device_->device;
    VkSamplerCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sci.magFilter = VK_FILTER_LINEAR;
    sci.minFilter = VK_FILTER_LINEAR;
    // Images have a single mip level, so there is nothing to blend between levels and the level of
    // detail is pinned to 0.
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // With linear filtering, a repeating mode would mix pixels of the opposite edge into the
    // picture's border.
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.maxLod = 0.0f;
    if (vkCreateSampler(d, &sci, nullptr, &sampler_) != VK_SUCCESS) return false;

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo dsl{};
    dsl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dsl.bindingCount = 1;
    dsl.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(d, &dsl, nullptr, &set_layout_) != VK_SUCCESS) return false;

    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxPictures};
    VkDescriptorPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag, sets could only be returned by resetting the whole pool; destroy() frees
    // them one at a time.
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = kMaxPictures;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &size;
    if (vkCreateDescriptorPool(d, &pci, nullptr, &pool_) != VK_SUCCESS) return false;

    // `bytes` is the size in bytes, not in 32-bit words, as codeSize requires. The sizeof below
    // gives that only as long as the generated shaders are arrays and not pointers.
    const auto module = [&](const std::uint32_t* code, std::size_t bytes, VkShaderModule& out) {
        VkShaderModuleCreateInfo mci{};
        mci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        mci.codeSize = bytes;
        mci.pCode = code;
        return vkCreateShaderModule(d, &mci, nullptr, &out) == VK_SUCCESS;
    };
    if (!module(picture_vert, sizeof(picture_vert), vertex_) ||
        !module(picture_frag, sizeof(picture_frag), fragment_))
        return false;

    VkPushConstantRange push{};
    // The stage and size here have to agree with the vkCmdPushConstants call in draw().
    push.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
    push.size = sizeof(Quad);
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &set_layout_;
    plci.pushConstantRangeCount = 1;
    plci.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(d, &plci, nullptr, &layout) != VK_SUCCESS) return false;
    layout_ = layout;
    layouts_failed_ = false;
    return true;
}

// One pipeline per colour format: every render pass of one format is compatible with it.
VkPipeline Textures::pipeline_for(VkRenderPass pass, VkFormat format) {
    if (auto it = pipelines_.find(format); it != pipelines_.end()) return it->second;
    if (!ensure_layouts()) return VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex_;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment_;
    stages[1].pName = "main";
    // Left without bindings or attributes: no vertex buffer is read, as each rectangle arrives as
    // push constants.
    VkPipelineVertexInputStateCreateInfo vertex{};
    vertex.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here. The values are dynamic state set by draw(), so a resized
    // window keeps using the same pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // No culling, so a rectangle with swapped corners, such as a mirrored one, is drawn as well.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Sample count is part of render pass compatibility, so the passes given to begin_pass() have
    // to be single-sampled too.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // The colour factors expect straight alpha, not colours already multiplied by it.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha uses factor one so that coverage adds up: 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 =
    // 0.75. With the source alpha as factor it would stay at 0.5.
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    // All zero otherwise, which leaves depth and stencil tests off; pictures are layered by the
    // order of the draw commands.
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo gpci{};
    gpci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gpci.stageCount = 2;
    gpci.pStages = stages;
    gpci.pVertexInputState = &vertex;
    gpci.pInputAssemblyState = &assembly;
    gpci.pViewportState = &viewport;
    gpci.pRasterizationState = &raster;
    gpci.pMultisampleState = &multisample;
    gpci.pDepthStencilState = &depth;
    gpci.pColorBlendState = &blending;
    gpci.pDynamicState = &dynamic;
    gpci.layout = layout_;
    gpci.renderPass = pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(device_->device, VK_NULL_HANDLE, 1, &gpci, nullptr, &pipeline) !=
        VK_SUCCESS)
        return VK_NULL_HANDLE;
    pipelines_.emplace(format, pipeline);
    return pipeline;
}

// Makes the image, its view and its descriptor set at once but records no copy: the pixels wait in
// `pending` for the next record_uploads(). Returns nothing if the arguments do not fit or a Vulkan
// step fails.
std::optional<call_ui::Texture> Textures::create(std::string_view name, std::uint32_t width,
                                                 std::uint32_t height, std::span<const std::uint8_t> rgba) {
    // Four bytes per pixel without row padding, so a 2 by 3 picture needs exactly 24 bytes.
    // Widening to size_t before multiplying keeps the product from wrapping at 32 bits.
    if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return std::nullopt;
    if (width > device_->properties.limits.maxImageDimension2D ||
        height > device_->properties.limits.maxImageDimension2D)
        return std::nullopt;
    if (!ensure_layouts()) return std::nullopt;
    VkDevice d = device_->device;
    auto image = std::make_unique<Image>();
    image->owner = this;
    image->width = width;
    image->height = height;
    // Serves every step below, because destroy() skips the handles that are still null.
    const auto fail = [&] {
        destroy(*image);
        return std::nullopt;
    };

    VkImageCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ici.imageType = VK_IMAGE_TYPE_2D;
    // UNORM hands the stored bytes to the shader without any sRGB conversion. The view below names
    // the same format.
    ici.format = VK_FORMAT_R8G8B8A8_UNORM;
    ici.extent = {width, height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination for the staging copies, sampled for the draws.
    ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(d, &ici, nullptr, &image->image) != VK_SUCCESS) return fail();
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(d, image->image, &req);
    const auto type = device_->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) return fail();
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = *type;
    if (vkAllocateMemory(d, &mai, nullptr, &image->memory) != VK_SUCCESS) return fail();
    if (vkBindImageMemory(d, image->image, image->memory, 0) != VK_SUCCESS) return fail();

    VkImageViewCreateInfo vci{};
    vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vci.image = image->image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = VK_FORMAT_R8G8B8A8_UNORM;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(d, &vci, nullptr, &image->view) != VK_SUCCESS) return fail();

    VkDescriptorSetAllocateInfo dsai{};
    dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dsai.descriptorPool = pool_;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &set_layout_;
    if (vkAllocateDescriptorSets(d, &dsai, &image->set) != VK_SUCCESS) {
        // destroy() frees any set that is not null, so a failed allocation must leave none behind.
        image->set = VK_NULL_HANDLE;
        return fail();
    }
    // Names the layout the image will have when it is sampled, not the one it has now. It is still
    // undefined at this point, and draw() leaves the picture out until record_uploads() has
    // brought it into this layout.
    VkDescriptorImageInfo info{sampler_, image->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = image->set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &info;
    vkUpdateDescriptorSets(d, 1, &write, 0, nullptr);

    image->pending.assign(rgba.begin(), rgba.end());
    image->dirty = true;
    // Taken before the move, which empties `image`.
    void* id = image.get();
    live_.emplace(id, std::move(image));
    return call_ui::Texture{id, width, height, std::string(name)};
}

// Replaces the waiting pixels without touching the device, so of several updates between two
// frames only the last is uploaded. The size is fixed at creation: other lengths are ignored, as
// are ids that are not alive.
void Textures::update(call_ui::Texture& texture, std::span<const std::uint8_t> rgba) {
    const auto it = live_.find(texture.id);
    if (it == live_.end()) return;
    Image* image = it->second.get();
    if (rgba.size() != std::size_t(image->width) * image->height * 4) return;
    image->pending.assign(rgba.begin(), rgba.end());
    image->dirty = true;
}

// Only moves the picture to `freed_`; collect() destroys it later. Draw commands already built
// with its id still find it there and show the last uploaded pixels, while an update that was
// still waiting is dropped.
void Textures::free(call_ui::Texture& texture) {
    auto it = live_.find(texture.id);
    // Cleared after the lookup, which needs it, and even for an unknown id. A second call on the
    // same object then finds nothing and does no harm.
    texture.id = nullptr;
    if (it == live_.end()) return;
    it->second->dirty = false;
    it->second->pending.clear();
    freed_.push_back(std::move(it->second));
    live_.erase(it);
}

// Looks through the freed pictures as well, since a draw list built before free() may still name
// one. Null for ids that are not ours, such as the font texture, and that is how prepare() tells
// the commands apart.
Textures::Image* Textures::find(const void* id) {
    if (id == nullptr) return nullptr;
    if (auto it = live_.find(id); it != live_.end()) return it->second.get();
    for (auto& image : freed_)
        if (image.get() == id) return image.get();
    return nullptr;
}

// Has to run before the toolkit's back-end records `data`, as it edits the command lists in place.
// Running it twice on one list changes nothing more, because rewritten commands have a callback
// and are passed over.
void Textures::prepare(ImDrawData* data, std::uint64_t serial) {
    if (!data) return;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        ImDrawList* list = data->CmdLists[n];
        bool any = false;
        for (const ImDrawCmd& cmd : list->CmdBuffer)
            any = any || (cmd.UserCallback == nullptr && find(cmd.TextureId) != nullptr);
        // Lists without pictures keep their buffer and cost no copy.
        if (!any) continue;
        ImVector<ImDrawCmd> rewritten;
        // The extra four are only a first guess, as each picture adds one command; push_back grows
        // the buffer if there are more. A list of 5 commands with 2 pictures becomes 7.
        rewritten.reserve(list->CmdBuffer.Size + 4);
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            Image* image = cmd.UserCallback == nullptr ? find(cmd.TextureId) : nullptr;
            if (!image) {
                rewritten.push_back(cmd);
                continue;
            }
            // Also set on freed pictures, which keeps collect() from destroying them before this
            // frame is done.
            image->used = serial;
            // A copy keeps the clip rectangle, offsets and element count, which draw() reads from
            // the command.
            ImDrawCmd picture = cmd;
            picture.UserCallback = &Textures::draw_callback;
            picture.UserCallbackData = image;
            rewritten.push_back(picture);
            ImDrawCmd reset = cmd;
            // draw() binds its own pipeline, descriptor set, viewport and scissor. Without the
            // reset, the toolkit's next command would be drawn with those.
            reset.UserCallback = ImDrawCallback_ResetRenderState;
            reset.UserCallbackData = nullptr;
            reset.ElemCount = 0;
            rewritten.push_back(reset);
        }
        list->CmdBuffer.swap(rewritten);
    }
}

// Finds a buffer that no unfinished frame reads, or makes one; null on failure. The pointer leads
// into the `stagings` vector and holds only until the next buffer is added.
Textures::Staging* Textures::staging_for(Image& image) {
    for (Staging& s : image.stagings)
        if (device_->done(s.serial)) return &s;
    VkDevice d = device_->device;
    Staging s;
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Equal to the size of `pending`, which create() and update() enforce: 640 by 480 takes
    // 1,228,800 bytes. Every buffer of a picture therefore fits every later upload.
    bci.size = VkDeviceSize(image.width) * image.height * 4;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(d, &bci, nullptr, &s.buffer) != VK_SUCCESS) return nullptr;
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(d, s.buffer, &req);
    const auto type = device_->memory_type(
        req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    // The 0 only fills the field when no type was found; the test of `type` below comes first, so
    // nothing is allocated with it.
    mai.memoryTypeIndex = type.value_or(0);
    if (!type || vkAllocateMemory(d, &mai, nullptr, &s.memory) != VK_SUCCESS ||
        vkBindBufferMemory(d, s.buffer, s.memory, 0) != VK_SUCCESS ||
        vkMapMemory(d, s.memory, 0, VK_WHOLE_SIZE, 0, &s.mapped) != VK_SUCCESS) {
        if (s.memory) vkFreeMemory(d, s.memory, nullptr);
        vkDestroyBuffer(d, s.buffer, nullptr);
        return nullptr;
    }
    image.stagings.push_back(s);
    return &image.stagings.back();
}

// Visits only live pictures. It has to come before the frame's picture draws are recorded, since
// draw() tests `written` while recording.
void Textures::record_uploads(VkCommandBuffer cb, std::uint64_t serial) {
    for (auto& [id, image] : live_) {
        if (!image->dirty) continue;
        Staging* staging = staging_for(*image);
        // The picture stays dirty, so the upload is tried again in the next frame, and until then
        // the old contents are shown.
        if (!staging) continue;
        std::memcpy(staging->mapped, image->pending.data(), image->pending.size());
        staging->serial = serial;
        image->used = serial;
        image->dirty = false;

        // The frames before this one may still sample the image: their reads come first.
        VkImageMemoryBarrier to_copy{};
        to_copy.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        // No access to name: earlier reads leave nothing to flush, so waiting for the fragment
        // stage is enough before the image is overwritten.
        to_copy.srcAccessMask = 0;
        to_copy.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_copy.oldLayout =
            image->written ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
        to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_copy.srcQueueFamilyIndex = to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_copy.image = image->image;
        to_copy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &to_copy);
        // Row length and image height stay 0, which means tightly packed rows, just as the pixels
        // lie in `pending`.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image->width, image->height, 1};
        vkCmdCopyBufferToImage(cb, staging->buffer, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        // Starts from the first barrier to keep the image and its range. This one does name the
        // write, so that the copied pixels are visible to the fragment shader and not merely
        // finished.
        VkImageMemoryBarrier to_read = to_copy;
        to_read.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &to_read);
        image->written = true;
    }
}

// Keeps `data` as a plain pointer, so it has to live until end_pass(). The pipeline is looked up
// here once for all pictures of the pass, and on a new format it is built here.
void Textures::begin_pass(ImDrawData* data, VkCommandBuffer cb, VkRenderPass pass, VkFormat format,
                          std::uint32_t width, std::uint32_t height) {
    pass_ = Pass{data, cb, pipeline_for(pass, format), width, height};
}

void Textures::end_pass() {
    // A callback that runs outside a pass then finds no command buffer and draws nothing.
    pass_ = Pass{};
}

// The toolkit takes a plain function pointer, hence static; the object is reached through the
// picture's owner.
void Textures::draw_callback(const ImDrawList* list, const ImDrawCmd* cmd) {
    const auto* image = static_cast<const Image*>(cmd->UserCallbackData);
    image->owner->draw(*image, list, cmd);
}

// Draws one picture command with our pipeline. Every early return comes before the first recorded
// command, and the reset that prepare() added runs either way.
void Textures::draw(const Image& image, const ImDrawList* list, const ImDrawCmd* cmd) {
    // A picture never uploaded has no contents to show yet.
    if (!pass_.cb || !pass_.pipeline || !pass_.data || !image.written) return;
    const ImDrawData& data = *pass_.data;
    const ImVec2 origin = data.DisplayPos, scale = data.FramebufferScale;
    const float fw = static_cast<float>(pass_.width), fh = static_cast<float>(pass_.height);
    // Clip rectangles are in display units, the scissor in framebuffer pixels. With origin 0,
    // scale 2 and a framebuffer 200 wide, a clip from 10 to 110 becomes 20 to 220 and is cut to 20
    // to 200. Clamping at 0 also keeps the scissor offset from going negative, which Vulkan
    // forbids.
    const float x0 = std::clamp((cmd->ClipRect.x - origin.x) * scale.x, 0.0f, fw);
    const float y0 = std::clamp((cmd->ClipRect.y - origin.y) * scale.y, 0.0f, fh);
    const float x1 = std::clamp((cmd->ClipRect.z - origin.x) * scale.x, 0.0f, fw);
    const float y1 = std::clamp((cmd->ClipRect.w - origin.y) * scale.y, 0.0f, fh);
    // Drops empty clips, and a display without size, by which the coordinates below are divided.
    if (x1 <= x0 || y1 <= y0 || data.DisplaySize.x <= 0 || data.DisplaySize.y <= 0) return;

    vkCmdBindPipeline(pass_.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_.pipeline);
    vkCmdBindDescriptorSets(pass_.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &image.set, 0, nullptr);
    const VkViewport viewport{0, 0, fw, fh, 0, 1};
    vkCmdSetViewport(pass_.cb, 0, 1, &viewport);
    const VkRect2D scissor{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
                           {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
    vkCmdSetScissor(pass_.cb, 0, 1, &scissor);

    // Each six indices are one picture rectangle: its first index is the top-left corner, its
    // third the bottom-right.
    const auto ndc_x = [&](float x) { return (x - origin.x) / data.DisplaySize.x * 2.0f - 1.0f; };
    const auto ndc_y = [&](float y) { return (y - origin.y) / data.DisplaySize.y * 2.0f - 1.0f; };
    // A command of 12 indices holds two rectangles, which happens when the toolkit merges
    // neighbouring draws of one picture. Indices left over after the last full six are ignored.
    for (unsigned i = 0; i + 6 <= cmd->ElemCount; i += 6) {
        const unsigned at = cmd->IdxOffset + i;
        // The third index is the highest one read, so it is the one checked against the buffer.
        if (at + 2 >= static_cast<unsigned>(list->IdxBuffer.Size)) break;
        // VtxOffset is added because indices count from the command's own first vertex, which lets
        // 16-bit indices serve lists with more than 65,535 vertices.
        const unsigned a = cmd->VtxOffset + list->IdxBuffer[static_cast<int>(at)];
        const unsigned c = cmd->VtxOffset + list->IdxBuffer[static_cast<int>(at + 2)];
        if (a >= static_cast<unsigned>(list->VtxBuffer.Size) ||
            c >= static_cast<unsigned>(list->VtxBuffer.Size))
            break;
        const ImDrawVert& va = list->VtxBuffer[static_cast<int>(a)];
        const ImDrawVert& vc = list->VtxBuffer[static_cast<int>(c)];
        // Taken from the first corner alone, so a colour gradient across the vertices would not
        // show.
        const ImVec4 tint = ImGui::ColorConvertU32ToFloat4(va.col);
        const Quad quad{{ndc_x(va.pos.x), ndc_y(va.pos.y), ndc_x(vc.pos.x), ndc_y(vc.pos.y)},
                        {va.uv.x, va.uv.y, vc.uv.x, vc.uv.y},
                        {tint.x, tint.y, tint.z, tint.w}};
        // Push constants are captured in the command buffer as it is recorded, so the next round
        // may push new values without disturbing this draw.
        vkCmdPushConstants(pass_.cb, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(Quad), &quad);
        vkCmdDraw(pass_.cb, 6, 1, 0, 0);
    }
}

// With frames 5 and 6 in flight, a picture last used by frame 4 goes now, and one used by 5 waits
// for a later call.
void Textures::collect() {
    std::erase_if(freed_, [&](std::unique_ptr<Image>& image) {
        if (!device_->done(image->used)) return false;
        // The staging buffers are checked as well, as destroy() releases them together with the
        // image.
        for (const Staging& s : image->stagings)
            if (!device_->done(s.serial)) return false;
        destroy(*image);
        return true;
    });
}

// Releases whatever the picture holds, complete or half built. The caller makes sure that no
// running frame uses it: by serials in collect(), by the idle wait in the destructor, or because
// create() failed before it was ever drawn.
void Textures::destroy(Image& image) {
    VkDevice d = device_->device;
    for (Staging& s : image.stagings) {
        if (s.mapped) vkUnmapMemory(d, s.memory);
        vkDestroyBuffer(d, s.buffer, nullptr);
        vkFreeMemory(d, s.memory, nullptr);
    }
    image.stagings.clear();
    // Users go before what they use: the set before the view, the view before the image, the image
    // before its memory.
    if (image.set) vkFreeDescriptorSets(d, pool_, 1, &image.set);
    if (image.view) vkDestroyImageView(d, image.view, nullptr);
    if (image.image) vkDestroyImage(d, image.image, nullptr);
    if (image.memory) vkFreeMemory(d, image.memory, nullptr);
    // Puts all handles back to null, so a second call would find nothing to release.
    image = Image{};
}

}  // namespace telvano::app::ui::vk
