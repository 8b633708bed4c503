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

#include "platform/x_painter.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 800, kHeight = 600;
constexpr std::uint32_t kBackground = 0x405060;
constexpr const char* kPassword = "senha-fixa-de-teste";

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct Found {
    Window id = 0;
    std::string title;
};

std::string title_of(Display* dpy, Window w) {
    const Atom name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

std::optional<Found> velmora_window(Display* dpy) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Found> found;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
        const std::string t = title_of(dpy, children[i]);
        if (t.rfind("Velmora — ", 0) == 0) found = Found{children[i], t};
    }
    if (children) XFree(children);
    return found;
}

class WindowHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        const int base = 3000 + static_cast<int>(getpid() % 9000) * 3;
        for (int i = 0; i < 30 && !xvfb_; ++i) {
            if (auto x = test::Xvfb::start_with(geometry, {}, base + i)) xvfb_ = std::move(*x);
        }
        ASSERT_TRUE(xvfb_) << "no free display number from " << base;
        painter_ = std::make_unique<test::XPainter>(xvfb_->display());
        painter_->move_pointer(kWidth - 1, kHeight - 1);
        painter_->fill(0, 0, kWidth, kHeight, kBackground);
        for (const char* d : {"home", "config", "state", "data"}) fs::create_directories(tmp_.path() / d);
    }
    void TearDown() override {
        if (pid_ > 0) test::signal_and_reap(pid_, SIGTERM);
    }

    std::vector<std::string> env(const std::vector<std::string>& more) const {
        std::vector<std::string> extra{"NO_COLOR=1", "DISPLAY=" + xvfb_->display()};
        extra.insert(extra.end(), more.begin(), more.end());
        return test::private_home_env(tmp_.path(), extra);
    }

    // `telvano id` in the same home: the device ID as digits only.
    std::string device_id() {
        test::ChildLaunch launch;
        launch.argv = {TELVANO_BINARY_DIR "/app/telvano", "id"};
        launch.env = env({});
        launch.out_file = tmp_.path() / "id.out";
        const auto started = test::start_child(std::move(launch), "telvano id não iniciou");
        EXPECT_EQ(test::reap_within(started.pid, 20s), 0);
        std::smatch m;
        static const std::regex re(R"(^ID deste dispositivo: +(\d{3}) (\d{3}) (\d{3})$)");
        for (const auto& l : read_lines(tmp_.path() / "id.out"))
            if (std::regex_match(l, m, re)) return m[1].str() + m[2].str() + m[3].str();
        ADD_FAILURE() << "no ID";
        return {};
    }

    void start_window(const std::vector<std::string>& more_env) {
        test::ChildLaunch launch;
        launch.argv = {TELVANO_BINARY_DIR "/app/telvano",
                       "--server",
                       server_.address(),
                       "host",
                       "--password",
                       kPassword};
        launch.env = env(more_env);
        launch.out_file = out_;
        launch.err_too = true;
        pid_ = test::start_child(std::move(launch), "telvano não iniciou").pid;
    }

    // The title, the size, the icon and the fill of the host window.
    void check_window(const std::string& id);

    std::string output() const {
        std::string t;
        for (const auto& l : read_lines(out_)) t += l + "\n";
        return t;
    }
    bool await_output(const std::string& part, std::chrono::milliseconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    test::TempDir tmp_;
    test::Rendezvous server_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::XPainter> painter_;
    fs::path out_ = tmp_.path() / "window.out";
    pid_t pid_ = -1;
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
    EXPECT_EQ(found->title, "Velmora — " + id);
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
        test::TechnicianProcess::login_args(server_.address(),
                                            id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6),
                                            kPassword, {"--script", "frames:1,bye", "--png", png.string()}),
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
