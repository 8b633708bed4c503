// The window host under Xvfb: plain `telvano` (here mostly `host --password`, so that the
// technician knows the password) opens the host window, and the technician's picture shows it
// black. Plain `telvano` leaves its terminal; quick clicks show their outcome by themselves; a
// signal closes the window and the session.

#include <gtest/gtest.h>
#include <imgui.h>
#include <signal.h>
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
#include "support/fake_dialog.hpp"
#include "support/picture.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/xvfb.hpp"
#include "ui/renderer.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "e2e/endless_transfer.hpp"
#include "e2e/window_host_fixture.hpp"
#include "e2e/window_pixels.hpp"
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
    EXPECT_TRUE(std::regex_search(output(), std::regex(R"(vídeo: glow \(OpenGL\) adapter="llvmpipe [^"]*" )"
                                                       R"(driver=Mesa\S* driver_info="[^"]* Mesa [0-9])")))
        << output();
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
    // The driver by its own name and version text.
    EXPECT_TRUE(std::regex_search(output(), std::regex(R"(driver=llvmpipe driver_info="Mesa [0-9])")))
        << output();
    // `host` keeps its terminal: the ID box is there.
    EXPECT_TRUE(await_output("Seu ID:")) << output();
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
    // One class for every run, whatever the ID in the title.
    EXPECT_EQ(test::class_of(dpy, found->id), std::make_pair(std::string("telvano"), std::string("Telvano")));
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

fs::path log_file(const test::TempDir& tmp) {
    return tmp.path() / "state" / "telvano" / "telvano.log";
}

// A desktop launcher hands standard output and error to the journal: plain `telvano` writes
// nothing there, not the ID box with its password nor the log, which goes to its file.
TEST_F(WindowHost, WindowModeWritesNothingToItsTerminal) {
    start_plain_window({});
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string log = test::read_all(log_file(tmp_));
            return log.find("registrado no servidor") != std::string::npos &&
                   log.find("janelas escondidas da captura de tela") != std::string::npos;
        },
        30s))
        << test::read_all(log_file(tmp_)) << output();
    ASSERT_TRUE(velmora_window(painter_->display()));
    EXPECT_EQ(output(), "");
}

// SIGTERM (or Ctrl-C) closes the window as the user would: the program ends with status 0, and
// the direct session it ran midway through a put is closed, so the technician learns at once.
TEST_F(WindowHost, ASignalClosesTheWindowAndEndsADirectSessionAtOnce) {
    const std::string id = device_id();
    start_window({});
    ASSERT_TRUE(await_output("registrado no servidor")) << output();
    const test::EndlessTransfer put(tmp_.path());
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(), grouped(id), kPassword,
                                            {"--transport", "direct", "--script", put.script()}),
        tmp_.path() / "tech.out");
    ASSERT_TRUE(put.midway()) << output();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const std::optional<int> code = test::reap_within(pid_, 30s);
    if (code) pid_ = -1;
    EXPECT_EQ(code, 0) << output();
    const auto out = tech.wait(60s);
    test::expect_ended_at_once(out, "direct", std::chrono::steady_clock::now() - signalled);
    EXPECT_NE(output().find("janela fechada; encerrando"), std::string::npos) << output();
}

// Its start-up errors still reach the user: in the error box, naming the log that has them.
TEST_F(WindowHost, WindowModeStartupErrorsGoToTheErrorBox) {
    test::FakeDialogs dialogs(0, 0);
    test::ChildLaunch launch;
    launch.argv = {TELVANO_BINARY_DIR "/app/telvano", "--renderer", "foo"};
    launch.env = env({});
    for (auto& v : *launch.env)
        if (v.starts_with("PATH=")) v = std::string("PATH=") + std::getenv("PATH");
    launch.out_file = out_;
    launch.err_too = true;
    pid_ = test::start_child(std::move(launch), "telvano não iniciou").pid;
    const std::optional<int> code = test::reap_within(pid_, 20s);
    if (code) pid_ = -1;
    ASSERT_EQ(code, 1);
    EXPECT_EQ(output(), "");
    const std::string error = "motor de vídeo desconhecido: foo (use auto, wgpu, glow ou software)";
    EXPECT_EQ(
        dialogs.args("zenity"),
        (std::vector<std::string>{"--error", "--no-markup", "--title=Telvano — não foi possível iniciar",
                                  "--text=" + error + "\n\nDetalhes em: " + log_file(tmp_).string()}));
    EXPECT_NE(test::read_all(log_file(tmp_)).find("ERROR telvano: " + error), std::string::npos);
}

