// The input injector on the compositor of the test session: what a focused Wayland client
// receives for each event (its log of input is the oracle), typed in the layout in use, the
// characters that layout cannot type, the first input of a session on a bare seat, the release
// of what is held, and the compositor failing under it.

#include "telvano/core/input/input.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "telvano/platform/input.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland/compositor_keymap.hpp"
#include "wayland/display_config.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"
#include "wayland/seat.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace rd = platform::remote_desktop;
using core::InputEvent;
using core::Key;
using core::Modifiers;
using Strings = std::vector<std::string>;

rd::Options session_options(test::GnomeSession& gnome, std::chrono::milliseconds timeout = 10s) {
    rd::Options o;
    o.bus_address = gnome.bus_address();
    o.timeout = timeout;
    return o;
}

// A fullscreen test client with the keyboard's focus, and an injector on a session of its own.
class WaylandInjection : public test::GnomeTest {
protected:
    void SetUp() override {
        test::GnomeTest::SetUp();
        if (HasFatalFailure()) return;
        client_ = std::make_unique<test::WaylandClient>(gnome(), Strings{"--fullscreen"});
        ASSERT_TRUE(client_->ready()) << client_->output();
        share_ = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi,
                                                         session_options(gnome()));
        auto injector = platform::new_wayland_input_injector(share_);
        ASSERT_TRUE(injector) << injector.error().message();
        injector_ = std::move(*injector);
        auto session = share_->acquire();
        ASSERT_TRUE(session) << session.error();
        session_ = *session;
        const std::string failed = test::bring_in_client(share_, *session_, *client_, 1, 1);
        ASSERT_TRUE(failed.empty()) << failed;
        seen_until_marker();
    }

    // What the client received since the last call, up to a pointer motion of the test's own
    // that comes after everything injected before it: "+NAME"/"-NAME" for keys (the keysym the
    // client read), "+CODE"/"-CODE" for buttons, motions and discrete wheel steps as logged.
    Strings seen_until_marker() {
        const int x = 1100 + marker_++ % 150, y = 711;
        EXPECT_TRUE(session_->notify_pointer_motion_absolute(x, y));
        const std::string marker = "movimento " + std::to_string(x) + ".00 " + std::to_string(y) + ".00\n";
        EXPECT_TRUE(client_->wait_for(marker, ++marker_count_[x])) << client_->output();
        const std::string& out = client_->output();
        const std::size_t end = out.find(marker, consumed_);
        Strings seen;
        if (end == std::string::npos) return seen;
        std::istringstream lines(out.substr(consumed_, end - consumed_));
        consumed_ = end + marker.size();
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string kind, code, state, name;
            words >> kind;
            if (kind == "tecla") {
                words >> code >> state >> name;
                seen.push_back((state == "1" ? "+" : "-") + name);
            } else if (kind == "botao") {
                words >> code >> state;
                seen.push_back((state == "1" ? "+" : "-") + code);
            } else if (kind == "movimento" || kind == "eixo-discreto") {
                seen.push_back(line);
            }
        }
        return seen;
    }

    // Injects the events; expects each to succeed but the last, whose outcome comes back.
    core::Status inject(const std::vector<InputEvent>& events) {
        core::Status last;
        for (std::size_t i = 0; i < events.size(); ++i) {
            last = injector_->inject(events[i]);
            if (i + 1 < events.size()) {
                EXPECT_TRUE(last) << last.error().message();
            }
        }
        return last;
    }

    std::unique_ptr<test::WaylandClient> client_;
    std::shared_ptr<rd::SessionShare> share_;
    std::shared_ptr<rd::Session> session_;
    std::unique_ptr<core::InputInjector> injector_;
    std::size_t consumed_ = 0;
    int marker_ = 0;
    std::map<int, std::size_t> marker_count_;
};

