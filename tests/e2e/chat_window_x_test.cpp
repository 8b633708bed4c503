// The chat viewport's native window under Xvfb, on each renderer: made hidden and out of the
// capture, shown at its place and size, closed by the window manager's delete message, marked
// urgent until it has the focus, the recording strip drawn red across its top, and pictures of
// the renderer's texture sink drawn where the toolkit placed them.

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/graphics_drivers.hpp"
#include "support/xvfb.hpp"
#include "telvano/platform/window.hpp"
#include "ui/call_window.hpp"
#include "ui/chat_window_glfw.hpp"
#include "ui/gpu_backend.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "e2e/window_host_fixture.hpp"

namespace {

using namespace telvano;
namespace call_ui = telvano::app::call_ui;

std::optional<Window> window_titled(Display* dpy, const std::string& title) {
    return test::top_level_window(dpy, [&](const std::string& t) { return t == title; });
}

enum class Gpu { OpenGl, Vulkan };

class ChatWindowX : public ::testing::TestWithParam<Gpu> {
protected:
    void SetUp() override {
        auto x = test::Xvfb::start("1280x800x24");
        ASSERT_TRUE(x) << x.error();
        xvfb_ = std::move(*x);
        env_.set("DISPLAY", xvfb_->display());
        ASSERT_TRUE(glfwInit());
        glfw_ = true;
        // The host window and its renderer as the runner makes them.
        gpu_ = GetParam() == Gpu::OpenGl ? app::ui::make_gl_backend() : app::ui::make_vulkan_backend(true);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        gpu_->window_hints();
        host_ = glfwCreateWindow(460, 520, "Velmora — 123456789", nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        host_context_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(host_context_);
        auto engine = gpu_->init(host_);
        ASSERT_TRUE(engine) << engine.error();
        ASSERT_EQ(engine->wgpu.has_value(), GetParam() == Gpu::Vulkan);
        test::hold_graphics_drivers();
        repainter_ = std::make_shared<app::ui::Repainter>();
        viewport_ = app::ui::make_glfw_viewport(host_, repainter_, gpu_.get());
        dpy_ = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
    }
    void TearDown() override {
        viewport_.reset();
        if (host_context_) {
            ImGui::SetCurrentContext(host_context_);
            if (gpu_) gpu_->shutdown();
            ImGui::DestroyContext(host_context_);
        }
        gpu_.reset();
        if (host_) glfwDestroyWindow(host_);
        if (glfw_) glfwTerminate();
        if (dpy_) XCloseDisplay(dpy_);
    }

    call_ui::ViewportDescription description(bool visible) const {
        call_ui::ViewportDescription d;
        d.title = std::string(call_ui::kChatTitle);
        const auto [x, y] = call_ui::viewport_position(viewport_->monitor_size());
        d.x = x;
        d.y = y;
        d.icon = app::render::icon_data();
        d.visible = visible;
        return d;
    }

    // One host frame that shows the viewport with `draw`, then the runner's end of the frame.
    call_ui::ViewportFrame frame(bool visible, std::optional<std::string> banner = std::nullopt) {
        call_ui::ViewportFrame seen;
        const bool ok = viewport_->show(description(visible), [&](const call_ui::ViewportFrame& f) {
            seen = f;
            if (banner) app::host_ui::recording_panel(*f.fonts, *banner);
        });
        EXPECT_TRUE(ok);
        viewport_->end_host_frame();
        XSync(dpy_, False);
        return seen;
    }

    std::optional<Window> chat() { return window_titled(dpy_, std::string(call_ui::kChatTitle)); }

    int map_state(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, w, &a);
        return a.map_state;
    }

    bool urgent(Window w) {
        XWMHints* h = XGetWMHints(dpy_, w);
        const bool u = h && (h->flags & XUrgencyHint);
        if (h) XFree(h);
        return u;
    }

    // The colour at (x, y) of the chat window, 0xRRGGBB.
    std::optional<unsigned long> pixel(int x, int y) {
        const auto w = chat();
        XWindowAttributes a{};
        // Outside the window XGetImage fails with a fatal X error.
        if (!w || !XGetWindowAttributes(dpy_, *w, &a) || x >= a.width || y >= a.height) return std::nullopt;
        XImage* image = XGetImage(dpy_, *w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return p;
    }

    // Draws frames until `done` holds: a presented frame reaches the X server on the driver's
    // own schedule.
    bool settles(const std::function<bool()>& draw_frame, const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (!draw_frame()) return false;
            XSync(dpy_, False);
            if (done()) return true;
            glfwWaitEventsTimeout(0.02);
        }
        return false;
    }

