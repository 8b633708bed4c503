// The chat window of the window host under Xvfb, driven as a user would: real X clicks and keys
// (XTest) on the window found by its title, its contents read back by XGetImage. The technician
// is the real test technician; chat lines, invitations, the recording banner, the technician's
// pictures and "Salvar conversa" go through the whole system both ways.

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/technician.hpp"
#include "telvano/platform/input.hpp"
#include "ui/call_window.hpp"
#include "ui/renderer.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "e2e/window_host_fixture.hpp"
#include "e2e/window_pixels.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace call_ui = app::call_ui;

using test::areas;
using test::Box;
using test::grab;
using test::near;
using test::Palette;
using test::Rgb;
using test::Shot;
using test::wait_until;

bool overlaps_rows(const Box& a, const Box& b) {
    return a.y0 < b.y1 && b.y0 < a.y1;
}

// The chat window's buttons: from the bottom up, the row of "Enviar" and "Salvar conversa",
// the call switches, and above them the invitation's buttons, if any, in reading order.
struct Buttons {
    std::vector<Box> bottom, switches, invitation;
    bool accent = false;  // the invitation's filled "Ligar microfone"
};

Buttons buttons_of(const Shot& s, const Palette& p) {
    std::vector<Box> all = areas(s, p.button);
    std::vector<Box> accent = areas(s, p.accent);
    for (const Box& b : areas(s, p.red))
        if (b.w() < s.width * 8 / 10) all.push_back(b);  // not the banner
    all.insert(all.end(), accent.begin(), accent.end());
    std::sort(all.begin(), all.end(),
              [](const Box& a, const Box& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; });
    Buttons out;
    std::vector<std::vector<Box>> rows;
    for (const Box& b : all) {
        if (rows.empty() || !overlaps_rows(rows.back().front(), b)) rows.emplace_back();
        rows.back().push_back(b);
    }
    if (!rows.empty()) {
        out.bottom = rows.back();
        rows.pop_back();
    }
    if (!rows.empty()) {
        out.switches = rows.back();
        rows.pop_back();
    }
    for (const auto& r : rows) out.invitation.insert(out.invitation.end(), r.begin(), r.end());
    for (const Box& b : out.invitation)
        for (const Box& a : accent)
            if (a.x0 == b.x0 && a.y0 == b.y0) out.accent = true;
    return out;
}

// The multi-line input: the lowest wide area of the input's colour.
std::optional<Box> input_of(const Shot& s, const Palette& p) {
    std::optional<Box> found;
    for (const Box& b : areas(s, p.frame, 200, 30, 1))
        if (!found || b.y0 > found->y0) found = b;
    return found;
}

// The input shows its hint while it is not being edited; once active only the caret is drawn.
bool input_active(const Shot& s, const Box& input, const Palette& p) {
    int marked = 0;
    for (int y = input.y0 + 2; y < input.y1 - 2; ++y)
        for (int x = input.x0 + 2; x < input.x1 - 2; ++x)
            if (!near(s.at(x, y), p.frame, 40)) ++marked;
    return marked < 40;
}

// Both windows' top rows red: the banner across the top, its padding above the label.
bool banner_at_top(const Shot& s, const Palette& p) {
    if (s.width == 0) return false;
    for (int y = 1; y < 5; ++y)
        for (int x = 4; x < s.width - 4; ++x)
            if (!near(s.at(x, y), p.red, 3)) return false;
    return true;
}

// A window listed by XQueryTree may be gone by the time it is asked about (GLFW's helper
// windows, the chat window closing): Xlib's default handler would end the test process.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Vulkan (lavapipe) as it comes, OpenGL when no Vulkan driver loads; each with the host's log
// line for the window it opened.
struct Renderer {
    const char* name;
    std::vector<std::string> env;
    const char* opened;
};

// ctest's test names show the parameter.
void PrintTo(const Renderer& r, std::ostream* os) {
    *os << r.name;
}

const Renderer kRenderers[] = {
    {"Vulkan", {}, "vídeo: wgpu"},
    {"OpenGl", {"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"}, "vídeo: glow"},
};

class ChatThroughWindow : public test::WindowHostFixture, public ::testing::WithParamInterface<Renderer> {
protected:
    ChatThroughWindow() { screen_ = {1280, 800}; }

    void SetUp() override {
        test::WindowHostFixture::SetUp();
        dpy_ = painter_->display();
        previous_handler_ = XSetErrorHandler(ignore_x_error);
        // The chat folder is the user's Documents folder as user-dirs.dirs names it.
        std::ofstream(tmp_.path() / "config" / "user-dirs.dirs")
            << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
    }

