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
#include "ui/host_app.hpp"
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

using test::grouped;

struct PanelPixels;

class WindowHost : public test::WindowHostFixture {
protected:
    // The title, the size, the icon and the fill of the host window.
    void check_window(const std::string& id);
    // `host --password` started, its window once up with the keyboard given to it.
    std::optional<PanelPixels> start_focused_window();
};

TEST_F(WindowHost, OpensOnOpenGlWithoutVulkan) {
    const std::string id = device_id();
    start_window({"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"});
    ASSERT_TRUE(await_output("vídeo: glow (OpenGL)")) << output();
    EXPECT_TRUE(std::regex_search(output(), std::regex(R"(vídeo: glow \(OpenGL\) adapter="llvmpipe [^"]*" )"
                                                       R"(driver=Mesa\S* driver_info="[^"]* Mesa [0-9])")))
        << output();
    ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
    EXPECT_NE(output().find(
                  "WARN telvano_app::render: o renderizador Vulkan (adaptador de software) não iniciou: "),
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
    const auto wrong =
        test::wrong_pixels(*picture, w, h, 3, [&](int x, int y) -> std::optional<std::uint32_t> {
            if (x > kWidth - 40 && y > kHeight - 40) return std::nullopt;  // the pointer
            return x < 460 && y < 520 ? 0 : kBackground;
        });
    EXPECT_EQ(wrong.count, 0) << wrong.first;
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
    const std::string error =
        "opção --renderer: motor de vídeo desconhecido: foo (use auto, wgpu, glow ou software)";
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

// What the host window shows under Xvfb, read from its pixels: the password fields and the plain
// buttons on the window's fill ("Desativar"; "Copiar" sits on its white card).
struct PanelPixels {
    Display* dpy;
    Window window;
    int wx = 0, wy = 0;
    test::Palette palette = test::Palette::from_style();

    PanelPixels(Display* d, Window w) : dpy(d), window(w) {
        Window child = 0;
        XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child);
    }
    test::Shot shot() const { return test::grab(dpy, wx, wy, 460, 520); }
    std::vector<test::Box> fields() const {
        std::vector<test::Box> out;
        for (const test::Box& a : test::areas(shot(), palette.frame, 150, 14, 1))
            if (a.w() < 300) out.push_back(a);  // not the white card of the ID
        return out;
    }
    std::vector<test::Box> buttons() const { return test::areas(shot(), palette.button); }
    // The letters of a field shown masked; a caret alone leaves fewer marks.
    int marks(const test::Box& f) const {
        const test::Shot s = shot();
        int n = 0;
        for (int y = f.y0 + 1; y < f.y1 - 1; ++y)
            for (int x = f.x0 + 1; x < f.x1 - 1; ++x) n += !test::near(s.at(x, y), palette.frame, 40);
        return n;
    }
    // Whether something in `colour` shows from row `from_y` down.
    bool shows(const test::Rgb& colour, int from_y) const {
        const test::Shot s = shot();
        int n = 0;
        for (int y = from_y; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) n += test::near(s.at(x, y), colour, 40);
        return n >= 20;
    }
    // The two fields that replace "Desativar", once the green answer below them has been scrolled
    // into the window's lower part, which moves them (the status's green dot stays above it).
    std::vector<test::Box> fields_after_answer() const {
        std::vector<test::Box> f;
        test::wait_until([&] { return shows(palette.peer, 400) && (f = fields()).size() == 2; });
        return f;
    }
    // Whether the focus ring, in the accent colour, runs along the box's left side just outside it.
    bool ringed(const test::Box& b) const {
        const test::Shot s = shot();
        int n = 0;
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0 - 4; x < b.x0 - 1; ++x)
                n += x >= 0 && test::near(s.at(x, y), palette.accent, 40);
        return n >= b.h() / 2;
    }
};

std::optional<PanelPixels> WindowHost::start_focused_window() {
    start_window({});
    if (!await_output("janelas escondidas da captura de tela")) return std::nullopt;
    Display* dpy = painter_->display();
    const auto found = velmora_window(dpy);
    if (!found) return std::nullopt;
    XSetInputFocus(dpy, found->id, RevertToPointerRoot, CurrentTime);
    return PanelPixels(dpy, found->id);
}

void type_keys(Display* dpy, const std::string& letters) {
    for (const char c : letters) {
        const KeyCode code = XKeysymToKeycode(dpy, XK_a + (c - 'a'));
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    }
    XSync(dpy, False);
}

void tap_key(Display* dpy, KeySym key) {
    const KeyCode code = XKeysymToKeycode(dpy, key);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
}

// The vault answers while the pointer rests: the window shows the answer without being moved.
TEST_F(WindowHost, QuickClicksOnTheVaultButtonsShowTheirOutcome) {
    // With --password the fixed password is in force: the section starts with "Desativar".
    const auto focused = start_focused_window();
    ASSERT_TRUE(focused) << output();
    const PanelPixels& panel = *focused;
    Display* dpy = panel.dpy;
    const int wx = panel.wx, wy = panel.wy;

    // The pointer onto `b`, until the window has drawn it hovered.
    const auto hover = [&](const test::Box& b, const test::Rgb& plain) {
        painter_->move_pointer(wx + b.cx(), wy + b.cy());
        return test::wait_until([&] { return !test::near(panel.shot().at(b.x0 + 3, b.cy()), plain, 3); });
    };

    std::vector<test::Box> b;
    ASSERT_TRUE(test::wait_until([&] { return (b = panel.buttons()).size() == 1; })) << b.size();
    ASSERT_TRUE(hover(b[0], panel.palette.button));
    const auto still = pointer(dpy);
    quick_click(dpy);
    EXPECT_TRUE(test::wait_until([&] { return panel.fields().size() == 2; }))
        << "the fields did not come back after \"Desativar\"";
    EXPECT_EQ(pointer(dpy), still);
    ASSERT_TRUE(await_output("acesso não supervisionado alterado")) << output();

    const std::vector<test::Box> f = panel.fields_after_answer();
    ASSERT_EQ(f.size(), 2u);
    for (const test::Box& field : f) {
        painter_->move_pointer(wx + field.cx(), wy + field.cy());
        quick_click(dpy);
        ASSERT_TRUE(test::wait_until([&] { return panel.marks(field) > 0; }))
            << "the field is not being edited";
        const int caret = panel.marks(field);
        type_keys(dpy, "senhaboa");
        ASSERT_TRUE(test::wait_until([&] { return panel.marks(field) > caret + 40; })) << "nothing typed";
    }
    const auto ativar = test::areas(panel.shot(), panel.palette.accent, 100, 30);
    ASSERT_EQ(ativar.size(), 1u);
    ASSERT_TRUE(hover(ativar[0], panel.palette.accent));
    const auto rest = pointer(dpy);
    quick_click(dpy);
    // Stored: the fields give way to "Desativar".
    EXPECT_TRUE(test::wait_until([&] { return panel.fields().empty() && panel.buttons().size() == 1; }))
        << "the stored password did not show after \"Ativar\"";
    EXPECT_EQ(pointer(dpy), rest);
}

// The same with the keyboard alone: Tab to "Desativar", shown by its ring, and Space; Tab into
// each field and type; Tab to "Ativar" and Enter.
TEST_F(WindowHost, TheKeyboardAloneReachesAndPressesTheButtons) {
    const auto focused = start_focused_window();
    ASSERT_TRUE(focused) << output();
    const PanelPixels& panel = *focused;
    Display* dpy = panel.dpy;
    std::vector<test::Box> b;
    ASSERT_TRUE(test::wait_until([&] { return (b = panel.buttons()).size() == 1; })) << b.size();

    // One Tab, until the window has drawn what it did.
    const auto tab = [&] {
        const test::Shot before = panel.shot();
        tap_key(dpy, XK_Tab);
        return test::wait_until([&] { return panel.shot().pixels != before.pixels; });
    };
    // "Copiar" of the ID, the checkbox, "Reabrir como administrador" unless the test runs as
    // root, then "Desativar".
    for (int i = 0; i < 4 && !panel.ringed(b[0]); ++i) ASSERT_TRUE(tab()) << "Tab did nothing";
    ASSERT_TRUE(panel.ringed(b[0])) << "no focus ring on \"Desativar\"";
    tap_key(dpy, XK_space);
    ASSERT_TRUE(await_output("acesso não supervisionado alterado")) << output();

    const std::vector<test::Box> f = panel.fields_after_answer();
    ASSERT_EQ(f.size(), 2u);
    // The focus goes on from where "Desativar" was: to the fields that took its place.
    for (const test::Box& field : f) {
        ASSERT_TRUE(tab());
        ASSERT_TRUE(test::wait_until([&] { return panel.marks(field) > 0; }))
            << "the field does not take the keyboard";
        const int caret = panel.marks(field);
        type_keys(dpy, "senhaboa");
        ASSERT_TRUE(test::wait_until([&] { return panel.marks(field) > caret + 40; })) << "nothing typed";
    }
    // Until the ring is on "Ativar": a frame the caret's blink drew can pass for the Tab's.
    ASSERT_TRUE(tab());
    const auto ativar = test::areas(panel.shot(), panel.palette.accent, 100, 30);
    ASSERT_EQ(ativar.size(), 1u);
    ASSERT_TRUE(test::wait_until([&] { return panel.ringed(ativar[0]); })) << "no focus ring on \"Ativar\"";
    tap_key(dpy, XK_Return);
    EXPECT_TRUE(test::wait_until([&] { return panel.fields().empty() && panel.buttons().size() == 1; }))
        << "Enter did not press \"Ativar\"";
}

// One account runs one window: a second start, here while a session runs, brings the first
// window forward, says so on its terminal and ends with 0 before it registers; the session goes on,
// its box in view.
TEST_F(WindowHost, ASecondStartShowsTheFirstWindowAndLeavesItsSessionAlone) {
    const std::string id = device_id();
    const fs::path runtime = tmp_.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string runtime_env = "XDG_RUNTIME_DIR=" + runtime.string();
    start_window({runtime_env});
    ASSERT_TRUE(await_output("registrado no servidor")) << output();
    const fs::path go_on = tmp_.path() / "segue";
    auto tech = held_technician(id, go_on);
    ASSERT_TRUE(await_output("canal cifrado ativo")) << output();
    ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
    // The session's chat window, which takes the focus as it shows, is up first.
    ASSERT_TRUE(test::wait_until([&] {
        return test::top_level_window(
                   painter_->display(),
                   [](const std::string& t) { return t == "Velmora — conversa com o suporte"; }, true)
            .has_value();
    })) << output();

    test::ChildLaunch second;
    second.argv = {
        TELVANO_BINARY_DIR "/app/telvano", "--server", server_.address(), "host", "--password", kPassword};
    second.env = env({runtime_env});
    second.out_file = tmp_.path() / "second.out";
    second.err_too = true;
    const pid_t pid = test::start_child(std::move(second), "telvano não iniciou").pid;
    const std::optional<int> code = test::reap_within(pid, 30s);
    if (!code) test::signal_and_reap(pid);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_lines(tmp_.path() / "second.out"),
              std::vector<std::string>{
                  "O Velmora já está aberto nesta conta; a janela dele foi trazida para a frente."});
    EXPECT_TRUE(await_output("outra instância pediu a janela; trazendo-a para a frente")) << output();

    Display* dpy = painter_->display();
    const std::string title = "Velmora — " + grouped(id);
    // The host window by its own title: the chat's starts alike.
    const auto found = test::top_level_window(dpy, [&](const std::string& t) { return t == title; });
    ASSERT_TRUE(found);
    // One host window, and it has the keyboard.
    EXPECT_TRUE(test::wait_until([&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        return focus == *found;
    })) << "the first window did not come forward";
    int windows = 0;
    test::top_level_window(dpy, [&](const std::string& t) {
        windows += t == title;
        return false;
    });
    EXPECT_EQ(windows, 1);
    // The session's box, in its light blue, whole in the window at its first size.
    const PanelPixels panel(dpy, *found);
    EXPECT_TRUE(test::wait_until([&] {
        const auto boxes = test::areas(panel.shot(), {232, 241, 252}, 300, 40);
        return !boxes.empty() && boxes.front().y1 < 520;
    })) << "the session's box is not in view";

    std::ofstream(go_on).close();
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
    EXPECT_EQ(output().find("outra instância deste dispositivo"), std::string::npos) << output();
}

