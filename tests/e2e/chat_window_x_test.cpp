// The chat viewport's native window under Xvfb, on each renderer: made hidden and out of the
// capture, shown at its place, size and class, closed by the window manager's delete message,
// marked urgent until it has the focus, the recording strip drawn red across its top with its
// label wrapped, and pictures of the renderer's texture sink drawn where the toolkit placed them.
// The same window at the host window's size shows the host panel of a user who is not an
// administrator: taller than the window, it scrolls with a scrollbar and brings a new answer into
// view; its fields and checkbox stand out from it, and long transfer lines end inside it. With the
// chat of a session drawn by the host's code, the input and its buttons stay in view at every size
// and a call error wraps beside its "ok".

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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
#include "ui/glfw_events.hpp"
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
        dpy_ = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
        // The desktop's scale, which GLFW reads as it starts.
        if (dpi_ != 96) {
            const std::string resources = "Xft.dpi:\t" + std::to_string(dpi_) + "\n";
            XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(resources.data()),
                            static_cast<int>(resources.size()));
            XSync(dpy_, False);
        }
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
        viewport_ = app::ui::make_glfw_viewport(host_, repainter_, gpu_.get(), app::ui::desktop_scale());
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
        d.height = call_ui::viewport_height(viewport_->monitor_size());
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

    int dpi_ = 96;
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
    // The program's one class, which desktops group its windows by.
    EXPECT_EQ(test::class_of(dpy_, *w), std::make_pair(std::string("telvano"), std::string("Telvano")));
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