InputEvent key(Key k, Modifiers m = {}) {
    return core::input::Key{std::move(k), m};
}
InputEvent chr(const char* c, Modifiers m = {}) {
    return key(Key::character(c), m);
}
InputEvent button(core::MouseButton b, bool down) {
    return core::input::MouseButton{b, down};
}

constexpr Modifiers kCtrl{.ctrl = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kWin{.win = true};
constexpr Modifiers kAll{.ctrl = true, .alt = true, .shift = true, .win = true};

struct Case {
    const char* what;
    std::vector<InputEvent> events;
    Strings seen;
};

TEST_F(WaylandInjection, EventsReachTheFocusedClientAsMapped) {
    using core::MouseButton;
    using core::input::MouseWheel;
    const Case cases[] = {
        {"pointer to the pixel", {core::input::MouseMove{100, 50}}, {"movimento 100.00 50.00"}},
        {"pointer clamped to the picture",
         {core::input::MouseMove{70000, 4294967295u}},
         {"movimento 1279.00 719.00"}},
        {"buttons by evdev code, single transitions",
         {button(MouseButton::Left, true), button(MouseButton::Left, false), button(MouseButton::Right, true),
          button(MouseButton::Right, false), button(MouseButton::Middle, true),
          button(MouseButton::Middle, false)},
         {"+272", "-272", "+273", "-273", "+274", "-274"}},
        {"wheel three steps up", {MouseWheel{0, 3}}, Strings(3, "eixo-discreto 0 -1")},
        {"wheel one step down", {MouseWheel{0, -1}}, {"eixo-discreto 0 1"}},
        {"wheel two steps left", {MouseWheel{-2, 0}}, Strings(2, "eixo-discreto 1 -1")},
        {"wheel both axes, vertical first", {MouseWheel{1, 1}}, {"eixo-discreto 0 -1", "eixo-discreto 1 1"}},
        {"wheel still", {MouseWheel{0, 0}}, {}},
        {"named key", {key(Key::named(Key::Code::PageDown))}, {"+Next", "-Next"}},
        {"modifiers down in order, up in reverse",
         {key(Key::named(Key::Code::Enter), kAll)},
         {"+Control_L", "+Alt_L", "+Shift_L", "+Super_L", "+Return", "-Return", "-Super_L", "-Shift_L",
          "-Alt_L", "-Control_L"}},
        {"ctrl letter as the key", {chr("c", kCtrl)}, {"+Control_L", "+c", "-c", "-Control_L"}},
        // The compositor keeps a lone Super's press for itself (its overlay key).
        {"win capital letter as the key", {chr("C", kWin)}, {"+c", "-c", "-Super_L"}},
        {"alt digit as the key", {chr("5", kAlt)}, {"+Alt_L", "+5", "-5", "-Alt_L"}},
        {"digit as a character", {chr("5")}, {"+5", "-5"}},
        {"capital as a character: the compositor adds Shift",
         {chr("C")},
         {"+Shift_L", "+C", "-C", "-Shift_L"}},
        {"shifted character with Shift held",
         {chr("!", kShift)},
         {"+Shift_L", "+exclam", "-exclam", "-Shift_L"}},
        {"F1", {key(Key::function(1))}, {"+F1", "-F1"}},
        {"F11", {key(Key::function(11))}, {"+F11", "-F11"}},
        {"F12", {key(Key::function(12))}, {"+F12", "-F12"}},
        {"F13 clicks F12", {key(Key::function(13))}, {"+F12", "-F12"}},
        {"F24 clicks F12", {key(Key::function(24))}, {"+F12", "-F12"}},
        {"ctrl+alt+del as keys",
         {core::input::SecureAttention{}},
         {"+Control_L", "+Alt_L", "+Delete", "-Delete", "-Alt_L", "-Control_L"}},
        {"text a character at a time",
         {core::input::Text{"aA! \t"}},
         {"+a", "-a", "+Shift_L", "+A", "-A", "-Shift_L", "+Shift_L", "+exclam", "-exclam", "-Shift_L",
          "+space", "-space", "+Tab", "-Tab"}},
        {"empty text", {core::input::Text{""}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = inject(c.events);
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_EQ(seen_until_marker(), c.seen);
    }
}

// What the layout in use (GNOME's default us) cannot type is an error that names it, and nothing
// of it goes.
TEST_F(WaylandInjection, ACharacterTheLayoutLacksIsAnErrorThatNamesIt) {
    struct ErrorCase {
        const char* what;
        InputEvent event;
        std::vector<std::string> named;
    };
    const ErrorCase cases[] = {
        {"a text is checked whole before it goes",
         core::input::Text{"olá, ção — ü €"},
         {"o layout do teclado em uso (English (US)) não tem como digitar «á» (U+00E1), «ç» (U+00E7), "
          "«ã» (U+00E3), «—» (U+2014), «ü» (U+00FC), «€» (U+20AC); nada do texto foi digitado"}},
        {"a character key", chr("ü"), {"«ü» (U+00FC)"}},
        {"with ctrl: no shortcut path for non-ASCII letters", chr("ç", kCtrl), {"«ç» (U+00E7)"}},
        {"Shift held would make it another letter", chr("c", kShift), {"«c» (U+0063)"}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = injector_->inject(c.event);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), core::CoreError::Kind::Input) << st.error().message();
        for (const std::string& name : c.named)
            EXPECT_NE(st.error().message().find(name), std::string::npos) << st.error().message();
        EXPECT_EQ(seen_until_marker(), Strings{}) << "not even the key's modifiers";
    }
    // It goes on typing what it can.
    ASSERT_TRUE(injector_->inject(core::input::Text{"ol"}));
    EXPECT_EQ(seen_until_marker(), (Strings{"+o", "-o", "+l", "-l"}));
}

// The layout the person has selected is typed in, by key and level (AltGr, dead keys), and
// followed as GNOME's settings change it: the client reads the keys with the compositor's keymap
// and group, so what it reads is what was typed.
TEST_F(WaylandInjection, TextIsTypedInTheLayoutInUseAndFollowsItsChanges) {
    test::LogCapture logs;
    struct Restore {
        test::GnomeSession& g;
        ~Restore() { EXPECT_EQ(test::use_sources(g, "[]", {"English (US)", "English (US)"}), ""); }
    } restore{gnome()};
    const auto in_use = [&](const std::string& layout) {
        return logs.wait_for("telvano_platform", "info layout do teclado em uso: " + layout, 1, 10s);
    };
    const std::string br = "Portuguese (Brazil)", us = "English (US)";
    // br alone: br, then the language's us.
    ASSERT_EQ(test::use_sources(gnome(), "[('xkb', 'br')]", {br, us}), "");
    ASSERT_TRUE(in_use("br (Portuguese (Brazil))")) << testing::PrintToString(logs.lines("telvano_platform"));
    const Strings br_typed = {"+ccedilla",    "-ccedilla",    "+dead_tilde",       "-dead_tilde",
                              "+a",           "-a",           "+Shift_L",          "+less",
                              "-less",        "-Shift_L",     "+Shift_L",          "+ISO_Level3_Shift",
                              "+asciicircum", "-asciicircum", "-ISO_Level3_Shift", "-Shift_L"};
    auto st = injector_->inject(core::input::Text{"çã<^"});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seen_until_marker(), br_typed);

    // us and br with br selected: br is the keymap's second group now.
    ASSERT_EQ(test::use_sources(gnome(), "[('xkb', 'br'), ('xkb', 'us')]", {br, us, us}), "");
    ASSERT_EQ(test::use_sources(gnome(), "[('xkb', 'us'), ('xkb', 'br')]", {us, br, us}), "");
    st = injector_->inject(core::input::Text{"çã<^"});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seen_until_marker(), br_typed);

    // The selected one removed: us, which has no ç.
    ASSERT_EQ(test::use_sources(gnome(), "[('xkb', 'us')]", {us, us}), "");
    ASSERT_TRUE(in_use("us (English (US))")) << testing::PrintToString(logs.lines("telvano_platform"));
    st = injector_->inject(core::input::Text{"ç"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("(English (US)) não tem como digitar «ç» (U+00E7)"),
              std::string::npos)
        << st.error().message();
    st = injector_->inject(core::input::Text{"<A"});
    ASSERT_TRUE(st) << st.error().message();
    // The key left of Z gives < on us too, with no Shift.
    EXPECT_EQ(seen_until_marker(), (Strings{"+less", "-less", "+Shift_L", "+A", "-A", "-Shift_L"}));
}

TEST_F(WaylandInjection, HeldButtonsAreReleasedOnDiscardAndWhenTheInjectorGoes) {
    using core::MouseButton;
    ASSERT_TRUE(inject({button(MouseButton::Left, true), button(MouseButton::Right, true)}));
    EXPECT_EQ(seen_until_marker(), (Strings{"+272", "+273"}));
    injector_->release_held();
    EXPECT_EQ(seen_until_marker(), (Strings{"-273", "-272"}));
    injector_->release_held();
    EXPECT_EQ(seen_until_marker(), Strings{}) << "released once";

    ASSERT_TRUE(inject({button(MouseButton::Middle, true)}));
    injector_.reset();
    EXPECT_EQ(seen_until_marker(), (Strings{"+274", "-274"}));
}

// New monitors end every stream and with them the session: the injector carries on with the
// share's next one, as the capture does, on the monitor as it is now.
TEST_F(WaylandInjection, NewMonitorsCarryOnWithTheNextSession) {
    const unsigned w = gnome().width(), h = gnome().height();
    struct TurnBack {
        test::GnomeSession& s;
        ~TurnBack() { (void)test::turn_monitor(s.bus_address(), s.width(), s.height(), 0); }
    } turn_back{gnome()};
    // One client on screen: the compositor may raise the one it had over a new one.
    client_.reset();
    ASSERT_TRUE(test::turn_monitor(gnome().bus_address(), w, h, 1));
    ASSERT_TRUE(session_->wait_closed(5s));
    const std::string old_stream = session_->stream_path();
    session_.reset();

    // The new session's devices are new to the seat: a client started now has them.
    for (const InputEvent& e :
         {InputEvent(core::input::MouseMove{1, 1}), key(Key::named(Key::Code::Escape))}) {
        auto st = injector_->inject(e);
        ASSERT_TRUE(st) << st.error().message();
    }
    auto next = share_->acquire();
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE((*next)->stream_path(), old_stream);
    test::WaylandClient turned(gnome(), {"--fullscreen"});
    ASSERT_TRUE(turned.wait_for("pronto " + std::to_string(h) + " " + std::to_string(w), 1, 20s))
        << turned.output();
    ASSERT_TRUE(turned.wait_for("teclado-entrou")) << turned.output();
    {
        test::ScreenCapture screen(test::CaptureKind::Dxgi, share_);
        ASSERT_TRUE(screen.started()) << screen.error();
        auto settled = screen.until([&](const core::screen::Frame& f) {
            return f.width == h && f.height == w && test::pattern_misses(f, 0) == 0;
        });
        ASSERT_TRUE(settled && test::pattern_misses(*settled, 0) == 0) << "the client is not on screen";
    }
    // The first motion is the pointer's entry into the client; the second is below the old
    // monitor's height.
    ASSERT_TRUE(injector_->inject(core::input::MouseMove{100, 1000}));
    ASSERT_TRUE(injector_->inject(core::input::MouseMove{101, 1000}));
    EXPECT_TRUE(turned.wait_for("movimento 101.00 1000.00")) << turned.output();
    ASSERT_TRUE(injector_->inject(core::input::Text{"ab"}));
    EXPECT_TRUE(turned.wait_for("tecla 48 0 b")) << turned.output();
}

// An IBus bus that takes connections and answers none, as a daemon hung in its exit does: the
// keys go on with fixed pauses, and the watch's set-up is not tried again for each of them.
TEST_F(WaylandInjection, ABusThatAnswersNothingIsNotAskedAgainForEveryKey) {
    const std::string name = "telvano-test-silent-ibus-" + std::to_string(::getpid());
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(silent, 16), 0);
    test::EnvGuard env;
    env.set("IBUS_ADDRESS", "unix:abstract=" + name);

    // A bound for a hang, not a speed: closing the failed connection with a flush took sd-bus's
    // 90 s.
    const auto start = std::chrono::steady_clock::now();
    Strings typed;
    for (int i = 0; i < 4; ++i) {
        auto st = injector_->inject(core::input::Text{"A"});
        ASSERT_TRUE(st) << st.error().message();
        typed.insert(typed.end(), {"+Shift_L", "+A", "-A", "-Shift_L"});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(seen_until_marker(), typed);
    int asked = 0;
    for (int fd; (fd = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++asked) ::close(fd);
    ::close(silent);
    EXPECT_EQ(asked, 1);
}

class WaylandInjectionFaults : public test::GnomeTest {};

// A seat with neither keyboard nor pointer, as a headless compositor's is until a session's
// devices exist: a program binds them only once the seat offers them, so the session's first key
// and first click would reach no one. The injector has them made as it starts: the focused
// program has them before the first event, and that event arrives, as does the first text.
TEST_F(WaylandInjectionFaults, TheFirstKeyAndClickOfASessionArriveOnABareSeat) {
    auto seat = platform::wayland::CompositorKeymap::connect(5s);
    ASSERT_TRUE(seat) << seat.error();
    ASSERT_TRUE(test::wait_for_bare_seat(**seat)) << "devices left over from another test";
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi,
                                                         session_options(gnome()));
    auto injector = platform::new_wayland_input_injector(share);
    ASSERT_TRUE(injector) << injector.error().message();
    EXPECT_TRUE(client.wait_for("teclado-entrou") && client.wait_for("ponteiro-entrou")) << client.output();
    for (const InputEvent& e :
         std::vector<InputEvent>{key(Key::named(Key::Code::Enter)), button(core::MouseButton::Left, true),
                                 button(core::MouseButton::Left, false), core::input::Text{"ok"}}) {
        auto st = (*injector)->inject(e);
        ASSERT_TRUE(st) << st.error().message();
    }
    EXPECT_TRUE(client.wait_for("tecla 24 0 o")) << client.output();
    const auto first = [&](const std::string& line) {
        return client.output().find(line) != std::string::npos;
    };
    EXPECT_TRUE(first("tecla 28 1 Return") && first("tecla 28 0 Return")) << client.output();
    EXPECT_TRUE(first("botao 272 1") && first("botao 272 0")) << client.output();
}

// On a loaded machine a program reads the seat's offer of the session's new keyboard late, and
// binds it only then: a key the compositor passes on before reaches no one. The first key of a
// session, sent the moment the session starts, still arrives at a program that takes 50 ms to
// bind the keyboard, and so does the text after it.
TEST_F(WaylandInjectionFaults, TheFirstKeyOfASessionArrivesAtAProgramSlowToTakeTheKeyboard) {
    auto seat = platform::wayland::CompositorKeymap::connect(5s);
    ASSERT_TRUE(seat) << seat.error();
    ASSERT_TRUE(test::wait_for_bare_seat(**seat)) << "devices left over from another test";
    test::WaylandClient client(gnome(), {"--fullscreen", "--keyboard-delay-ms", "50"});
    ASSERT_TRUE(client.ready()) << client.output();
    auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi,
                                                         session_options(gnome()));
    auto injector = platform::new_wayland_input_injector(share);
    ASSERT_TRUE(injector) << injector.error().message();
    for (const InputEvent& e :
         std::vector<InputEvent>{key(Key::named(Key::Code::Enter)), core::input::Text{"ok"}}) {
        auto st = (*injector)->inject(e);
        ASSERT_TRUE(st) << st.error().message();
    }
    ASSERT_TRUE(client.wait_for("tecla 24 0 o")) << client.output();
    const std::string& out = client.output();
    const auto enter = out.find("tecla 28 1 Return"), o = out.find("tecla 24 1 o");
    EXPECT_NE(enter, std::string::npos) << out;
    EXPECT_LT(enter, o) << out;
}