    void TearDown() override {
        if (previous_handler_) XSetErrorHandler(previous_handler_);
        test::WindowHostFixture::TearDown();
    }

    // Starts the host, then the technician with `script` (and `more` arguments).
    std::unique_ptr<test::TechnicianProcess> start_session(const std::string& script,
                                                           const std::vector<std::string>& more = {}) {
        const std::string id = device_id();
        start_window(GetParam().env, {"--fake-media"});
        EXPECT_TRUE(await_output("registrado no servidor")) << output();
        EXPECT_TRUE(await_output(GetParam().opened)) << output();
        std::vector<std::string> args{"--script", script};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<test::TechnicianProcess>(
            test::TechnicianProcess::login_args(server_.address(),
                                                id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6),
                                                kPassword, args),
            tmp_.path() / "tech.out");
    }

    std::optional<Window> titled(const std::function<bool(const std::string&)>& match) {
        return test::top_level_window(dpy_, match, true);
    }

    // The place and size of a window on the screen.
    Box geometry(Window w) {
        Window root = 0, child = 0;
        int x = 0, y = 0, rx = 0, ry = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(dpy_, w, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(dpy_, w, root, 0, 0, &rx, &ry, &child);
        return {rx, ry, rx + static_cast<int>(width), ry + static_cast<int>(height)};
    }

    // Waits for the chat window to be shown and keeps its place.
    bool find_chat() {
        const std::string title(call_ui::kChatTitle);
        std::optional<Window> w;
        if (!wait_until(
                [&] { return (w = titled([&](const std::string& t) { return t == title; })).has_value(); }))
            return false;
        chat_window_ = *w;
        chat_ = geometry(*w);
        return true;
    }
    Shot chat_shot() { return grab(dpy_, chat_.x0, chat_.y0, chat_.w(), chat_.h()); }

    // A left click at a point of the chat window; the pointer stays there until `park`.
    void click(const Box& b) {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), chat_.x0 + b.cx(), chat_.y0 + b.cy(), CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XSync(dpy_, False);
    }
    // The pointer away from both windows, so that no button shows hovered.
    void park() { painter_->move_pointer(screen_.first - 1, screen_.second - 1); }

    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(dpy_, sym);
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        XSync(dpy_, False);
    }

    // Clicks the input, waits until it is being edited and types `text` (lower-case letters)
    // and Enter, with the keyboard focus on the chat window as a window manager would give it
    // on the click.
    void say(const std::string& text) {
        std::optional<Box> input;
        ASSERT_TRUE(wait_until([&] { return (input = input_of(chat_shot(), palette_)).has_value(); }))
            << "no input in the chat window";
        click(*input);
        XSetInputFocus(dpy_, chat_window_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        ASSERT_TRUE(wait_until([&] { return input_active(chat_shot(), *input, palette_); }))
            << "the input did not become active";
        park();
        for (const char c : text) key(XK_a + (c - 'a'));
        key(XK_Return);
    }

    // Clicks the input, waits until it is being edited (empty, its hint goes; with a draft, the
    // caret comes), and types `text` as XTest types any character (on a spare key bound to its
    // keysym).
    void type_text(const std::string& text, bool empty = true) {
        std::optional<Box> input;
        ASSERT_TRUE(wait_until([&] { return (input = input_of(chat_shot(), palette_)).has_value(); }))
            << "no input in the chat window";
        const auto inside = [&](const Shot& s) {
            std::vector<Rgb> out;
            for (int y = input->y0 + 2; y < input->y1 - 2; ++y)
                for (int x = input->x0 + 2; x < input->x1 - 2; ++x) out.push_back(s.at(x, y));
            return out;
        };
        const auto before = inside(chat_shot());
        click(*input);
        XSetInputFocus(dpy_, chat_window_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        if (empty) {
            ASSERT_TRUE(wait_until([&] { return input_active(chat_shot(), *input, palette_); }))
                << "the input did not become active";
        } else {
            ASSERT_TRUE(wait_until([&] { return inside(chat_shot()) != before; }))
                << "the input did not become active";
        }
        park();
        if (!typist_) {
            auto made = platform::new_input_injector(xvfb_->display());
            ASSERT_TRUE(made) << made.error().message();
            typist_ = std::move(*made);
        }
        ASSERT_TRUE(typist_->inject(core::InputEvent(core::input::Text{text})));
    }

    // Resizes the chat window as a window manager would and waits until it is drawn at the new
    // size: its bottom row of buttons near the new bottom edge.
    void resize_chat(int w, int h) {
        XMoveResizeWindow(dpy_, chat_window_, chat_.x0, chat_.y0, static_cast<unsigned>(w),
                          static_cast<unsigned>(h));
        XSync(dpy_, False);
        ASSERT_TRUE(wait_until([&] { return geometry(chat_window_).w() == w; }));
        chat_ = geometry(chat_window_);
        ASSERT_TRUE(wait_until([&] {
            const Buttons b = buttons();
            return b.bottom.size() == 2 && b.bottom[0].y1 <= h && b.bottom[0].y1 > h - 40;
        })) << "not drawn at "
            << w << "x" << h;
    }

    // `part` of the chat window once two shots a moment apart agree on it: what the last input
    // changed there is drawn.
    template <typename Part>
    auto settled(const Part& part) {
        auto now = part(chat_shot());
        EXPECT_TRUE(wait_until([&] {
            const auto before = now;
            std::this_thread::sleep_for(200ms);
            now = part(chat_shot());
            return now == before;
        })) << "the chat window does not settle";
        return now;
    }

    // Turns the wheel `times` over (x, y) of the chat window (button 4 up, 5 down); the pointer
    // stays there until `park`, as the toolkit reads it when the frame comes.
    // The pointer moved to (x, y) of the chat window, and what `part` reads there once it is
    // still.
    template <class Part>
    auto hovered(int x, int y, const Part& part) {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), chat_.x0 + x, chat_.y0 + y, CurrentTime);
        XSync(dpy_, False);
        return settled(part);
    }

    void wheel(int x, int y, int button, int times) {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), chat_.x0 + x, chat_.y0 + y, CurrentTime);
        for (int i = 0; i < times; ++i) {
            XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
        }
        XSync(dpy_, False);
    }

    // Sends the window manager's close request to the chat window and waits until it is gone.
    bool close_chat() {
        test::send_window_manager_close(dpy_, chat_window_);
        const std::string title(call_ui::kChatTitle);
        return wait_until([&] { return !titled([&](const std::string& t) { return t == title; }); });
    }

    // The saved chats' files.
    std::vector<fs::path> saved_chats() const {
        const fs::path folder = tmp_.path() / "home" / "Documentos" / "Velmora" / "Conversas";
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
        return files;
    }
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Clicks "Salvar conversa", the last of the bottom row of `row` buttons (one while "Enviar"
    // is off), and returns the one chat saved.
    std::string save(std::size_t row) {
        Buttons b;
        EXPECT_TRUE(wait_until([&] { return (b = buttons()).bottom.size() == row; }));
        if (b.bottom.size() != row) return {};
        click(b.bottom.back());
        EXPECT_TRUE(wait_until([&] { return saved_chats().size() == 1; })) << output();
        park();
        const auto files = saved_chats();
        return files.size() == 1 ? contents(files[0]) : std::string();
    }

    // For a look at the window: a PPM of the chat window under $TELVANO_CHAT_SHOTS, if set.
    void keep_shot(const std::string& name) {
        const char* dir = std::getenv("TELVANO_CHAT_SHOTS");
        if (dir == nullptr) return;
        const Shot s = chat_shot();
        std::ofstream out(fs::path(dir) / (name + ".ppm"), std::ios::binary);
        out << "P6\n" << s.width << " " << s.height << "\n255\n";
        for (const Rgb& c : s.pixels)
            for (const int v : c) out.put(static_cast<char>(v));
    }

    Buttons buttons() { return buttons_of(chat_shot(), palette_); }

    // Every invitation button at least 120 x 34, its border included.
    void expect_invitation_sizes(const Buttons& b) const {
        const int border = 2 * palette_.frame_border;
        for (const Box& i : b.invitation) {
            EXPECT_GE(i.w() + border, 120) << i.x0 << "," << i.y0;
            EXPECT_GE(i.h() + border, 34) << i.x0 << "," << i.y0;
        }
    }

    std::string tech_output() const {
        std::string t;
        for (const auto& l : test::read_lines(tmp_.path() / "tech.out")) t += l + "\n";
        return t;
    }
    bool tech_said(const std::string& line, std::chrono::milliseconds limit = 20s) const {
        return wait_until([&] { return tech_output().find(line + "\n") != std::string::npos; }, limit);
    }

    Display* dpy_ = nullptr;
    XErrorHandler previous_handler_ = nullptr;
    Palette palette_ = Palette::from_style();
    // Kept while the test runs: its spare keys stay bound to what it typed until the window has
    // read them.
    std::unique_ptr<core::InputInjector> typist_;
    Box chat_;
    Window chat_window_ = 0;
};