// The longest run, down column x from y0 to y1, of a scrollbar's grab as the light style draws
// it over the window's fill.
int scrollbar_run(const Image& image, int x, int y0, int y1) {
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    std::array<float, 3> under{247, 249, 252};
    for (const ImGuiCol col : {ImGuiCol_ScrollbarBg, ImGuiCol_ScrollbarGrab}) {
        const ImVec4 c = style.Colors[col];
        const float rgb[3] = {c.x, c.y, c.z};
        for (int i = 0; i < 3; ++i) under[i] = under[i] * (1 - c.w) + rgb[i] * 255 * c.w;
    }
    int longest = 0;
    for (int y = std::max(y0, 0), run = 0; y < std::min(y1, image.height); ++y) {
        const auto c = image.at(x, y);
        bool near = true;
        for (int i = 0; i < 3; ++i) near = near && std::abs(static_cast<float>(c[i]) - under[i]) <= 6.5f;
        run = near ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// A host application object of the test's own, with a fake capture pass and its widgets probed;
// the status watch and the command queue are held here.
class AppX : public ChatWindowX {
protected:
    void TearDown() override {
        app_.reset();
        ChatWindowX::TearDown();
    }

    void make_app(app::host::HostStatus status, std::shared_ptr<app::call::CallState> call,
                  app::host_ui::Hooks hooks, const app::host_ui::Fonts& fonts) {
        auto [tx, rx] = core::make_watch<app::host::HostStatus>(std::move(status));
        status_.emplace(std::move(tx));
        auto [ctx, crx] = core::make_queue<app::host::HostCommand>(16);
        commands_.emplace(std::move(crx));
        app::host_ui::CreatorState state{std::move(rx),
                                         std::move(ctx),
                                         nullptr,
                                         app::config::DeviceConfig{},
                                         app::ui_links::new_transfer_list(),
                                         std::move(call),
                                         core::DeviceId{678760427},
                                         false,
                                         {}};
        hooks.hide_from_capture = [] { return std::vector<platform::window::HiddenWindow>(); };
        hooks.probe = &probe_;
        app_.emplace(std::move(state), repainter_, std::move(hooks), fonts, false);
    }

    std::optional<core::WatchSender<app::host::HostStatus>> status_;
    std::optional<core::Receiver<app::host::HostCommand>> commands_;
    app::host_ui::WidgetProbe probe_;
    std::optional<app::host_ui::HostApp> app_;
};

// The host panel of a user who is not an administrator, drawn in this window at the host
// window's size: the whole host frame with a fake capture pass and settings file.
class HostPanelX : public AppX {
protected:
    bool draw() {
        call_ui::ViewportDescription d = description(true);
        d.width = 460;
        d.height = 520;
        d.x = d.y = 100;  // all on the screen, for XGetImage
        const bool ok = viewport_->show(d, [&](const call_ui::ViewportFrame& f) {
            if (!app_) make_panel(*f.fonts);
            app::host_ui::update(*app_);
        });
        viewport_->end_host_frame();
        return ok;
    }

    void make_panel(const app::host_ui::Fonts& fonts) {
        app::host_ui::Hooks hooks;
        // Not app::Status: Xlib's macro of that name stands in the way.
        hooks.save_config = [](const app::config::DeviceConfig&) {
            return std::expected<void, app::Error>();
        };
        hooks.relaunch = [](std::span<const std::string>) -> core::Result<platform::Relaunch> {
            return core::fail(core::CoreError::input("pkexec não encontrado"));
        };
        make_app(app::host::status::Connecting{}, app::call::new_state_without_devices(true),
                 std::move(hooks), fonts);
    }

    // Draws until the window shows what `done` looks for in its picture.
    bool settles_on(Image& image, const std::function<bool(const Image&)>& done) {
        return settles([&] { return draw(); },
                       [&] {
                           image = shot();
                           return image.width == 460 && done(image);
                       });
    }

    // Moves the pointer to (x, y) of the window and presses and releases `button` there at once,
    // as a tap on a touchpad does.
    void tap(int x, int y, unsigned button = 1) {
        const auto w = chat();
        ASSERT_TRUE(w);
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(dpy_, *w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, CurrentTime);
        XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
        XSync(dpy_, False);
    }

    // The widget drawn under `label` in the last frame, scrolled into the window with the wheel
    // first when it lies below it.
    std::optional<app::host_ui::WidgetProbe::Rect> in_view(const std::string& label) {
        for (int i = 0; i < 20; ++i) {
            for (int j = 0; j < 3; ++j) draw();
            const auto it = probe_.rects.find(label);
            if (it == probe_.rects.end()) return std::nullopt;
            if (it->second.y1 <= 520 - 8) return it->second;
            tap(200, 300, 5);
            glfwWaitEventsTimeout(0.02);
        }
        return std::nullopt;
    }

    Image shot() {
        const auto w = chat();
        return w ? read_window(dpy_, *w, 460, 520) : Image{};
    }
};

// The box of the pixels near `colour` from row `from_y` down; none when there are none.
std::optional<std::array<int, 4>> box_of(const Image& image, const std::array<int, 3>& colour, int tolerance,
                                         int from_y = 0) {
    std::optional<std::array<int, 4>> box;
    for (int y = from_y; y < image.height; ++y)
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
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    // A run of the grab's colour down the middle of the scrollbar's column, at the right edge.
    const int column = 460 - static_cast<int>(style.ScrollbarSize) / 2;
    const auto grab_run = [&](const Image& image) { return scrollbar_run(image, column, 0, image.height); };
    ASSERT_TRUE(draw());
    ASSERT_TRUE(app_);
    // The refusal of the relaunch, as the panel words it; put there as the window opens, it is
    // not scrolled to.
    app_->feedback = app::host_ui::FeedbackLine{
        false, "não foi possível reabrir como administrador: " +
                   core::CoreError::input(std::string(platform::kRelaunchRefused)).message()};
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

// Each side of a control's frame, at its middle, has a line darker than the panel's fill: the
// control shows as one though its inside is as light as the panel.
bool stands_out(const Image& image, const app::host_ui::WidgetProbe::Rect& r) {
    const int x0 = static_cast<int>(r.x0 + 0.5f), y0 = static_cast<int>(r.y0 + 0.5f);
    const int x1 = static_cast<int>(r.x1 + 0.5f), y1 = static_cast<int>(r.y1 + 0.5f);
    const auto darker = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= image.width || y >= image.height) return false;
        const auto c = image.at(x, y);
        return c[0] <= 247 - 40 && c[1] <= 249 - 40 && c[2] <= 252 - 40;
    };
    const auto side = [&](int x, int y, int dx, int dy) {
        for (int i = -1; i <= 1; ++i)
            if (darker(x + i * dx, y + i * dy)) return true;
        return false;
    };
    const int mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    return side(mx, y0, 0, 1) && side(mx, y1 - 1, 0, 1) && side(x0, my, 1, 0) && side(x1 - 1, my, 1, 0);
}

TEST_P(HostPanelX, InputControlsStandOutFromThePanel) {
    ASSERT_TRUE(draw());
    ASSERT_TRUE(app_);
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "checked" : "unchecked");
        app_->allow_control = allowed;
        Image image;
        std::optional<app::host_ui::WidgetProbe::Rect> box;
        // The checkbox's box is the square at the start of the widget, as high as it is.
        const auto check = [&](const Image& i) {
            const auto it = probe_.rects.find("controle");
            if (it == probe_.rects.end()) return false;
            box = it->second;
            box->x1 = box->x0 + (box->y1 - box->y0);
            const auto mark = box_of(i, {66, 150, 250}, 30, static_cast<int>(box->y0));
            const bool marked = mark && (*mark)[1] < box->y1 && (*mark)[0] < box->x1;
            return marked == allowed;
        };
        ASSERT_TRUE(settles_on(image, check)) << "the box does not show its state";
        EXPECT_TRUE(stands_out(image, *box)) << "the checkbox is not set off from the panel";
    }
    // The password fields, below the window's edge until the wheel brings them in.
    ASSERT_TRUE(in_view("confirmar"));
    Image image = shot();
    for (const char* field : {"senha fixa", "confirmar"}) {
        ASSERT_TRUE(probe_.rects.contains(field));
        EXPECT_TRUE(stands_out(image, probe_.rects.at(field))) << field;
    }
}