// On a desktop of Xft.dpi 192 the window opens twice as large in pixels and its least size
// doubles; at 96 both are as given.
class WindowHostDpi : public test::WindowHostFixture {
protected:
    WindowHostDpi() { screen_ = {1920, 1080}; }
};

TEST_F(WindowHostDpi, TheWindowAndItsLeastSizeFollowTheDesktopsScale) {
    const struct {
        int dpi;
        int scale;
    } cases[] = {{96, 1}, {192, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        Display* dpy = painter_->display();
        const std::string resources = "Xft.dpi:\t" + std::to_string(c.dpi) + "\n";
        XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()),
                        static_cast<int>(resources.size()));
        XSync(dpy, False);
        start_window({});
        ASSERT_TRUE(await_output("janelas escondidas da captura de tela")) << output();
        EXPECT_NE(output().find(c.scale == 2 ? "native_pixels_per_point=2" : "native_pixels_per_point=1"),
                  std::string::npos)
            << output();
        const auto found = velmora_window(dpy);
        ASSERT_TRUE(found) << output();
        XWindowAttributes attrs{};
        ASSERT_TRUE(XGetWindowAttributes(dpy, found->id, &attrs));
        EXPECT_EQ(std::make_pair(attrs.width, attrs.height), std::make_pair(460 * c.scale, 520 * c.scale));
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(dpy, found->id, &hints, &supplied));
        EXPECT_TRUE(hints.flags & PMinSize);
        EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height),
                  std::make_pair(app::host_ui::kLeastWidth * c.scale, app::host_ui::kLeastHeight * c.scale));
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        EXPECT_EQ(test::reap_within(pid_, 30s), 0) << output();
        pid_ = -1;
        fs::remove(out_);
    }
}

}  // namespace