    test::EnvGuard env_;
    std::unique_ptr<test::Xvfb> xvfb_;
    bool glfw_ = false;
    std::unique_ptr<app::ui::GpuBackend> gpu_;
    ImGuiContext* host_context_ = nullptr;
    GLFWwindow* host_ = nullptr;
    std::shared_ptr<app::ui::Repainter> repainter_;
    std::shared_ptr<app::ui::GlfwViewport> viewport_;
    Display* dpy_ = nullptr;
};

TEST_P(ChatWindowX, HiddenOutOfTheCaptureThenShownAtItsPlace) {
    EXPECT_EQ(viewport_->monitor_size(), std::make_pair(1280.0f, 800.0f));
    frame(false);
    const auto w = chat();
    ASSERT_TRUE(w);
    EXPECT_EQ(map_state(*w), IsUnmapped);
    // Marked before it was ever shown, and the capture pass of this thread lists it.
    bool listed = false;
    for (const auto& h : platform::window::hide_from_capture())
        listed =
            listed || (h.title == call_ui::kChatTitle && h.mode == platform::window::HideMode::Invisible);
    EXPECT_TRUE(listed);

    frame(true);
    EXPECT_NE(map_state(*w), IsUnmapped);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    ASSERT_TRUE(XGetGeometry(dpy_, *w, &root, &x, &y, &width, &height, &border, &depth));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(876, 100));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(380u, 600u));
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy_, *w, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(300, 360));
}

TEST_P(ChatWindowX, DeleteMessageClosesAndItOpensAgainAtItsPlace) {
    frame(true);
    auto w = chat();
    ASSERT_TRUE(w);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, *w, False, NoEventMask, &e);
    XSync(dpy_, False);
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        glfwWaitEventsTimeout(0.05);
        closed = frame(true).close_requested;
    }
    ASSERT_TRUE(closed);

    // A host frame that leaves it out destroys it; the next one makes it afresh.
    viewport_->end_host_frame();
    XSync(dpy_, False);
    EXPECT_FALSE(chat());
    frame(true);
    w = chat();
    ASSERT_TRUE(w);
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(dpy_, *w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(876, 100));
}

TEST_P(ChatWindowX, UrgentUntilFocused) {
    frame(true);
    const auto w = chat();
    ASSERT_TRUE(w);
    EXPECT_FALSE(urgent(*w));
    // Another window has the focus.
    XSetInputFocus(dpy_, DefaultRootWindow(dpy_), RevertToParent, CurrentTime);
    XSync(dpy_, False);
    glfwPollEvents();
    viewport_->request_attention();
    XSync(dpy_, False);
    EXPECT_TRUE(urgent(*w));
    EXPECT_FALSE(frame(true).focused);
    EXPECT_TRUE(urgent(*w));

    XSetInputFocus(dpy_, *w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    bool focused = false;
    for (int i = 0; i < 200 && !focused; ++i) {
        glfwWaitEventsTimeout(0.05);
        focused = frame(true).focused;
    }
    ASSERT_TRUE(focused);
    EXPECT_FALSE(urgent(*w));
}

TEST_P(ChatWindowX, RecordingStripIsRedAcrossTheTop) {
    ASSERT_TRUE(settles([&] { return frame(true, "sessão completa").fonts != nullptr; },
                        [&] { return pixel(2, 2) == 0xd24646ul; }));
    const auto w = chat();
    ASSERT_TRUE(w);
    XImage* image = XGetImage(dpy_, *w, 0, 0, 380, 60, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const auto rgb = [&](int x, int y) {
        const unsigned long p = XGetPixel(image, x, y);
        return std::array<unsigned long, 3>{(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
    };
    // The padding's corners and the far right are the strip's red; below it the window's fill.
    for (const auto& [x, y] : {std::pair{2, 2}, std::pair{377, 2}, std::pair{2, 25}, std::pair{377, 25}})
        EXPECT_EQ(rgb(x, y), (std::array<unsigned long, 3>{210, 70, 70})) << x << "," << y;
    EXPECT_EQ(rgb(190, 50), (std::array<unsigned long, 3>{247, 249, 252}));
    XDestroyImage(image);
}

TEST_P(ChatWindowX, ResizedItDrawsAcrossItsNewSize) {
    ASSERT_TRUE(settles([&] { return frame(true, "sessão completa").fonts != nullptr; },
                        [&] { return pixel(377, 2) == 0xd24646ul; }));
    const auto w = chat();
    ASSERT_TRUE(w);
    XMoveResizeWindow(dpy_, *w, 100, 100, 520, 640);  // all on the screen, for XGetImage
    XSync(dpy_, False);
    // The strip reaches the new right edge, and the window's fill its new bottom.
    EXPECT_TRUE(settles([&] { return frame(true, "sessão completa").fonts != nullptr; },
                        [&] { return pixel(517, 2) == 0xd24646ul && pixel(260, 636) == 0xf7f9fcul; }))
        << std::hex << pixel(517, 2).value_or(0) << " " << pixel(260, 636).value_or(0);
}

// A 16x16 picture of four coloured quadrants, shown 64x64 at (100,100) of the chat window.
std::vector<std::uint8_t> quadrants(std::array<std::uint32_t, 4> rgb) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const std::uint32_t c = rgb[(y < 8 ? 0 : 2) + (x < 8 ? 0 : 1)];
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                     static_cast<std::uint8_t>(c), 255});
        }
    return rgba;
}