// A click whose answer lies below the window's edge brings the answer into view.
TEST_P(HostPanelX, ANewAnswerIsScrolledIntoView) {
    const struct {
        const char* button;
        std::function<void(app::host_ui::HostApp&)> before;
        std::array<int, 3> colour;
    } cases[] = {
        {"Copiar id", [](app::host_ui::HostApp&) {}, {34, 170, 90}},
        {"Ativar",
         [](app::host_ui::HostApp& a) {
             std::snprintf(a.password_input.data(), a.password_input.size(), "senha-um-1");
             std::snprintf(a.confirm_input.data(), a.confirm_input.size(), "senha-dois-2");
         },
         {210, 70, 70}},
        {"Reabrir como administrador", [](app::host_ui::HostApp&) {}, {210, 70, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // A fresh window, scrolled to the top.
        viewport_->close();
        app_.reset();
        ASSERT_TRUE(draw());
        ASSERT_TRUE(app_);
        c.before(*app_);
        const auto button = in_view(c.button);
        ASSERT_TRUE(button);
        // Below the header, whose icon has colours of its own.
        ASSERT_FALSE(box_of(shot(), c.colour, 40, 60)) << "an answer before the click";
        tap(static_cast<int>((button->x0 + button->x1) / 2), static_cast<int>((button->y0 + button->y1) / 2));
        Image image;
        std::optional<std::array<int, 4>> answer;
        EXPECT_TRUE(settles_on(image, [&](const Image& i) {
            answer = box_of(i, c.colour, 40, 60);
            return answer && (*answer)[3] <= 520 - 4;
        })) << "the answer is not in the window";
        // Each where it goes: a copy's under the rows, the relaunch's under its button.
        ASSERT_TRUE(app_->copy_answer || app_->feedback || app_->admin_feedback);
    }
}

// Lines of long names end inside the panel, left of its scrollbar; a failure wraps. Each line is
// its outcome's dot and the text in the panel's black.
TEST_P(HostPanelX, LongTransferLinesEndInsideThePanel) {
    ASSERT_TRUE(draw());
    ASSERT_TRUE(app_);
    const std::string name = "relatório de vendas do segundo trimestre de 2026 - versão final revisada.pdf";
    {
        std::lock_guard lock(app_->transfers->mu);
        core::TransferStatus failed;
        failed.name = "naoexiste.txt";
        failed.outcome = core::outcome::Failed{"não foi possível abrir /home/ana/Documentos/" + name +
                                               "/naoexiste.txt: No such file or directory (os error 2)"};
        core::TransferStatus done;
        done.name = name;
        done.outcome = core::outcome::Done{};
        // Newest first: the done line above the failure.
        app_->transfers->lines = {failed, done};
    }
    // To the panel's end.
    for (int i = 0; i < 10; ++i) tap(200, 300, 5);
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    const int right = 460 - static_cast<int>(style.ScrollbarSize) - 8;
    // The box of the text's pixels right of a dot, from row y0 to row y1.
    const auto text_box = [](const Image& i, const std::array<int, 4>& dot, int y0, int y1) {
        std::optional<std::array<int, 4>> box;
        for (int y = std::max(y0, 0); y < std::min(y1, i.height); ++y)
            for (int x = dot[2]; x < i.width; ++x) {
                const auto c = i.at(x, y);
                if (c[0] > 100 || c[1] > 100 || c[2] > 100) continue;
                if (!box) box = std::array<int, 4>{x, y, x + 1, y + 1};
                *box = {std::min((*box)[0], x), std::min((*box)[1], y), std::max((*box)[2], x + 1),
                        std::max((*box)[3], y + 1)};
            }
        return box;
    };
    Image image;
    std::optional<std::array<int, 4>> done, failed;
    EXPECT_TRUE(settles_on(image, [&](const Image& i) {
        const auto green = box_of(i, {34, 170, 90}, 40, 60), red = box_of(i, {210, 70, 70}, 40, 60);
        if (!green || !red || (*green)[1] > (*red)[1]) return false;
        done = text_box(i, *green, (*green)[1] - 4, (*green)[3] + 4);
        failed = text_box(i, *red, (*red)[1] - 4, i.height - 8);
        return done && failed && (*failed)[3] - (*failed)[1] > 2 * 14;
    })) << "the failure does not wrap";
    ASSERT_TRUE(done && failed);
    EXPECT_LE((*done)[2], right) << "the line of the long name runs under the scrollbar";
    EXPECT_LE((*failed)[2], right) << "the failure runs under the scrollbar";
}

// The chat viewport of a session drawn by the host's code in this window: a call state in a
// session with chat, the window resized as a user would.
class CallWindowX : public AppX {
protected:
    void SetUp() override {
        AppX::SetUp();
        if (HasFatalFailure()) return;
        call_ = app::call::new_state_without_devices(true);
        queues_.emplace(app::call::begin_session(*call_));
        call_->features.store(7);
        call_->features_known.store(true);
        app::host_ui::Hooks hooks;
        hooks.viewport = viewport_;
        make_app(app::host::status::InSession{std::chrono::steady_clock::now(), true}, call_,
                 std::move(hooks), app::host_ui::Fonts{});
        app_->open_chat();
        app_->chat_settled = true;
    }
    void TearDown() override {
        app_.reset();
        if (call_) app::call::end_session(*call_);
        AppX::TearDown();
    }

    // One host frame that shows the chat, then the runner's end of the frame.
    bool draw() {
        probe_.rects.clear();
        bool closed = false;
        call_ui::chat_viewport(*app_, app::call::view(*call_), false, closed);
        viewport_->end_host_frame();
        XSync(dpy_, False);
        return !closed && viewport_->monitor_size().has_value();
    }

    // Draws until a frame of the window's size `w` x `h` shows what `done` looks for.
    bool settles_at(int w, int h, Image& image, const std::function<bool(const Image&)>& done) {
        return settles([&] { return draw(); },
                       [&] {
                           const auto win = chat();
                           if (!win) return false;
                           image = read_window(dpy_, *win, w, h);
                           return image.width == w && done(image);
                       });
    }

    void resize(int w, int h) {
        const auto win = chat();
        ASSERT_TRUE(win);
        XMoveResizeWindow(dpy_, *win, 100, 100, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(dpy_, False);
    }

    std::optional<app::host_ui::WidgetProbe::Rect> drawn(const std::string& label) const {
        const auto it = probe_.rects.find(label);
        if (it == probe_.rects.end()) return std::nullopt;
        return it->second;
    }

    std::shared_ptr<app::call::CallState> call_;
    std::optional<app::call::CallQueues> queues_;
};

TEST_P(CallWindowX, TheCallErrorWrapsAndItsOkIsReachableDownToTheLeastWidth) {
    for (const int width : {380, 300}) {
        SCOPED_TRACE(width);
        {
            auto lock = app::call::lock_state(*call_);
            call_->error = "não foi possível ligar o microfone: nenhum microfone encontrado";
        }
        ASSERT_TRUE(draw());
        resize(width, 600);
        Image image;
        std::optional<std::array<int, 4>> red;
        // The whole text within the window's padding, on more than one line, and "ok" inside.
        EXPECT_TRUE(settles_at(width, 600, image, [&](const Image& i) {
            red = box_of(i, {210, 70, 70}, 40);
            const auto ok = drawn("ok");
            return red && (*red)[2] <= width - 8 && (*red)[3] - (*red)[1] > 14 && ok && ok->x1 <= width - 8;
        })) << "the error does not wrap short of its button";
        const auto ok = drawn("ok");
        ASSERT_TRUE(ok);
        // Clicked through X, as a user would.
        const auto win = chat();
        ASSERT_TRUE(win);
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(dpy_, *win, DefaultRootWindow(dpy_), static_cast<int>((ok->x0 + ok->x1) / 2),
                              static_cast<int>((ok->y0 + ok->y1) / 2), &rx, &ry, &child);
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XSync(dpy_, False);
        EXPECT_TRUE(settles([&] { return draw(); }, [&] { return !app::call::view(*call_).error; }))
            << "\"ok\" did not dismiss the error";
    }
}

// With the recording strip, an invitation and a long chat, from the default size down to the
// least: the input and its buttons stay at the window's bottom, and the message list above them
// keeps a height of its own with a scrollbar.
TEST_P(CallWindowX, AtEverySizeTheInputAndItsButtonsStayInView) {
    {
        auto lock = app::call::lock_state(*call_);
        call_->recording = core::RecordingMode::CallOnly;
        call_->invitation = app::call::Invitation{true, true};
        for (int i = 0; i < 40; ++i)
            app::call::push_entry(call_->chat, i % 2 ? app::call::ChatKind::Peer : app::call::ChatKind::Own,
                                  "mensagem número " + std::to_string(i), 1'797'266'880'000);
    }
    ASSERT_TRUE(draw());
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    for (const auto& [w, h] : {std::pair{380, 600}, {300, 360}, {380, 360}, {300, 600}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        resize(w, h);
        Image image;
        const auto laid_out = [&](const Image& i) {
            const auto save = drawn("Salvar conversa"), send = drawn("Enviar"), input = drawn("entrada"),
                       list = drawn("mensagens");
            if (!save || !send || !input || !list) return false;
            // At the bottom of a frame of this size, within the padding.
            if (save->y1 > h - 4 || save->y1 < h - 12 || save->x1 > w - 8 || send->y1 > h - 4) return false;
            if (input->y1 > save->y0 || list->y1 > input->y0 || list->y1 - list->y0 < 40) return false;
            const int column = static_cast<int>(list->x1) - static_cast<int>(style.ScrollbarSize) / 2;
            return scrollbar_run(i, column, static_cast<int>(list->y0), static_cast<int>(list->y1)) >= 8;
        };
        EXPECT_TRUE(settles_at(w, h, image, laid_out))
            << "input " << drawn("entrada").value_or(app::host_ui::WidgetProbe::Rect{}).y1 << ", list "
            << drawn("mensagens").value_or(app::host_ui::WidgetProbe::Rect{}).y0 << ".."
            << drawn("mensagens").value_or(app::host_ui::WidgetProbe::Rect{}).y1;
    }
}

// The keyboard alone, through X: Tab and Shift+Tab go through the window's controls with a ring,
// what is typed after Tab reaches the input, and Enter sends it.
TEST_P(CallWindowX, TabGoesThroughTheWindowAndEnterSends) {
    ASSERT_TRUE(draw());
    const auto win = chat();
    ASSERT_TRUE(win);
    ASSERT_TRUE(settles([&] { return draw(); }, [&] { return map_state(*win) == IsViewable; }));
    XSetInputFocus(dpy_, *win, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    const auto key = [&](KeySym sym, bool shift = false) {
        const KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L), code = XKeysymToKeycode(dpy_, sym);
        if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, CurrentTime);
        XSync(dpy_, False);
    };
    const auto reaches = [&](const std::string& id) {
        return settles([&] { return draw(); }, [&] { return app_->chat_focus.focused() == id; });
    };
    for (const char* id : {"microfone", "câmera", "entrada", "Enviar"}) {
        key(XK_Tab);
        EXPECT_TRUE(reaches(id)) << id << "; the focus is on "
                                 << app_->chat_focus.focused().value_or("nothing");
    }
    // The ring round "Enviar", in the highlight's blue just outside the button.
    const auto send = drawn("Enviar");
    ASSERT_TRUE(send);
    Image image;
    EXPECT_TRUE(settles_at(380, 600, image, [&](const Image& i) {
        const auto c = i.at(static_cast<int>(send->x0) - 3, static_cast<int>((send->y0 + send->y1) / 2));
        return std::abs(c[0] - 41) <= 40 && std::abs(c[1] - 121) <= 40 && std::abs(c[2] - 205) <= 40;
    })) << "no ring round the focused button";

    key(XK_Tab, true);
    EXPECT_TRUE(reaches("entrada"));
    for (const KeySym k : {XK_o, XK_i}) key(k);
    EXPECT_TRUE(settles([&] { return draw(); }, [&] { return app_->chat_input == "oi"; }))
        << "typed after Tab: \"" << app_->chat_input << "\"";
    key(XK_Return);
    std::vector<std::string> sent;
    EXPECT_TRUE(settles([&] { return draw(); },
                        [&] {
                            while (auto m = queues_->control.try_recv())
                                if (const auto* c = std::get_if<core::msg::Chat>(&*m))
                                    sent.push_back(c->text);
                            return !sent.empty();
                        }));
    EXPECT_EQ(sent, std::vector<std::string>{"oi"});
}

INSTANTIATE_TEST_SUITE_P(Renderers, CallWindowX, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

INSTANTIATE_TEST_SUITE_P(Renderers, HostPanelX, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

INSTANTIATE_TEST_SUITE_P(Renderers, ChatWindowX, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

// On a desktop of Xft.dpi 192, as the host window is.
class ChatWindowXScaled : public ChatWindowX {
protected:
    ChatWindowXScaled() { dpi_ = 192; }
};

// Twice as many pixels for its size, its least size and its place, its fonts built at twice
// their size and its frame laid out in points; on this 1280 x 800 screen its height is what the
// screen leaves under the margins.
TEST_P(ChatWindowXScaled, TheWindowItsLeastSizeAndItsFontsFollowTheDesktopsScale) {
    ASSERT_EQ(app::ui::desktop_scale(), 2.0f);
    EXPECT_EQ(viewport_->monitor_size(), std::make_pair(640.0f, 400.0f));
    ImVec2 display;
    float font = 0, drawn_at = 0;
    ASSERT_TRUE(viewport_->show(description(true), [&](const call_ui::ViewportFrame& f) {
        display = ImGui::GetIO().DisplaySize;
        font = f.fonts->regular->FontSize;
        drawn_at = ImGui::GetIO().FontGlobalScale;
    }));
    viewport_->end_host_frame();
    XSync(dpy_, False);
    EXPECT_EQ(font, 28.0f);
    EXPECT_EQ(drawn_at, 0.5f);
    const auto w = chat();
    ASSERT_TRUE(w);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    ASSERT_TRUE(XGetGeometry(dpy_, *w, &root, &x, &y, &width, &height, &border, &depth));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(760u, 720u));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(472, 48));
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy_, *w, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(600, 720));
    // The next frame sees the window in points.
    ASSERT_TRUE(viewport_->show(
        description(true), [&](const call_ui::ViewportFrame&) { display = ImGui::GetIO().DisplaySize; }));
    viewport_->end_host_frame();
    EXPECT_EQ(std::make_pair(display.x, display.y), std::make_pair(380.0f, 360.0f));
}

INSTANTIATE_TEST_SUITE_P(Renderers, ChatWindowXScaled, ::testing::Values(Gpu::OpenGl, Gpu::Vulkan),
                         [](const auto& info) { return info.param == Gpu::OpenGl ? "OpenGL" : "Vulkan"; });

}  // namespace
