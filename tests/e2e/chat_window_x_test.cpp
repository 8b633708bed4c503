// The chat viewport's native window under Xvfb, on each renderer: made hidden and out of the
// capture, shown at its place and size, closed by the window manager's delete message, marked
// urgent until it has the focus, the recording strip drawn red across its top with its label
// wrapped, and pictures of the renderer's texture sink drawn where the toolkit placed them. The
// same window at the host window's size shows the host panel of a user who is not an
// administrator: taller than the window, it scrolls with a scrollbar.

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/graphics_drivers.hpp"
#include "support/xvfb.hpp"
#include "telvano/platform/window.hpp"
#include "ui/call_window.hpp"
#include "ui/chat_window_glfw.hpp"
#include "ui/gpu_backend.hpp"
#include "ui/host_app.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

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
    // GLFW destroys it on its own connection: ours sees that once the server has got to it.
    glfwPollEvents();
    for (int i = 0; i < 500 && chat(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// The window read at once, 0xRRGGBB split into its channels.
struct Image {
    int width = 0, height = 0;
    std::vector<std::array<int, 3>> pixels;
    std::array<int, 3> at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Image read_window(Display* dpy, Window w, int width, int height) {
    Image out;
    XImage* image = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image) return out;
    out.width = width;
    out.height = height;
    out.pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            out.pixels.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                                  static_cast<int>(p & 0xff)});
        }
    XDestroyImage(image);
    return out;
}

TEST_P(ChatWindowX, RecordingLabelWrapsDownToTheLeastWidth) {
    struct Case {
        int width;
        const char* scope;
    };
    for (const Case& c : {Case{380, "sessão completa"}, Case{300, "áudio e vídeo da chamada"}}) {
        SCOPED_TRACE(c.width);
        ASSERT_TRUE(settles([&] { return frame(true, std::string(c.scope)).fonts != nullptr; },
                            [&] { return pixel(2, 2) == 0xd24646ul; }));
        const auto w = chat();
        ASSERT_TRUE(w);
        XMoveResizeWindow(dpy_, *w, 100, 100, static_cast<unsigned>(c.width), 600);
        XSync(dpy_, False);
        // Until a frame of the new width has reached the screen: an earlier one, cut by the
        // smaller window, would show a label running off its edge.
        test::StripExtent e;
        const auto read = [&] {
            const Image image = read_window(dpy_, *w, c.width, 120);
            if (image.width != c.width) return false;
            e = test::strip_extent(c.width, 120, [&](int x, int y) { return image.at(x, y); });
            return test::strip_wrapped(e, c.width);
        };
        EXPECT_TRUE(settles([&] { return frame(true, std::string(c.scope)).fonts != nullptr; }, read));
        test::expect_wrapped_strip(e, c.width);
    }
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

// The host panel of a user who is not an administrator, drawn in this window at the host
// window's size: the whole host frame with a fake capture pass and settings file.
class HostPanelX : public ChatWindowX {
protected:
    void TearDown() override {
        app_.reset();
        ChatWindowX::TearDown();
    }

    bool draw() {
        call_ui::ViewportDescription d = description(true);
        d.width = 460;
        d.height = 520;
        d.x = d.y = 100;  // all on the screen, for XGetImage
        const bool ok = viewport_->show(d, [&](const call_ui::ViewportFrame& f) {
            if (!app_) make_app(*f.fonts);
            app::host_ui::update(*app_);
        });
        viewport_->end_host_frame();
        return ok;
    }

    void make_app(const app::host_ui::Fonts& fonts) {
        auto [tx, rx] = core::make_watch<app::host::HostStatus>(app::host::status::Connecting{});
        status_.emplace(std::move(tx));
        auto [ctx, crx] = core::make_queue<app::host::HostCommand>(16);
        commands_.emplace(std::move(crx));
        app::host_ui::CreatorState state{std::move(rx),
                                         std::move(ctx),
                                         nullptr,
                                         app::config::DeviceConfig{},
                                         app::ui_links::new_transfer_list(),
                                         app::call::new_state_without_devices(true),
                                         core::DeviceId{678760427},
                                         false,
                                         {}};
        app::host_ui::Hooks hooks;
        hooks.hide_from_capture = [] { return std::vector<platform::window::HiddenWindow>(); };
        // Not app::Status: Xlib's macro of that name stands in the way.
        hooks.save_config = [](const app::config::DeviceConfig&) {
            return std::expected<void, app::Error>();
        };
        app_.emplace(std::move(state), repainter_, std::move(hooks), fonts, false);
        // The refusal of the relaunch, as the panel words it.
        app_->feedback = app::host_ui::FeedbackLine{
            false, "não foi possível reabrir como administrador: " +
                       core::CoreError::input(std::string(platform::kRelaunchRefused)).message()};
    }

    Image shot() {
        const auto w = chat();
        return w ? read_window(dpy_, *w, 460, 520) : Image{};
    }

    std::optional<core::WatchSender<app::host::HostStatus>> status_;
    std::optional<core::Receiver<app::host::HostCommand>> commands_;
    std::optional<app::host_ui::HostApp> app_;
};

// The box of the pixels near `colour`; none when there are none.
std::optional<std::array<int, 4>> box_of(const Image& image, const std::array<int, 3>& colour,
                                         int tolerance) {
    std::optional<std::array<int, 4>> box;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto c = image.at(x, y);
            bool near = true;
            for (int i = 0; i < 3; ++i) near = near && std::abs(c[i] - colour[i]) <= tolerance;
            if (!near) continue;
            if (!box) box = std::array<int, 4>{x, y, x + 1, y + 1};
            *box = {std::min((*box)[0], x), std::min((*box)[1], y), std::max((*box)[2], x + 1),
                    std::max((*box)[3], y + 1)};
        }
    return box;
}

