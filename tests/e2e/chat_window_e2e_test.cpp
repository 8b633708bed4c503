// The chat window during a session of the window host under Xvfb: it opens beside the host
// window out of the capture, so the technician's picture shows it black.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/picture.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/xvfb.hpp"
#include "ui/call_window.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "e2e/window_host_fixture.hpp"
#include "platform/x_painter.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace call_ui = app::call_ui;

constexpr int kWidth = test::kWindowScreenWidth, kHeight = test::kWindowScreenHeight;
constexpr std::uint32_t kBackground = test::kWindowScreenBackground;
constexpr const char* kPassword = test::kWindowHostPassword;
using test::read_lines;

// The host on each renderer: Vulkan (lavapipe) as it comes, OpenGL when no Vulkan driver loads.
struct Renderer {
    const char* name;
    std::vector<std::string> env;
    const char* opened;  // the host's log line for the window it opened
};

const Renderer kRenderers[] = {
    {"Vulkan", {}, "vídeo: wgpu"},
    {"OpenGL", {"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"}, "vídeo: glow"},
};

class ChatWindowHost : public test::WindowHostFixture, public ::testing::WithParamInterface<Renderer> {};

TEST_P(ChatWindowHost, TheTechniciansPictureIsBlackOverTheChatWindow) {
    const std::string id = device_id();
    start_window(GetParam().env);
    ASSERT_TRUE(await_output("registrado no servidor")) << output();
    ASSERT_TRUE(await_output(GetParam().opened)) << output();

    const fs::path png = tmp_.path() / "tela.png";
    const fs::path shown = tmp_.path() / "chat-shown";
    // The first picture comes before the chat window opens; a full one once it is on screen.
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server_.address(), id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6), kPassword,
            {"--script", "frames:1,until-file:" + shown.string() + ",full,frames:1,bye", "--png",
             png.string()}),
        tmp_.path() / "tech.out");
    {
        ASSERT_TRUE(await_output("conversa escondida da captura de tela")) << output();
        Display* dpy = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(dpy, nullptr);
        const std::string title(call_ui::kChatTitle);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool mapped = false;
        while (!(mapped = test::top_level_window(
                              dpy, [&](const std::string& t) { return t == title; }, true)
                              .has_value()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        XCloseDisplay(dpy);
        ASSERT_TRUE(mapped) << output();
        std::ofstream(shown).put('1');
    }
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << output();
    EXPECT_NE(output().find("conversa escondida da captura de tela mode=Invisible"), std::string::npos)
        << output();

    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    ASSERT_EQ(w, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(h, static_cast<std::uint32_t>(kHeight));
    // The chat window beside the host window: near the right edge, vertically centred.
    const int cx = kWidth - 380 - 24, cy = 24;
    // As tall as the screen leaves under the margins.
    const int ch = static_cast<int>(call_ui::viewport_height(std::pair<float, float>(kWidth, kHeight)));
    const auto wrong =
        test::wrong_pixels(*picture, w, h, 3, [&](int x, int y) -> std::optional<std::uint32_t> {
            if (x > kWidth - 40 && y > kHeight - 40) return std::nullopt;  // the pointer
            const bool ours = (x < 460 && y < 520) || (x >= cx && x < cx + 380 && y >= cy && y < cy + ch);
            return ours ? 0 : kBackground;
        });
    EXPECT_EQ(wrong.count, 0) << wrong.first << output();
    // A second window of its own, not the chat drawn inside the host window.
    EXPECT_EQ(output().find("mostrando a conversa na janela principal"), std::string::npos) << output();
}

// The technician's synthetic camera is a gradient (blue across, green down): its bottom-left is
// green without blue, its top-right blue without green, colours nothing else in the window has.
struct CameraSeen {
    bool bottom_left = false, top_right = false;
};

CameraSeen look_for_camera(Display* dpy, int x, int y, int w, int h) {
    CameraSeen seen;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return seen;
    for (int py = 0; py < h; py += 2)
        for (int px = 0; px < w; px += 2) {
            const unsigned long p = XGetPixel(image, px, py);
            const unsigned long g = (p >> 8) & 0xff, b = p & 0xff;
            seen.bottom_left = seen.bottom_left || (g > 200 && b < 60);
            seen.top_right = seen.top_right || (b > 200 && g < 60);
        }
    XDestroyImage(image);
    return seen;
}

TEST_P(ChatWindowHost, TheTechniciansCameraShowsInTheChatWindow) {
    const std::string id = device_id();
    start_window(GetParam().env);
    ASSERT_TRUE(await_output("registrado no servidor")) << output();
    ASSERT_TRUE(await_output(GetParam().opened)) << output();

    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(),
                                            id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6),
                                            kPassword, {"--script", "caps:7,video:50,bye"}),
        tmp_.path() / "tech.out");
    Display* dpy = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    // The chat window's part of the screen, beside the host window.
    const int cx = kWidth - 380 - 24, cy = 24;
    CameraSeen seen;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!(seen.bottom_left && seen.top_right) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        seen = look_for_camera(dpy, cx, cy, 380, kHeight - cy);
    }
    XCloseDisplay(dpy);
    EXPECT_TRUE(seen.bottom_left && seen.top_right) << output();
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
    EXPECT_EQ(output().find("mostrando a conversa na janela principal"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(Renderers, ChatWindowHost, ::testing::ValuesIn(kRenderers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