TEST_P(ChatThroughWindow, ChatLinesGoBothWaysAndAreSaved) {
    auto tech = start_session("caps:7,chat:bom dia do suporte,until-chat:oi,until-chat:fim,bye");
    ASSERT_TRUE(find_chat()) << output();
    // Beside the host window, at its computed place on this 1280x800 screen.
    const auto [px, py] = call_ui::viewport_position(std::pair<float, float>{1280, 800});
    EXPECT_EQ(chat_.x0, static_cast<int>(px));
    EXPECT_EQ(chat_.y0, static_cast<int>(py));
    EXPECT_EQ(chat_.w(), 380);
    EXPECT_EQ(chat_.h(), 600);

    // The technician's line: its sender's name in the peer colour.
    EXPECT_TRUE(wait_until([&] {
        const Shot s = chat_shot();
        return std::count_if(s.pixels.begin(), s.pixels.end(),
                             [&](const Rgb& c) { return near(c, palette_.peer, 2); }) > 10;
    })) << "the technician's line is not shown";

    ASSERT_NO_FATAL_FAILURE(say("oi"));
    ASSERT_TRUE(tech_said("conversa do host: oi")) << tech_output() << output();

    const fs::path folder = tmp_.path() / "home" / "Documentos" / "Velmora" / "Conversas";
    Buttons b;
    ASSERT_TRUE(wait_until([&] { return (b = buttons()).bottom.size() == 2; }))
        << "Enviar and Salvar conversa";
    click(b.bottom[1]);
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
    })) << output();
    park();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("Conversa ")) << files[0];
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(files[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF[")) << text;
    EXPECT_NE(text.find("] suporte: bom dia do suporte\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Você: oi\r\n"), std::string::npos) << text;
    EXPECT_LT(text.find("suporte: bom dia"), text.find("Você: oi")) << text;

    ASSERT_NO_FATAL_FAILURE(say("fim"));
    const auto out = tech->wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
    EXPECT_TRUE(out.has("conversa do host: fim")) << out.text();
}

TEST_P(ChatThroughWindow, InvitationsTurnTheDevicesOnOrLeaveThemOff) {
    const fs::path wav = tmp_.path() / "audio.wav", png = tmp_.path() / "camera.png";
    auto tech =
        start_session("caps:7,invite:video,until-chat:recusado,invite:both,until-media:1:1,wait:1500,bye",
                      {"--audio-out", wav.string(), "--camera-png", png.string()});
    ASSERT_TRUE(find_chat()) << output();

    // The camera's invitation: "Ligar câmera" and "Agora não", nothing filled.
    Buttons b;
    ASSERT_TRUE(wait_until([&] { return (b = buttons()).invitation.size() == 2; })) << output();
    EXPECT_FALSE(b.accent);
    expect_invitation_sizes(b);
    ASSERT_EQ(b.switches.size(), 2u);
    click(b.invitation[1]);
    ASSERT_TRUE(wait_until([&] { return buttons().invitation.empty(); })) << "the prompt stayed";
    park();
    // Both switches still plain: nothing went on.
    ASSERT_TRUE(wait_until([&] {
        b = buttons();
        return b.invitation.empty() && b.switches.size() == 2;
    }));
    const Shot after = chat_shot();
    for (const Box& sw : b.switches) EXPECT_FALSE(near(after.at(sw.x0 + 2, sw.y0 + 2), palette_.red, 3));
    ASSERT_NO_FATAL_FAILURE(say("recusado"));

    // Audio and video: the filled "Ligar microfone" first.
    ASSERT_TRUE(wait_until([&] { return (b = buttons()).accent; })) << tech_output() << output();
    ASSERT_EQ(b.invitation.size(), 3u);
    expect_invitation_sizes(b);
    // Its white label whole inside it: as far from the left edge as from the right.
    {
        const Shot s = chat_shot();
        const Box& mic = b.invitation[0];
        int x0 = mic.x1, x1 = mic.x0;
        for (int y = mic.y0; y < mic.y1; ++y)
            for (int x = mic.x0; x < mic.x1; ++x)
                if (near(s.at(x, y), {255, 255, 255}, 60)) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
        ASSERT_LT(x0, x1) << "no label on Ligar microfone";
        EXPECT_GE(x0 - mic.x0, 8);
        EXPECT_GE(mic.x1 - x1, 8) << "the label is cut at the button's right edge";
        EXPECT_NEAR(x0 - mic.x0, mic.x1 - x1, 3);
    }
    click(b.invitation[0]);
    ASSERT_TRUE(tech_said("mídia do host: microfone ligado, câmera desligada")) << tech_output() << output();
    park();
    // What is left of it: the camera alone.
    ASSERT_TRUE(wait_until([&] {
        b = buttons();
        return !b.accent && b.invitation.size() == 2;
    }));
    click(b.invitation[0]);
    ASSERT_TRUE(tech_said("mídia do host: microfone ligado, câmera ligada")) << tech_output() << output();
    park();
    EXPECT_TRUE(wait_until([&] { return buttons().invitation.empty(); }));

    const auto out = tech->wait();
    ASSERT_EQ(out.status, 0) << out.text() << output();
    // Nothing went on before the second invitation.
    const auto at = [&](const std::string& line) {
        return std::find(out.lines.begin(), out.lines.end(), line) - out.lines.begin();
    };
    const auto declined = at("conversa do host: recusado");
    ASSERT_LT(declined, static_cast<long>(out.lines.size())) << out.text();
    for (long i = 0; i < declined; ++i)
        EXPECT_FALSE(out.lines[i].starts_with("mídia do host:") &&
                     out.lines[i].find(" ligad") != std::string::npos)
            << out.lines[i];
    // The synthetic microphone and camera reached the technician.
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
        return l.starts_with("áudio: ") && !l.starts_with("áudio: 0 ") &&
               l.ends_with(" pedaços, 0 inválidos");
    })) << out.text();
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
        return l.starts_with("câmera: ") && !l.starts_with("câmera: 0 ");
    })) << out.text();
}

