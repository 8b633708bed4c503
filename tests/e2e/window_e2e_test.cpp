// The window host under Xvfb: plain `telvano` (here `host --password`, so that the technician
// knows the password) opens the host window, and the technician's picture shows it black.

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

constexpr int kWidth = test::kWindowScreenWidth, kHeight = test::kWindowScreenHeight;
constexpr std::uint32_t kBackground = test::kWindowScreenBackground;
using test::read_lines;

struct Found {
    Window id = 0;
    std::string title;
};

std::optional<Found> velmora_window(Display* dpy) {
    std::string title;
    const auto w = test::top_level_window(dpy, [&](const std::string& t) {
        if (t.rfind("Velmora — ", 0) != 0) return false;
        title = t;
        return true;
    });
    if (!w) return std::nullopt;
    return Found{*w, title};
}

// "678760427" as the ID is shown: "678 760 427".
std::string grouped(const std::string& id) {
    return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
}

class WindowHost : public test::WindowHostFixture {
protected:
    // The title, the size, the icon and the fill of the host window.
    void check_window(const std::string& id);
};

TEST_F(WindowHost, OpensOnOpenGlWithoutVulkan) {
    const std::string id = device_id();
    start_window({"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"});
    ASSERT_TRUE(await_output("vídeo: glow (OpenGL)")) << output();
    ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
    EXPECT_NE(
        output().find("WARN telvano_app::render: Attempt { renderer: Wgpu, software: true } não iniciou: "),
        std::string::npos)
        << output();
    check_window(id);
}

TEST_F(WindowHost, OpensOnLavapipeByDefault) {
    const std::string id = device_id();
    start_window({});
    ASSERT_TRUE(await_output("vídeo: wgpu adapter=")) << output();
    ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
    EXPECT_NE(output().find("device_type=Cpu"), std::string::npos) << output();
    EXPECT_NE(output().find("abrindo a janela renderer=Wgpu software=true profile=Robust"),
              std::string::npos);
    EXPECT_EQ(output().find("não iniciou"), std::string::npos) << output();
    check_window(id);
}

void WindowHost::check_window(const std::string& id) {
    Display* dpy = painter_->display();
    const auto found = velmora_window(dpy);
    ASSERT_TRUE(found) << output();
    EXPECT_EQ(found->title, "Velmora — " + grouped(id));
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy, found->id, &attrs));
    EXPECT_EQ(attrs.width, 460);
    EXPECT_EQ(attrs.height, 520);

    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, found->id, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 2, False,
                                 XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    ASSERT_TRUE(data && count == 2) << output();
    EXPECT_EQ(reinterpret_cast<unsigned long*>(data)[0], 64u);
    EXPECT_EQ(reinterpret_cast<unsigned long*>(data)[1], 64u);
    XFree(data);

    // The window's fill, in its bottom-left corner below everything it draws.
    std::uint32_t fill = 0;
    for (int i = 0; i < 500 && fill != 0xf7f9fc; ++i) {
        if (XImage* img = XGetImage(dpy, found->id, 3, 515, 1, 1, AllPlanes, ZPixmap)) {
            fill = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xffffff;
            XDestroyImage(img);
        }
        if (fill != 0xf7f9fc) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(fill, 0xf7f9fcu) << output();
}

TEST_F(WindowHost, TheTechniciansPictureIsBlackOverTheWindow) {
    const std::string id = device_id();
    start_window({});
    ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
    ASSERT_TRUE(velmora_window(painter_->display())) << output();
    ASSERT_TRUE(await_output("registrado no servidor")) << output();

    const fs::path png = tmp_.path() / "tela.png";
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(), grouped(id), kPassword,
                                            {"--script", "frames:1,bye", "--png", png.string()}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << output();
    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    ASSERT_EQ(w, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(h, static_cast<std::uint32_t>(kHeight));
    int wrong = 0;
    for (int y = 0; y < kHeight; y += 3) {
        for (int x = 0; x < kWidth; x += 3) {
            if (x > kWidth - 40 && y > kHeight - 40) continue;  // the pointer
            const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3;
            const std::uint32_t got = static_cast<std::uint32_t>((*picture)[at + 2]) << 16 |
                                      static_cast<std::uint32_t>((*picture)[at + 1]) << 8 | (*picture)[at];
            const std::uint32_t want = x < 460 && y < 520 ? 0 : kBackground;
            if (got != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << got << " instead of 0x"
                              << want;
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