// XTest, xdotool and tap-to-click send a click's press and release in one go, so the toolkit
// sees the click only in the frame after the one that drew the press.
void quick_click(Display* dpy) {
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

std::pair<int, int> pointer(Display* dpy) {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

// The vault answers while the pointer rests: the window shows the answer without being moved.
TEST_F(WindowHost, QuickClicksOnTheVaultButtonsShowTheirOutcome) {
    // With --password the fixed password is in force: the section starts with "Desativar".
    start_window({});
    ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
    Display* dpy = painter_->display();
    const auto found = velmora_window(dpy);
    ASSERT_TRUE(found) << output();
    Window child = 0;
    int wx = 0, wy = 0;
    XTranslateCoordinates(dpy, found->id, DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child);
    XSetInputFocus(dpy, found->id, RevertToPointerRoot, CurrentTime);

    const test::Palette palette = test::Palette::from_style();
    const auto shot = [&] { return test::grab(dpy, wx, wy, 460, 520); };
    // The two password fields, and the plain buttons on the window's fill: "Desativar" ("Copiar"
    // sits on its white card).
    const auto fields = [&] {
        std::vector<test::Box> out;
        for (const test::Box& a : test::areas(shot(), palette.frame, 150, 14, 1))
            if (a.w() < 300) out.push_back(a);  // not the white card of the ID
        return out;
    };
    const auto buttons = [&] { return test::areas(shot(), palette.button); };
    // The pointer onto `b`, until the window has drawn it hovered.
    const auto hover = [&](const test::Box& b, const test::Rgb& plain) {
        painter_->move_pointer(wx + b.cx(), wy + b.cy());
        return test::wait_until([&] { return !test::near(shot().at(b.x0 + 3, b.cy()), plain, 3); });
    };
    // The letters of a field shown masked; a caret alone leaves fewer marks.
    const auto marks = [&](const test::Box& f) {
        const test::Shot s = shot();
        int n = 0;
        for (int y = f.y0 + 1; y < f.y1 - 1; ++y)
            for (int x = f.x0 + 1; x < f.x1 - 1; ++x) n += !test::near(s.at(x, y), palette.frame, 40);
        return n;
    };

    std::vector<test::Box> b;
    ASSERT_TRUE(test::wait_until([&] { return (b = buttons()).size() == 1; })) << b.size();
    ASSERT_TRUE(hover(b[0], palette.button));
    const auto still = pointer(dpy);
    quick_click(dpy);
    EXPECT_TRUE(test::wait_until([&] { return fields().size() == 2; }))
        << "the fields did not come back after \"Desativar\"";
    EXPECT_EQ(pointer(dpy), still);
    ASSERT_TRUE(await_output("acesso não supervisionado alterado")) << output();

    std::vector<test::Box> f;
    ASSERT_TRUE(test::wait_until([&] { return (f = fields()).size() == 2; }));
    for (const test::Box& field : f) {
        painter_->move_pointer(wx + field.cx(), wy + field.cy());
        quick_click(dpy);
        ASSERT_TRUE(test::wait_until([&] { return marks(field) > 0; })) << "the field is not being edited";
        const int caret = marks(field);
        for (const char c : std::string("senhaboa")) {
            const KeyCode code = XKeysymToKeycode(dpy, XK_a + (c - 'a'));
            XTestFakeKeyEvent(dpy, code, True, CurrentTime);
            XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        }
        XSync(dpy, False);
        ASSERT_TRUE(test::wait_until([&] { return marks(field) > caret + 40; })) << "nothing typed";
    }
    const auto ativar = test::areas(shot(), palette.accent, 100, 30);
    ASSERT_EQ(ativar.size(), 1u);
    ASSERT_TRUE(hover(ativar[0], palette.accent));
    const auto rest = pointer(dpy);
    quick_click(dpy);
    // Stored: the fields give way to "Desativar".
    EXPECT_TRUE(test::wait_until([&] { return fields().empty() && buttons().size() == 1; }))
        << "the stored password did not show after \"Ativar\"";
    EXPECT_EQ(pointer(dpy), rest);
}

}  // namespace