TEST_P(ChatThroughWindow, TheBannerAndTheTechniciansPicture) {
    auto tech = start_session("caps:7,record:full,media:0:1,video:30,until-chat:fim,bye");
    ASSERT_TRUE(find_chat()) << output();
    const std::string chat_title(call_ui::kChatTitle);
    const auto host =
        titled([&](const std::string& t) { return t.starts_with("Velmora") && t != chat_title; });
    ASSERT_TRUE(host);
    const Box host_box = geometry(*host);

    // The red strip across the top of both windows.
    EXPECT_TRUE(wait_until([&] {
        return banner_at_top(chat_shot(), palette_) &&
               banner_at_top(grab(dpy_, host_box.x0, host_box.y0, host_box.w(), host_box.h()), palette_);
    })) << output();
    // Its label wrapped in both, the strip grown to hold it: not cut at either window's edge.
    for (const Shot& shot : {chat_shot(), grab(dpy_, host_box.x0, host_box.y0, host_box.w(), host_box.h())}) {
        SCOPED_TRACE(shot.width);
        test::expect_wrapped_strip(
            test::strip_extent(shot.width, shot.height, [&](int x, int y) { return shot.at(x, y); }),
            shot.width);
    }

    // The input and its buttons in the window from the start, below the message area.
    const auto bottom_in_view = [&] {
        const Shot now = chat_shot();
        const auto input = input_of(now, palette_);
        const Buttons b = buttons_of(now, palette_);
        return input && b.bottom.size() == 2 && b.bottom[0].y0 > input->y1 && b.bottom[0].y1 < now.height - 2;
    };
    EXPECT_TRUE(wait_until(bottom_in_view)) << "the input and its buttons are out of the window";

    // The technician's 320x240 picture at its drawn size: blue grows to the right, green
    // downwards, as the synthetic pictures have them. With the strip across the top, the part
    // above the message area is too short for it: the picture is as wide as that part beside its
    // scrollbar, and the wheel over the part brings it in whole.
    const ImGuiStyle style;
    const float available = static_cast<float>(chat_.w()) - 2 * style.WindowPadding.x - style.ScrollbarSize;
    const auto [pw, ph] = call_ui::remote_picture_size(320, 240, available);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), chat_.x0 + chat_.w() / 2, chat_.y0 + 150, CurrentTime);
    for (int i = 0; i < 10; ++i) {
        XTestFakeButtonEvent(dpy_, 5, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 5, False, CurrentTime);
    }
    XSync(dpy_, False);
    std::optional<Box> picture;
    Shot s;
    ASSERT_TRUE(wait_until([&] {
        s = chat_shot();
        // The longest run of rows almost all of whose width is neither the background nor the
        // banner.
        int first = -1, last = -1;
        for (int y = 0, run = 0; y < s.height; ++y) {
            int differ = 0;
            for (int x = 0; x < s.width; ++x)
                if (!near(s.at(x, y), palette_.background, 20) && !near(s.at(x, y), palette_.red, 3))
                    ++differ;
            run = differ >= pw * 0.8f ? run + 1 : 0;
            if (run > last - first + 1 || (first < 0 && run > 0)) first = y - run + 1, last = y;
        }
        if (first < 0 || last - first + 1 < ph - 2) return false;
        // Its sides: from the middle out to the background.
        const int mid = (first + last) / 2;
        int left = s.width / 2, right = s.width / 2;
        while (left > 0 && !near(s.at(left - 1, mid), palette_.background, 20)) --left;
        while (right < s.width && !near(s.at(right, mid), palette_.background, 20)) ++right;
        picture = Box{left, first, right, last + 1};
        return true;
    })) << "no picture in the chat window\n"
        << output();
    EXPECT_NEAR(picture->w(), pw, 2);
    EXPECT_NEAR(picture->h(), ph, 2);
    int matched = 0, tried = 0;
    for (int i = 1; i < 10; ++i)
        for (int j = 1; j < 10; ++j) {
            const int x = picture->x0 + picture->w() * i / 10, y = picture->y0 + picture->h() * j / 10;
            const Rgb& c = s.at(x, y);
            ++tried;
            if (std::abs(c[2] - 255 * i / 10) < 30 && std::abs(c[1] - 255 * j / 10) < 30) ++matched;
        }
    // A few points may fall on the moving square.
    EXPECT_GE(matched, tried - 6) << matched << " of " << tried;

    // The input and its buttons stayed where they were.
    EXPECT_TRUE(bottom_in_view()) << "the input and its buttons left the window";
    park();
    ASSERT_NO_FATAL_FAILURE(say("fim"));
    const auto out = tech->wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
}