TEST_P(HostPanelX, TallerThanTheWindowItScrollsWithAScrollbar) {
    // The scrollbar's grab as the light style draws it over the window's fill.
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    std::array<float, 3> under{247, 249, 252};
    for (const ImGuiCol col : {ImGuiCol_ScrollbarBg, ImGuiCol_ScrollbarGrab}) {
        const ImVec4 c = style.Colors[col];
        const float rgb[3] = {c.x, c.y, c.z};
        for (int i = 0; i < 3; ++i) under[i] = under[i] * (1 - c.w) + rgb[i] * 255 * c.w;
    }
    const std::array<int, 3> grab{static_cast<int>(under[0] + 0.5f), static_cast<int>(under[1] + 0.5f),
                                  static_cast<int>(under[2] + 0.5f)};
    // A run of the grab's colour down the middle of the scrollbar's column, at the right edge.
    const int column = 460 - static_cast<int>(style.ScrollbarSize) / 2;
    const auto grab_run = [&](const Image& image) {
        int longest = 0;
        for (int y = 0, run = 0; y < image.height; ++y) {
            const auto c = image.at(column, y);
            bool near = true;
            for (int i = 0; i < 3; ++i) near = near && std::abs(c[i] - grab[i]) <= 6;
            run = near ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    };
    Image image;
    EXPECT_TRUE(settles([&] { return draw(); },
                        [&] {
                            image = shot();
                            return image.width == 460 && grab_run(image) >= 40;
                        }))
        << "no scrollbar";
    // The feedback line lies below the window's edge until the wheel brings it in.
    EXPECT_FALSE(box_of(image, {210, 70, 70}, 40));
    const auto w = chat();
    ASSERT_TRUE(w);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, *w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x + 200, y + 300, CurrentTime);
    for (int i = 0; i < 10; ++i) {
        XTestFakeButtonEvent(dpy_, 5, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 5, False, CurrentTime);
    }
    XSync(dpy_, False);
    // The whole refusal on the screen, wrapped within the panel left of the scrollbar.
    std::optional<std::array<int, 4>> red;
    EXPECT_TRUE(settles([&] { return draw(); },
                        [&] {
                            image = shot();
                            red = box_of(image, {210, 70, 70}, 40);
                            return red && (*red)[3] <= 520 - 4 && (*red)[3] - (*red)[1] > 14;
                        }))
        << "the feedback line is not shown on more than one line";
    ASSERT_TRUE(red);
    EXPECT_LE((*red)[2], column - static_cast<int>(style.ScrollbarSize) / 2 - 8)
        << "the feedback line runs under the scrollbar";
    EXPECT_GE(grab_run(image), 40);
}

INSTANTIATE_TEST_SUITE_P(Renderers, HostPanelX, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

INSTANTIATE_TEST_SUITE_P(Renderers, ChatWindowX, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

}  // namespace