TEST_P(ChatWindowX, PicturesOfTheSinkShowWhereTheToolkitPutThem) {
    const auto textures = gpu_->textures();
    ASSERT_TRUE(textures);
    const std::array<std::uint32_t, 4> first{0xd01010, 0x10c020, 0x1830e0, 0xf0f0f0};
    auto texture = textures->create("camera-remota", 16, 16, quadrants(first));
    ASSERT_TRUE(texture);
    // The picture clipped by a child window: only its left half shows.
    std::optional<call_ui::Texture> clipped = textures->create("camera-local", 16, 16, quadrants(first));
    ASSERT_TRUE(clipped);
    const auto draw_picture = [&] {
        return viewport_->show(description(true), [&](const call_ui::ViewportFrame&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(380, 600));
            ImGui::Begin("##quadro", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::SetCursorScreenPos(ImVec2(100, 100));
            ImGui::Image(texture->id, ImVec2(64, 64));
            ImGui::SetCursorScreenPos(ImVec2(100, 300));
            ImGui::BeginChild("##recorte", ImVec2(32, 64), false, ImGuiWindowFlags_NoScrollbar);
            ImGui::SetCursorScreenPos(ImVec2(100, 300));
            ImGui::Image(clipped->id, ImVec2(64, 64));
            ImGui::EndChild();
            ImGui::Text("depois da imagem");
            ImGui::End();
        });
    };
    const auto shows = [&](const std::array<std::uint32_t, 4>& rgb) {
        return [&, rgb] {
            return pixel(116, 116) == rgb[0] && pixel(148, 116) == rgb[1] && pixel(116, 148) == rgb[2] &&
                   pixel(148, 148) == rgb[3];
        };
    };
    EXPECT_TRUE(settles(draw_picture, shows(first)))
        << std::hex << pixel(116, 116).value_or(0) << " " << pixel(148, 116).value_or(0) << " "
        << pixel(116, 148).value_or(0) << " " << pixel(148, 148).value_or(0);
    // The clip rectangle holds: the right half of the clipped picture is the window's fill, and
    // what the toolkit draws after the pictures is drawn too.
    EXPECT_EQ(pixel(116, 316), first[0]);
    EXPECT_EQ(pixel(148, 316), 0xf7f9fcul);
    EXPECT_EQ(pixel(90, 90), 0xf7f9fcul);

    // Updated in place: the same texture shows the new picture.
    const std::array<std::uint32_t, 4> second{0x202020, 0xe0e000, 0x00e0e0, 0x800080};
    textures->update(*texture, quadrants(second));
    EXPECT_TRUE(settles(draw_picture, shows(second)))
        << std::hex << pixel(116, 116).value_or(0) << " " << pixel(148, 148).value_or(0);
    viewport_->end_host_frame();
    textures->free(*texture);
    textures->free(*clipped);
}

INSTANTIATE_TEST_SUITE_P(Renderers, ChatWindowX, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

}  // namespace