// What the person types reaches the technician byte for byte, emoji and Hebrew among it, and
// the technician's lines arrive as they were sent: the saved chat has both exactly.
TEST_P(ChatThroughWindow, EmojiAndHebrewGoBothWaysByteForByte) {
    const std::string emoji = "ok 😀 obrigado 👍", hebrew = "שלום, תודה";
    // A comma in a script step is written "\,".
    const std::string hebrew_step = "שלום\\, תודה";
    const std::string theirs_emoji = "tudo certo 🙂🎉", theirs_rtl = "שלום עולם · مرحبا بك";
    auto tech = start_session("caps:7,chat:" + theirs_emoji + ",chat:" + theirs_rtl + ",until-chat:" + emoji +
                              ",until-chat:" + hebrew_step + ",until-chat:fim,bye");
    ASSERT_TRUE(find_chat()) << output();
    ASSERT_NO_FATAL_FAILURE(type_text(emoji + "\n"));
    ASSERT_TRUE(tech_said("conversa do host: " + emoji)) << tech_output() << output();
    // A typist of its own for each line: the spare keys it binds are few, and one bound again
    // while the window has yet to read a key typed on it would type another character.
    typist_.reset();
    ASSERT_NO_FATAL_FAILURE(type_text(hebrew + "\n"));
    ASSERT_TRUE(tech_said("conversa do host: " + hebrew)) << tech_output() << output();
    park();
    // The glyphs the lines need are added as they come: a frame or two later.
    std::this_thread::sleep_for(500ms);
    keep_shot(std::string("unicode-") + GetParam().name);

    const std::string text = save(2);
    for (const std::string& line :
         {"] suporte: " + theirs_emoji + "\r\n", "] suporte: " + theirs_rtl + "\r\n",
          "] Você: " + emoji + "\r\n", "] Você: " + hebrew + "\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    ASSERT_NO_FATAL_FAILURE(say("fim"));
    const auto out = tech->wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
}

// Escape leaves the input with the draft in it; closing the chat with an invitation pending
// declines it, so that the next line opens the chat without it.
TEST_P(ChatThroughWindow, EscapeKeepsTheDraftAndClosingDeclinesTheInvitation) {
    const fs::path closed = tmp_.path() / "fechada";
    auto tech = start_session("caps:7,until-chat:rascunho,invite:both,until-file:" + closed.string() +
                              ",chat:voltei,until-chat:fim,bye");
    ASSERT_TRUE(find_chat()) << output();
    ASSERT_NO_FATAL_FAILURE(type_text("rascunho"));
    // Escape at once, as a person may: in the same frame as the last characters, maybe.
    key(XK_Escape);
    // The input left, the draft in it in the text's colour (the hint is lighter).
    const auto draft_shown = [&] {
        const Shot s = chat_shot();
        const auto input = input_of(s, palette_);
        if (!input) return false;
        int dark = 0;
        for (int y = input->y0; y < input->y1; ++y)
            for (int x = input->x0; x < input->x1; ++x)
                if (std::max({s.at(x, y)[0], s.at(x, y)[1], s.at(x, y)[2]}) < 110) ++dark;
        return dark > 30 && !input_active(s, *input, palette_);
    };
    ASSERT_TRUE(wait_until(draft_shown)) << "the draft is gone";
    // Past a double click's time (which would select a word), back into the input: Enter sends
    // the draft whole.
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(type_text("\n", false));
    ASSERT_TRUE(tech_said("conversa do host: rascunho")) << tech_output() << output();

    Buttons b;
    ASSERT_TRUE(wait_until([&] { return (b = buttons()).invitation.size() == 3; })) << output();
    ASSERT_TRUE(close_chat()) << "the chat window stayed open";
    park();
    std::ofstream(closed) << "";
    // Reopened by the technician's next line, without the invitation.
    ASSERT_TRUE(wait_until([&] {
        const std::string title(call_ui::kChatTitle);
        return titled([&](const std::string& t) { return t == title; }).has_value();
    })) << "the chat did not open again for the technician's line";
    ASSERT_TRUE(find_chat());
    ASSERT_TRUE(wait_until([&] { return (b = buttons()).bottom.size() == 2; }));
    EXPECT_TRUE(b.invitation.empty()) << "the invitation is still there";
    ASSERT_NO_FATAL_FAILURE(say("fim"));
    const auto out = tech->wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
    EXPECT_FALSE(out.has("mídia do host: microfone ligado, câmera desligada")) << out.text();
}

// The session ends; the chat stays on screen, and "Salvar conversa" still saves it.
TEST_P(ChatThroughWindow, AfterTheSessionTheChatCanStillBeReadAndSaved) {
    auto tech = start_session("caps:7,chat:até logo,until-chat:tchau,bye");
    ASSERT_TRUE(find_chat()) << output();
    ASSERT_NO_FATAL_FAILURE(say("tchau"));
    const auto out = tech->wait();
    ASSERT_EQ(out.status, 0) << out.text() << output();
    ASSERT_TRUE(await_output("sessão encerrada")) << output();
    const std::string title(call_ui::kChatTitle);
    ASSERT_TRUE(titled([&](const std::string& t) { return t == title; }))
        << "the chat closed with the session";
    // "Enviar" is off, "Salvar conversa" alone in its row.
    const std::string text = save(1);
    EXPECT_NE(text.find("] suporte: até logo\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Você: tchau\r\n"), std::string::npos) << text;
    EXPECT_TRUE(close_chat());
}

// At the least size the part above the list scrolls: the answers to the invitation's "Ligar
// câmera" and to "Salvar conversa" come into view there when they appear.
TEST_P(ChatThroughWindow, AnswersComeIntoViewAtTheLeastSize) {
    auto tech = start_session("caps:7,invite:both,until-media:0:1,until-chat:fim,bye");
    ASSERT_TRUE(find_chat()) << output();
    ASSERT_TRUE(wait_until([&] { return buttons().invitation.size() == 3; })) << output();
    ASSERT_NO_FATAL_FAILURE(resize_chat(300, 360));
    // Something of `colour` above the input: a switch turned on (red), an answer line. Text has
    // few pixels of its exact colour, and how many depends on what it says (a folder's random
    // name): its edges count too.
    const auto above_input = [&](const Rgb& colour) {
        return [this, colour] {
            const Shot s = chat_shot();
            const auto input = input_of(s, palette_);
            if (!input) return false;
            int found = 0;
            for (int y = 0; y < input->y0; ++y)
                for (int x = 0; x < s.width; ++x)
                    if (near(s.at(x, y), colour, 40)) ++found;
            return found > 20;
        };
    };
    const auto red_above_input = above_input(palette_.red);
    ASSERT_FALSE(red_above_input());
    // "Ligar câmera" of the invitation, beside the filled "Ligar microfone" at the top of the
    // part: its answer is the switch, now red "Desligar câmera".
    std::optional<Box> camera;
    ASSERT_TRUE(wait_until([&] {
        const Shot s = chat_shot();
        const auto accent = areas(s, palette_.accent);
        if (accent.empty()) return false;
        for (const Box& b : areas(s, palette_.button))
            if (overlaps_rows(b, accent.front()) && b.x0 > accent.front().x1) camera = b;
        return camera.has_value();
    })) << "no Ligar câmera beside Ligar microfone";
    click(*camera);
    ASSERT_TRUE(tech_said("mídia do host: microfone desligado, câmera ligada")) << tech_output() << output();
    park();
    EXPECT_TRUE(wait_until(red_above_input)) << "the camera's switch is out of view";
    keep_shot(std::string("least-camera-") + GetParam().name);

    // Off again, scrolled back to the top; then "Salvar conversa": the green "conversa salva em".
    std::optional<Box> off;
    ASSERT_TRUE(wait_until([&] {
        for (const Box& r : areas(chat_shot(), palette_.red))
            if (r.w() < chat_.w() * 8 / 10) off = r;
        return off.has_value();
    }));
    click(*off);
    ASSERT_TRUE(wait_until([&] { return !red_above_input(); }));
    // The part scrolled back towards its top, where the answer line is out of view.
    wheel(chat_.w() - 14, 40, 4, 20);
    (void)settled([](const Shot& s) { return s.pixels; });
    park();
    Buttons b;
    ASSERT_TRUE(wait_until([&] { return (b = buttons()).bottom.size() == 2; }));
    ASSERT_FALSE(above_input(palette_.peer)());
    click(b.bottom[1]);
    ASSERT_TRUE(wait_until([&] { return saved_chats().size() == 1; })) << output();
    park();
    EXPECT_TRUE(wait_until(above_input(palette_.peer))) << "the answer to Salvar conversa is out of view";
    keep_shot(std::string("least-save-") + GetParam().name);
    ASSERT_NO_FATAL_FAILURE(say("fim"));
    const auto out = tech->wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
}

// Scrolled up, the list stays where the person reads when a line comes; at its bottom it follows.
// The technician sends each new line once the test has made a file.
TEST_P(ChatThroughWindow, TheListFollowsOnlyFromItsBottom) {
    const fs::path scrolled_up = tmp_.path() / "acima", at_end = tmp_.path() / "abaixo";
    std::string script = "caps:7";
    for (int i = 1; i <= 20; ++i) script += ",chat:linha " + std::to_string(i);
    script += ",until-file:" + scrolled_up.string() + ",chat:nova,until-file:" + at_end.string() +
              ",chat:outra,until-chat:fim,bye";
    auto tech = start_session(script);
    ASSERT_TRUE(find_chat()) << output();
    ASSERT_TRUE(wait_until([&] { return buttons().bottom.size() == 2; }));
    const auto input = input_of(chat_shot(), palette_);
    ASSERT_TRUE(input);
    // The list's lower rows above the input: its text, and its scrollbar at the right; below
    // them, over the list's last rows, the sign that lines came below.
    const ImGuiStyle style;
    const int right = chat_.w() - static_cast<int>(style.WindowPadding.x);
    const int bar = right - static_cast<int>(style.ScrollbarSize);
    const int y0 = input->y0 - 150, y1 = input->y0 - 56;
    const auto sign = [&](const Shot& s) {
        int blue = 0;
        for (int y = y1; y < input->y0 - 8; ++y)
            for (int x = 0; x < bar; ++x) blue += near(s.at(x, y), Rgb{41, 121, 205}, 8) ? 1 : 0;
        return blue > 100;
    };
    const auto pixels = [=](const Shot& s, int x0, int x1) {
        std::vector<Rgb> out;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) out.push_back(s.at(x, y));
        return out;
    };
    const auto text = [=](const Shot& s) { return pixels(s, 0, bar - 2); };
    const auto scrollbar = [=](const Shot& s) { return pixels(s, bar, right); };
    const auto lines_drawn = [&] {
        const Shot s = chat_shot();
        return std::count_if(s.pixels.begin(), s.pixels.end(),
                             [&](const Rgb& c) { return near(c, palette_.peer, 2); }) > 10;
    };
    ASSERT_TRUE(wait_until(lines_drawn));
    const auto at_bottom = settled(text);

    // The pointer on the list lights the message under it up: only what comes after that is the
    // wheel's, and the pointer leaves once the window has taken all of it.
    const auto scroll = [&](int button, int times) {
        const auto before = hovered(chat_.w() / 2, (y0 + y1) / 2, text);
        wheel(chat_.w() / 2, (y0 + y1) / 2, button, times);
        if (!wait_until([&] { return text(chat_shot()) != before; })) return false;
        // Every turn taken before the pointer goes: a frame may come between two of them.
        (void)settled(text);
        return true;
    };
    ASSERT_TRUE(scroll(4, 2)) << "the wheel did not scroll";
    park();
    const auto up = settled(text);
    const auto thumb = scrollbar(chat_shot());
    std::ofstream(scrolled_up) << "";
    // The line came: the scrollbar's thumb shrank; the text stayed where it was.
    ASSERT_TRUE(wait_until([&] { return scrollbar(chat_shot()) != thumb; })) << tech_output() << output();
    EXPECT_TRUE(settled(text) == up) << "the list moved while the person read";
    EXPECT_TRUE(wait_until([&] { return sign(chat_shot()); })) << "no sign of the line below";

    // Back at the bottom: the next line comes into view.
    ASSERT_TRUE(scroll(5, 30)) << "the wheel did not scroll";
    park();
    const auto bottom = settled(text);
    EXPECT_FALSE(sign(chat_shot())) << "the sign stayed at the bottom";
    std::ofstream(at_end) << "";
    EXPECT_TRUE(wait_until([&] { return text(chat_shot()) != bottom; })) << "the list did not follow";
    ASSERT_NO_FATAL_FAILURE(say("fim"));
    const auto out = tech->wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
}

INSTANTIATE_TEST_SUITE_P(Renderers, ChatThroughWindow, ::testing::ValuesIn(kRenderers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