// The compositor stops answering: each event fails within the session's timeout, the
// injection thread reports it as blocked, and recovers with the compositor.
TEST_F(WaylandInjectionFaults, AFailingCallIsAnErrorAndTheThreadRecovers) {
    test::LogCapture logs;
    auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi,
                                                         session_options(gnome(), 500ms));
    auto thread =
        core::input::start_injection_thread([share] { return platform::new_wayland_input_injector(share); });
    ASSERT_TRUE(thread) << thread.error().message();
    auto [events, blocked] = std::move(*thread);

    const pid_t mutter = gnome().compositor_pid();
    ASSERT_EQ(::kill(mutter, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{mutter};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(events.try_send(core::input::MouseMove{10, 10}), core::TrySend::Sent);
    ASSERT_EQ(events.try_send(core::input::Text{"a"}), core::TrySend::Sent);
    EXPECT_TRUE(logs.wait_for_prefix("telvano_core::input",
                                     "warning falha ao injetar entrada: injeção de entrada: "
                                     "RemoteDesktop.Session.NotifyPointerMotionAbsolute: ",
                                     5s))
        << testing::PrintToString(logs.lines("telvano_core::input"));
    EXPECT_TRUE(blocked.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    ::kill(mutter, SIGCONT);
    ASSERT_EQ(events.try_send(core::input::MouseMove{20, 20}), core::TrySend::Sent);
    EXPECT_TRUE(
        logs.wait_for_prefix("telvano_core::input", "warning injeção de entrada voltou a funcionar", 10s))
        << testing::PrintToString(logs.lines("telvano_core::input"));
    // Lowered right after that line.
    const auto lowered = std::chrono::steady_clock::now() + 5s;
    while (blocked.get() && std::chrono::steady_clock::now() < lowered) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(blocked.get());
}

// The compositor goes away mid-session: every event fails at once with the session's reason,
// releasing returns at once, and a new injector says what is missing. The compositor is
// started again for the tests after this one.
TEST_F(WaylandInjectionFaults, TheCompositorGoneIsAnErrorForEveryEventWithoutAHang) {
    auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi,
                                                         session_options(gnome()));
    auto injector = platform::new_wayland_input_injector(share);
    ASSERT_TRUE(injector) << injector.error().message();
    ASSERT_TRUE((*injector)->inject(core::input::MouseButton{core::MouseButton::Left, true}));
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();

    gnome().kill_compositor();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(*session)->closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE((*session)->closed());

    const auto start = std::chrono::steady_clock::now();
    for (const InputEvent& e : std::vector<InputEvent>{core::input::MouseMove{1, 1}, core::input::Text{"a"},
                                                       key(Key::named(Key::Code::Enter), kCtrl)}) {
        auto st = (*injector)->inject(e);
        ASSERT_FALSE(st);
        EXPECT_NE(
            st.error().message().find("sessão de desktop remoto encerrada: " + (*session)->closed_reason()),
            std::string::npos)
            << st.error().message();
    }
    (*injector)->release_held();
    injector->reset();
    session->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    auto again = platform::new_wayland_input_injector(share);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("não oferece"), std::string::npos) << again.error().message();

    auto restarted = test::restart_compositor();
    ASSERT_TRUE(restarted) << restarted.error();
}

}  // namespace
