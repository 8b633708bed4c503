// The Vulkan picture textures on a real device without a window (lavapipe): their draw commands
// become callbacks of our pipeline followed by a reset of the toolkit's state, and a freed
// texture stays until every frame that used it is done.

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <vector>

#include "support/graphics_drivers.hpp"
#include "ui/vulkan_gpu.hpp"

namespace {

using namespace telvano::app;

std::vector<std::uint8_t> grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return std::vector<std::uint8_t>(std::size_t(w) * h * 4, v);
}

class VulkanTextures : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = std::make_shared<ui::vk::Device>();
        auto made = device_->create({}, false,
                                    [](const std::vector<VkPhysicalDeviceProperties>& props)
                                        -> std::expected<std::size_t, std::string> {
                                        for (std::size_t i = 0; i < props.size(); ++i)
                                            if (props[i].deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) return i;
                                        return std::unexpected("sem adaptador de CPU");
                                    });
        ASSERT_TRUE(made) << made.error();
        telvano::test::hold_graphics_drivers();
        textures_ = std::make_shared<ui::vk::Textures>(device_);

        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 300);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
        frame({});  // a new window shows from its second frame
    }
    void TearDown() override {
        if (context_) ImGui::DestroyContext(context_);
        textures_.reset();
        device_.reset();
    }

    // One toolkit frame drawing `pictures` with a line of text between them; `after` runs
    // inside the frame once they are drawn.
    ImDrawData* frame(const std::vector<void*>& pictures, const std::function<void()>& after = {}) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 250));
        ImGui::Begin("quadros");
        for (void* id : pictures) {
            ImGui::Image(id, ImVec2(32, 24));
            ImGui::Text("legenda");
        }
        if (after) after();
        ImGui::End();
        ImGui::Render();
        return ImGui::GetDrawData();
    }

    // The draw commands of the frame's window, as callbacks (1 ours, 2 reset) or plain (0).
    static std::vector<int> kinds(ImDrawData* data) {
        std::vector<int> out;
        for (int n = 0; n < data->CmdListsCount; ++n)
            for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer) {
                if (cmd.ElemCount == 0 && cmd.UserCallback == nullptr) continue;
                out.push_back(cmd.UserCallback == nullptr                           ? 0
                              : cmd.UserCallback == ImDrawCallback_ResetRenderState ? 2
                                                                                    : 1);
            }
        return out;
    }

    std::shared_ptr<ui::vk::Device> device_;
    std::shared_ptr<ui::vk::Textures> textures_;
    ImGuiContext* context_ = nullptr;
};

TEST_F(VulkanTextures, PicturesBecomeOurCallbacksEachFollowedByAReset) {
    auto a = textures_->create("camera-remota", 8, 6, grey(8, 6, 10));
    auto b = textures_->create("camera-local", 4, 4, grey(4, 4, 200));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    ImDrawData* data = frame({a->id, b->id});
    textures_->prepare(data, device_->begin_frame());
    // Background, picture, reset, text, picture, reset, text: the toolkit's own commands stay
    // plain.
    EXPECT_EQ(kinds(data), (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
    textures_->free(*a);
    textures_->free(*b);
}

TEST_F(VulkanTextures, SizeChecksAndInPlaceUpdates) {
    EXPECT_FALSE(textures_->create("vazia", 0, 4, {}));
    EXPECT_FALSE(textures_->create("curta", 4, 4, grey(4, 3, 0)));
    const std::uint32_t too_wide = device_->properties.limits.maxImageDimension2D + 1;
    EXPECT_FALSE(textures_->create("larga", too_wide, 1, grey(too_wide, 1, 0)));
    EXPECT_EQ(textures_->held(), 0u);

    auto t = textures_->create("camera-remota", 4, 4, grey(4, 4, 0));
    ASSERT_TRUE(t);
    const void* id = t->id;
    textures_->update(*t, grey(4, 4, 90));
    textures_->update(*t, grey(2, 2, 90));  // another size: not this texture's, ignored
    EXPECT_EQ(t->id, id);
    EXPECT_EQ(textures_->held(), 1u);
    textures_->free(*t);
    EXPECT_EQ(t->id, nullptr);
    // Never drawn: nothing waits for it.
    textures_->collect();
    EXPECT_EQ(textures_->held(), 0u);
}

TEST_F(VulkanTextures, AFreedTextureWaitsForEveryFrameThatUsedIt) {
    auto t = textures_->create("camera-remota", 8, 8, grey(8, 8, 50));
    ASSERT_TRUE(t);
    void* id = t->id;
    const std::uint64_t first = device_->begin_frame();
    textures_->prepare(frame({id}), first);
    // The next frame draws it again and frees it while that frame is being built: its draw
    // command still names it, so it is drawn and kept.
    const std::uint64_t second = device_->begin_frame();
    ImDrawData* data = frame({id}, [&] { textures_->free(*t); });
    textures_->prepare(data, second);
    EXPECT_EQ(kinds(data), (std::vector<int>{0, 1, 2, 0}));

    textures_->collect();
    EXPECT_EQ(textures_->held(), 1u);
    device_->frame_done(second);
    textures_->collect();
    EXPECT_EQ(textures_->held(), 1u);  // the first frame is still in flight
    device_->frame_done(first);
    textures_->collect();
    EXPECT_EQ(textures_->held(), 0u);

    // Gone: a later frame naming the id leaves the command to the toolkit.
    ImDrawData* later = frame({id});
    textures_->prepare(later, device_->begin_frame());
    EXPECT_EQ(kinds(later), (std::vector<int>{0, 0, 0}));
}

}  // namespace
