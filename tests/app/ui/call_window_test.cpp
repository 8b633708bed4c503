// The recording banner and the chat and call window in ImGui frames without a display: a real
// call state on the synthetic devices, the chat viewport as a toolkit context of its own.

#include "ui/call_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/ui/host_window_fixture.hpp"
#include "call/call.hpp"
#include "call/senders.hpp"
#include "support/env_guard.hpp"
#include "support/locales.hpp"
#include "telvano/core/media/synthetic_media.hpp"
#include "ui/key_hold.hpp"
#include "ui/stand_ins.hpp"

using namespace std::chrono_literals;
using telvano::test::HostWindowFrames;
namespace app = telvano::app;
namespace call = telvano::app::call;
namespace call_ui = telvano::app::call_ui;
namespace host = telvano::app::host;
namespace core = telvano::core;
namespace test = telvano::test;

namespace {

constexpr int kEnter = 257;      // GLFW_KEY_ENTER
constexpr int kBackspace = 259;  // GLFW_KEY_BACKSPACE
constexpr int kEscape = 256;     // GLFW_KEY_ESCAPE
constexpr int kKeyC = 67;        // GLFW_KEY_C
constexpr int kTab = 258;        // GLFW_KEY_TAB
constexpr int kSpace = 32;       // GLFW_KEY_SPACE

// A session of the call state with the peer's features announced (or not yet).
struct CallSession {
    explicit CallSession(std::shared_ptr<core::media::MediaDevices> devices,
                         std::optional<std::uint64_t> features = 7)
        : state(call::new_state(std::move(devices), true)) {
        queues.emplace(call::begin_session(*state));
        if (features) {
            state->features.store(*features);
            state->features_known.store(true);
        }
    }
    ~CallSession() { call::end_session(*state); }

    std::vector<std::string> chats_sent() {
        std::vector<std::string> out;
        while (auto m = queues->control.try_recv())
            if (const auto* c = std::get_if<core::msg::Chat>(&*m)) out.push_back(c->text);
        return out;
    }

    std::shared_ptr<call::CallState> state;
    std::optional<call::CallQueues> queues;
};

std::shared_ptr<core::media::MediaDevices> synthetic() {
    return core::media::synthetic::synthetic_devices();
}

// The host window with the chat viewport open in a session.
struct ChatFrames : HostWindowFrames {
    explicit ChatFrames(std::shared_ptr<call::CallState> state)
        : HostWindowFrames(false, 16, false, std::move(state)) {
        status->send(host::status::InSession{now, true});
        hidden = {{std::string(call_ui::kChatTitle), telvano::platform::window::HideMode::Invisible}};
        frame();
        frame();
    }

    // A click on a widget of the viewport, through its own input.
    void click_chat(const std::string& label) {
        probe.rects.clear();
        frame();
        click_drawn(label, viewport->io());
    }
    // Typed as the window's character callback hands characters on: through their stand-ins.
    void type_chat(const std::string& text) {
        click_chat("entrada");
        viewport->io().AddInputCharactersUTF8(app::ui::to_toolkit(text).c_str());
        frame();
    }
    // Tab and Shift+Tab in the viewport; where the ring is after it.
    std::optional<std::string> tab(bool shift = false) {
        key_chat(kTab, shift);
        return app->chat_focus.focused();
    }
    void key_chat(int key, bool shift, bool ctrl = false) {
        ImGuiIO& io = viewport->io();
        io.KeyShift = shift;
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        frame();
        io.KeysDown[key] = false;
        io.KeyShift = io.KeyCtrl = false;
        frame();
    }
    bool input_active() const { return viewport->context->ActiveId != 0; }
    // Scrolls a child window of the viewport, as the wheel would.
    void scroll(ImGuiWindow* window, float y) {
        ImGui::SetCurrentContext(viewport->context);
        ImGui::SetScrollY(window, y);
        ImGui::SetCurrentContext(nullptr);
    }

    void invite(bool audio, bool video) {
        auto lock = call::lock_state(*call);
        call->invitation = call::Invitation{audio, video};
    }
    void peer_line(const std::string& text) {
        auto lock = call::lock_state(*call);
        call::push_entry(call->chat, call::ChatKind::Peer, text, call::now_unix_ms());
    }
    // A child window of the viewport by its id ("##mensagens", "##acima").
    ImGuiWindow* child(const char* id) const {
        for (ImGuiWindow* w : viewport->context->Windows)
            if (std::string_view(w->Name).find(std::string("/") + id) != std::string_view::npos) return w;
        return nullptr;
    }
    // Whether the widget drawn under `label` lies whole inside the visible part of `id`.
    bool in_view(const std::string& label, const char* id) const {
        const ImGuiWindow* w = child(id);
        const auto it = probe.rects.find(label);
        if (w == nullptr || it == probe.rects.end()) return false;
        return it->second.y0 >= w->InnerRect.Min.y - 0.5f && it->second.y1 <= w->InnerRect.Max.y + 0.5f;
    }
};

// A home of its own, where "Salvar conversa" writes.
struct ChatHome {
    ChatHome() {
        env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home.path() / "config").string());
    }
    test::TempDir home;
    test::EnvGuard env;
};

// The host's session ends: the window is told and the call state closes the session's queues.
void end_session(CallSession& s, ChatFrames& w) {
    w.status->send(host::status::Ready{std::nullopt});
    call::end_session(*s.state);
    s.queues.reset();
}

// The next session begins, and the window has drawn it.
void next_session(CallSession& s, ChatFrames& w) {
    s.queues.emplace(call::begin_session(*s.state));
    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    w.frame();
}

// Whether the last frame of `context` drew the recording strip.
bool banner_drawn(ImGuiContext* context) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImGuiWindow* w = ImGui::FindWindowByName("##gravando");
    const bool drawn = w != nullptr && w->Active;
    ImGui::SetCurrentContext(previous);
    return drawn;
}

}  // namespace

TEST(CallWindow, PlacesSizesAndTexts) {
    using P = std::optional<std::pair<float, float>>;
    EXPECT_EQ(call_ui::viewport_position(P({1920, 1080})), std::make_pair(1516.0f, 240.0f));
    EXPECT_EQ(call_ui::viewport_position(P({400, 500})), std::make_pair(0.0f, 24.0f));
    EXPECT_EQ(call_ui::viewport_position(std::nullopt), std::make_pair(876.0f, 100.0f));

    EXPECT_EQ(call_ui::remote_picture_size(640, 480, 356), std::make_pair(356.0f, 267.0f));
    EXPECT_EQ(call_ui::remote_picture_size(320, 240, 800), std::make_pair(480.0f, 360.0f));
    const auto preview = call_ui::local_picture_size(320, 240, 356);
    EXPECT_NEAR(preview.first, 160.2f, 0.01f);
    EXPECT_NEAR(preview.second, 120.15f, 0.01f);
    EXPECT_EQ(call_ui::local_picture_size(100, 50, 800), std::make_pair(100.0f, 50.0f));

    // A monitor too low for the whole height leaves the margins, down to the least height.
    EXPECT_EQ(call_ui::viewport_height(std::nullopt), 600.0f);
    EXPECT_EQ(call_ui::viewport_height(P({960, 540})), 492.0f);
    EXPECT_EQ(call_ui::viewport_height(P({640, 400})), 360.0f);

    EXPECT_EQ(call_ui::message_area_height(120, 86), 80.0f);
    EXPECT_EQ(call_ui::message_area_height(400, 86), 314.0f);

    EXPECT_EQ(call_ui::invitation_text({true, true}), "O suporte quer falar com você por áudio e vídeo.");
    EXPECT_EQ(call_ui::invitation_text({true, false}), "O suporte quer falar com você por áudio.");
    EXPECT_EQ(call_ui::invitation_text({false, true}), "O suporte quer ver você pela câmera.");

    EXPECT_EQ(call_ui::media_state_line(true, true, "suporte"), "suporte: microfone e câmera ligados");
    EXPECT_EQ(call_ui::media_state_line(true, false, "suporte"), "suporte: microfone ligado");
    EXPECT_EQ(call_ui::media_state_line(false, true, "suporte"), "suporte: câmera ligada");
    EXPECT_EQ(call_ui::media_state_line(false, false, "suporte"), "suporte: microfone e câmera desligados");

    EXPECT_EQ(app::host_ui::recording_scope_text(core::RecordingMode::Full), "sessão completa");
    EXPECT_EQ(app::host_ui::recording_scope_text(core::RecordingMode::CallOnly), "áudio e vídeo da chamada");
    EXPECT_FALSE(app::host_ui::recording_scope_text(std::nullopt));
}

TEST(CallWindow, TheClockIsTheTimeOfDayAlone) {
    test::EnvGuard env;
    env.set("LOCPATH", test::built_locales().string()).set("TZ", "UTC0");
    // 14 December 2026, 16:48 UTC.
    constexpr std::uint64_t at = 1'797'266'880'000;
    env.set("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(call_ui::message_clock(at), "04:48 PM");
    env.set("LC_ALL", "pt_BR.UTF-8");
    EXPECT_EQ(call_ui::message_clock(at), "16:48");
    EXPECT_EQ(call_ui::message_clock(0), "");
}

TEST(CallWindow, RecordingBannerInBothWindows) {
    EXPECT_EQ(app::host_ui::recording_label("sessão completa"),
              "GRAVANDO — o suporte está gravando esta sessão (sessão completa)");
    CallSession s(synthetic());
    ChatFrames w(s.state);
    ImGuiContext* host_context = ImGui::GetCurrentContext();
    EXPECT_FALSE(banner_drawn(host_context));
    EXPECT_FALSE(banner_drawn(w.viewport->context));
    const float panel_top = w.probe.rects.at("controle").y0;
    const float chat_top = w.probe.rects.at("Ligar microfone").y0;

    for (const auto mode : {core::RecordingMode::CallOnly, core::RecordingMode::Full}) {
        {
            auto lock = call::lock_state(*s.state);
            s.state->recording = mode;
        }
        w.frame();
        EXPECT_TRUE(banner_drawn(host_context));
        EXPECT_TRUE(banner_drawn(w.viewport->context));
        // The rest of both windows moves down below the strip.
        EXPECT_GT(w.probe.rects.at("controle").y0, panel_top + 20);
        EXPECT_GT(w.probe.rects.at("Ligar microfone").y0, chat_top + 20);
    }

    // The session's end clears the scope: no banner, and the window moves back up.
    call::end_session(*s.state);
    w.frame();
    EXPECT_FALSE(banner_drawn(host_context));
    EXPECT_FALSE(banner_drawn(w.viewport->context));
    EXPECT_EQ(w.probe.rects.at("controle").y0, panel_top);
}

TEST(CallWindow, EmbeddedWhenNoSecondWindowCanBeMade) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.viewport->can_make = false;
    {
        auto lock = call::lock_state(*s.state);
        s.state->recording = core::RecordingMode::Full;
    }
    w.frame();
    EXPECT_TRUE(w.has("Conversa com o suporte"));
    EXPECT_TRUE(w.has("esta janela não aparece na tela que o suporte vê"));
    // Only the host window's own banner.
    EXPECT_TRUE(banner_drawn(ImGui::GetCurrentContext()));
    EXPECT_EQ(ImGui::FindWindowByName("##conversa-central"), nullptr);
    EXPECT_TRUE(w.has("Enviar"));
    // Its close button closes the chat.
    ImGuiWindow* chat = ImGui::FindWindowByName("Conversa com o suporte");
    ASSERT_NE(chat, nullptr);
    w.app->hooks.probe = nullptr;
    ImGuiIO& io = ImGui::GetIO();
    // The close button sits at the right end of the title bar.
    io.MousePos =
        ImVec2(chat->Pos.x + chat->Size.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() / 2,
               chat->Pos.y + chat->TitleBarHeight() / 2);
    w.frame();
    io.MouseDown[0] = true;
    w.frame();
    io.MouseDown[0] = false;
    w.frame();
    EXPECT_FALSE(w.app->chat_open);
}

TEST(CallWindow, DescriptionCloseAndAttention) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    ASSERT_FALSE(w.viewport->shown.empty());
    const auto& d = w.viewport->shown.back();
    EXPECT_EQ(d.title, "Velmora — conversa com o suporte");
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(380.0f, 600.0f));
    EXPECT_EQ(std::make_pair(d.min_width, d.min_height), std::make_pair(300.0f, 360.0f));
    EXPECT_EQ(std::make_pair(d.x, d.y), std::make_pair(876.0f, 100.0f));
    EXPECT_TRUE(d.always_on_top);
    ASSERT_TRUE(d.icon);
    EXPECT_EQ(d.icon->width, 64u);
    EXPECT_TRUE(d.visible);

    // A peer line while the viewport is in the background asks for attention, an own line or a
    // notice does not, nor a peer line while it has the focus.
    const auto peer_line = [&](const char* text) {
        auto lock = call::lock_state(*s.state);
        call::push_entry(s.state->chat, call::ChatKind::Peer, text, call::now_unix_ms());
    };
    peer_line("olá");
    w.frame();
    EXPECT_EQ(w.viewport->attention, 1);
    call::push_notice(*s.state, "câmera ligada");
    w.frame();
    EXPECT_EQ(w.viewport->attention, 1);
    w.viewport->focused = true;
    peer_line("tudo bem?");
    w.frame();
    EXPECT_EQ(w.viewport->attention, 1);

    // Closing it; a peer line opens it again at the computed place, which the monitor decides.
    w.viewport->close_next = true;
    w.frame();
    EXPECT_FALSE(w.app->chat_open);
    const std::size_t shows = w.viewport->shown.size();
    w.frame();
    EXPECT_EQ(w.viewport->shown.size(), shows);
    w.viewport->monitor = std::make_pair(1920.0f, 1080.0f);
    peer_line("ainda está aí?");
    w.hidden.clear();
    w.frame();
    ASSERT_TRUE(w.app->chat_open);
    ASSERT_GT(w.viewport->shown.size(), shows);
    EXPECT_EQ(std::make_pair(w.viewport->shown.back().x, w.viewport->shown.back().y),
              std::make_pair(1516.0f, 240.0f));
    // Not yet out of the capture: hidden until 1.5 s have passed.
    EXPECT_FALSE(w.viewport->shown.back().visible);
    w.now += 1600ms;
    w.frame();
    EXPECT_TRUE(w.viewport->shown.back().visible);
}

TEST(CallWindow, InvitationAcceptedMediumByMedium) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.invite(true, true);
    w.frame();
    EXPECT_TRUE(w.viewport->has("O suporte quer falar com você por áudio e vídeo."));
    EXPECT_TRUE(w.shown("convite: Ligar microfone"));
    EXPECT_TRUE(w.shown("convite: Ligar câmera"));
    EXPECT_TRUE(w.shown("convite: Agora não"));
    // The accept buttons come before "Agora não" in reading order (the row wraps when narrow).
    const auto& cam = w.probe.rects.at("convite: Ligar câmera");
    const auto& later = w.probe.rects.at("convite: Agora não");
    EXPECT_TRUE(cam.y0 < later.y0 || (cam.y0 == later.y0 && cam.x0 < later.x0));

    w.click_chat("convite: Ligar microfone");
    EXPECT_TRUE(call::view(*s.state).mic_on);
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.viewport->has("O suporte quer ver você pela câmera.")) << w.viewport->text;
    EXPECT_FALSE(w.shown("convite: Ligar microfone"));
    EXPECT_TRUE(w.viewport->has("Desligar microfone"));

    w.click_chat("convite: Ligar câmera");
    EXPECT_TRUE(call::view(*s.state).camera_on);
    w.frame();
    EXPECT_FALSE(w.viewport->has("O suporte quer"));
    EXPECT_TRUE(w.viewport->has("Desligar câmera"));
}

TEST(CallWindow, NotNowKeepsTheDevicesOff) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.invite(true, false);
    w.frame();
    EXPECT_TRUE(w.viewport->has("O suporte quer falar com você por áudio."));
    EXPECT_FALSE(w.shown("convite: Ligar câmera"));
    w.click_chat("convite: Agora não");
    const auto view = call::view(*s.state);
    EXPECT_FALSE(view.invitation);
    EXPECT_FALSE(view.mic_on);
    EXPECT_FALSE(view.camera_on);
    EXPECT_FALSE(w.viewport->has("O suporte quer"));
    // Nothing went to the technician but what the session sends anyway.
    EXPECT_TRUE(s.chats_sent().empty());
}

TEST(CallWindow, WithoutChatTheInputIsOffAndSavingStillWorks) {
    // The peer's features have not arrived: no chat yet, in a session that runs.
    CallSession s(synthetic(), std::nullopt);
    ChatFrames w(s.state);
    EXPECT_TRUE(w.viewport->has("aguardando o suporte…")) << w.viewport->text;
    EXPECT_FALSE(w.viewport->has("sem sessão"));
    EXPECT_FALSE(w.viewport->has("escreva e tecle Enter"));
    w.click_chat("Enviar");
    EXPECT_TRUE(s.chats_sent().empty());
    EXPECT_FALSE(w.app->chat_feedback);
    w.click_chat("Salvar conversa");
    ASSERT_TRUE(w.app->chat_feedback);
    EXPECT_EQ(w.app->chat_feedback->text, "a conversa está vazia");
    EXPECT_TRUE(w.viewport->has("a conversa está vazia"));
    EXPECT_TRUE(w.viewport->has("nenhuma mensagem ainda"));
    EXPECT_TRUE(w.viewport->has("suporte: microfone e câmera desligados"));
}

// "conversa salva em ..." tells of the session it was said in; the next session's chat starts
// without it.
TEST(CallWindow, TheFeedbackLineEndsWithItsSession) {
    const ChatHome chats;
    const std::filesystem::path& home = chats.home.path();
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.type_chat("oi");
    w.key_chat(kEnter, false);
    w.click_chat("Salvar conversa");
    ASSERT_TRUE(w.viewport->has("conversa salva em " + home.string())) << w.viewport->text;

    end_session(s, w);
    w.frame();
    next_session(s, w);
    ASSERT_TRUE(w.app->chat_open);
    EXPECT_TRUE(w.viewport->has("Conversa com o suporte")) << w.viewport->text;
    EXPECT_FALSE(w.viewport->has("conversa salva em")) << w.viewport->text;
}

TEST(CallWindow, EnterSendsShiftEnterBreaksTheLine) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    EXPECT_TRUE(w.viewport->has("escreva e tecle Enter"));

    w.type_chat("   ");
    w.key_chat(kEnter, false);
    EXPECT_TRUE(s.chats_sent().empty());
    EXPECT_EQ(w.app->chat_input, "   ");

    for (int i = 0; i < 3; ++i) w.key_chat(kBackspace, false);
    EXPECT_EQ(w.app->chat_input, "");
    w.type_chat("oi");
    EXPECT_EQ(w.app->chat_input, "oi");
    w.key_chat(kEnter, false);
    EXPECT_EQ(s.chats_sent(), std::vector<std::string>{"oi"});
    EXPECT_EQ(w.app->chat_input, "");
    EXPECT_TRUE(w.input_active());
    // The toolkit's own copy was emptied too: what is typed next starts afresh.
    w.viewport->io().AddInputCharactersUTF8("a");
    w.frame();
    EXPECT_EQ(w.app->chat_input, "a");
    w.key_chat(kEnter, true);
    w.viewport->io().AddInputCharactersUTF8("b");
    w.frame();
    EXPECT_EQ(w.app->chat_input, "a\nb");
    EXPECT_TRUE(s.chats_sent().empty());
    w.key_chat(kEnter, false);
    EXPECT_EQ(s.chats_sent(), std::vector<std::string>{"a\nb"});

    // The own line in the list under "Você".
    w.frame();
    EXPECT_TRUE(w.viewport->has("Você"));
}

// The click may come in the last frame before the window sleeps: the outcome line, drawn above
// the button, asks for the next frame itself.
TEST(CallWindow, SaveOfTheLastFrameBringsTheNextOne) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.click_then_sleep("Salvar conversa", &w.viewport->io());
    ASSERT_TRUE(w.app->chat_feedback);
    EXPECT_EQ(w.app->chat_feedback->text, "a conversa está vazia");
    EXPECT_TRUE(w.repainter->due(w.now)) << "nothing asked for the frame that shows the outcome";
}

TEST(CallWindow, SendFailureKeepsTheText) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    // The session loop no longer takes the messages: the line cannot be queued.
    s.queues.reset();
    w.type_chat("oi");
    (void)w.repainter->due(app::ui::Clock::time_point::max());  // earlier requests are spent
    w.key_chat(kEnter, false);
    // Nothing in the call state changed: the failure itself asks for the frame that shows it.
    EXPECT_TRUE(w.repainter->due(w.now));
    ASSERT_TRUE(w.app->chat_feedback);
    EXPECT_FALSE(w.app->chat_feedback->ok);
    EXPECT_EQ(w.app->chat_feedback->text, "sem sessão ativa");
    EXPECT_EQ(w.app->chat_input, "oi");
    EXPECT_TRUE(w.viewport->has("sem sessão ativa"));
}

TEST(CallWindow, NoticesAndLinesShowTheirClock) {
    test::EnvGuard env;
    env.set("LOCPATH", test::built_locales().string()).set("TZ", "UTC0").set("LC_ALL", "en_US.UTF-8");
    CallSession s(synthetic());
    ChatFrames w(s.state);
    {
        auto lock = call::lock_state(*s.state);
        call::push_entry(s.state->chat, call::ChatKind::Notice, "câmera ligada", 1'797'266'880'000);
        call::push_entry(s.state->chat, call::ChatKind::Peer, "bom dia", 1'797'266'880'000);
    }
    w.frame();
    EXPECT_TRUE(w.viewport->has("04:48 PM · câmera ligada")) << w.viewport->text;
    EXPECT_TRUE(w.viewport->has("suporte 04:48 PM")) << w.viewport->text;
    EXPECT_FALSE(w.viewport->has("nenhuma mensagem ainda"));
    // Drawing the list reads the lines: nothing is unread.
    EXPECT_EQ(call::view(*s.state).unread, 0u);
}

TEST(CallWindow, PictureTexturesAreReusedReplacedAndFreed) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    const auto picture = [&](std::uint32_t width, std::uint32_t height, std::uint8_t b) {
        call::Picture p{core::Bytes(std::size_t(width) * height * 4), width, height};
        for (std::size_t i = 0; i < p.data.size(); i += 4) {
            p.data[i] = b;      // B
            p.data[i + 1] = 2;  // G
            p.data[i + 2] = 3;  // R
            p.data[i + 3] = 0;
        }
        {
            auto lock = call::lock_state(*s.state);
            s.state->remote_picture = std::move(p);
        }
        s.state->remote_counter.fetch_add(1);
    };
    auto& calls = w.textures->calls;
    picture(4, 2, 1);
    w.frame();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "create");
    EXPECT_EQ(w.app->remote_texture->name, "camera-remota");
    EXPECT_EQ(std::vector<std::uint8_t>(calls[0].rgba.begin(), calls[0].rgba.begin() + 4),
              (std::vector<std::uint8_t>{3, 2, 1, 255}));
    EXPECT_TRUE(w.viewport->has("câmera do suporte"));

    picture(4, 2, 9);
    w.frame();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].what, "update");
    EXPECT_EQ(calls[1].id, calls[0].id);
    EXPECT_EQ(calls[1].rgba[2], 9);

    // Unchanged pictures upload nothing.
    w.frame();
    EXPECT_EQ(calls.size(), 2u);

    picture(8, 6, 1);
    w.frame();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].what, "create");
    EXPECT_EQ(calls[3].what, "free");
    EXPECT_EQ(calls[3].id, calls[0].id);
    EXPECT_EQ(w.textures->live, std::vector<std::uintptr_t>{calls[2].id});

    {
        auto lock = call::lock_state(*s.state);
        s.state->remote_picture.reset();
    }
    s.state->remote_counter.fetch_add(1);
    w.frame();
    EXPECT_TRUE(w.textures->live.empty());
    EXPECT_FALSE(w.app->remote_texture);
    EXPECT_FALSE(w.viewport->has("câmera do suporte"));
}

TEST(CallWindow, OwnPreviewOnlyWhileTheCameraIsOn) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    ASSERT_TRUE(call::toggle_camera(*s.state, true));
    {
        auto lock = call::lock_state(*s.state);
        s.state->local_preview = call::Picture{core::Bytes(320 * 240 * 4), 320, 240};
    }
    s.state->local_counter->fetch_add(1);
    w.frame();
    ASSERT_TRUE(w.app->local_texture);
    EXPECT_EQ(w.app->local_texture->name, "camera-local");
    w.frame();
    EXPECT_TRUE(w.viewport->has("sua câmera"));
    ASSERT_TRUE(call::toggle_camera(*s.state, false));
    w.frame();
    EXPECT_FALSE(w.viewport->has("sua câmera"));
}

// What is typed reaches the technician exactly, characters above U+FFFF among them, and the
// technician's lines show the same characters.
TEST(CallWindow, EveryCharacterTypedIsSentAsItIs) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    const std::vector<std::string> lines{
        "ok 😀 obrigado 👍",  // emoji, above U+FFFF
        "שלום, תודה",       // Hebrew
        "مرحبا بك",         // Arabic
        "🇧🇷 a\uE000b ☺",    // a flag, a private-use character, a symbol
    };
    for (const std::string& line : lines) {
        w.type_chat(line);
        w.key_chat(kEnter, false);
        EXPECT_EQ(s.chats_sent(), std::vector<std::string>{line});
    }
    w.peer_line("até já 🙂");
    w.frame();
    EXPECT_TRUE(w.viewport->has("até já 🙂")) << w.viewport->text;
    EXPECT_TRUE(w.viewport->has("ok 😀 obrigado 👍"));
}

TEST(CallWindow, EscapeKeepsTheDraft) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.type_chat("meio escrito");
    ASSERT_TRUE(w.input_active());
    w.key_chat(kEscape, false);
    EXPECT_FALSE(w.input_active());
    EXPECT_EQ(w.app->chat_input, "meio escrito");
    // Back in the input (a second click this soon would be a double click, which selects a
    // word); what is typed in Escape's own frame is kept too.
    for (int i = 0; i < 30; ++i) w.frame();
    w.click_chat("entrada");
    w.viewport->io().AddInputCharactersUTF8(" e acabado");
    w.key_chat(kEscape, false);
    EXPECT_FALSE(w.input_active());
    EXPECT_EQ(w.app->chat_input, "meio escrito e acabado");
    // The draft is sent whole.
    for (int i = 0; i < 30; ++i) w.frame();
    w.click_chat("entrada");
    w.key_chat(kEnter, false);
    EXPECT_EQ(s.chats_sent(), std::vector<std::string>{"meio escrito e acabado"});
}

TEST(CallWindow, ClosingWithAnInvitationPendingDeclinesIt) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.invite(true, true);
    w.frame();
    ASSERT_TRUE(w.viewport->has("O suporte quer falar com você por áudio e vídeo."));
    w.viewport->close_next = true;
    w.frame();
    w.frame();
    EXPECT_FALSE(w.app->chat_open) << "the pending invitation opened the chat again";
    const auto view = call::view(*s.state);
    EXPECT_FALSE(view.invitation);
    EXPECT_FALSE(view.mic_on);
    EXPECT_FALSE(view.camera_on);
    // The list tells what became of it.
    auto lock = call::lock_state(*s.state);
    ASSERT_FALSE(s.state->chat.entries.empty());
    EXPECT_EQ(s.state->chat.entries.back().text, "convite recusado: a janela da conversa foi fechada");
    EXPECT_EQ(s.state->chat.entries.back().kind, call::ChatKind::Notice);
}

// After the session the conversation stays, to be read and saved, until it is closed; the next
// session starts a new one.
TEST(CallWindow, TheConversationOutlivesItsSession) {
    const ChatHome chats;
    const std::filesystem::path& home = chats.home.path();
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.type_chat("oi");
    w.key_chat(kEnter, false);
    w.peer_line("até logo");

    end_session(s, w);
    w.frame();
    w.frame();
    ASSERT_TRUE(w.app->chat_open);
    EXPECT_TRUE(w.viewport->has("oi")) << w.viewport->text;
    EXPECT_TRUE(w.viewport->has("até logo"));
    EXPECT_TRUE(w.viewport->has("sem sessão"));
    w.click_chat("Salvar conversa");
    ASSERT_TRUE(w.app->chat_feedback);
    EXPECT_TRUE(w.app->chat_feedback->ok) << w.app->chat_feedback->text;
    EXPECT_TRUE(w.viewport->has("conversa salva em " + home.string()));

    w.viewport->close_next = true;
    w.frame();
    EXPECT_FALSE(w.app->chat_open);
    const std::size_t shows = w.viewport->shown.size();
    w.frame();
    EXPECT_EQ(w.viewport->shown.size(), shows);

    // The next session opens a conversation of its own.
    next_session(s, w);
    ASSERT_TRUE(w.app->chat_open);
    EXPECT_TRUE(w.viewport->has("nenhuma mensagem ainda")) << w.viewport->text;
    EXPECT_FALSE(w.viewport->has("até logo"));
}

TEST(CallWindow, TheListFollowsNewLinesOnlyAtItsBottom) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    for (int i = 0; i < 40; ++i) w.peer_line("linha " + std::to_string(i));
    w.frame();
    w.frame();
    ImGuiWindow* list = w.child("##mensagens");
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->ScrollMax.y, 0.0f);
    EXPECT_EQ(list->Scroll.y, list->ScrollMax.y) << "a new list starts at its bottom";

    // Scrolled up, a new line leaves the list where the person reads.
    w.scroll(list, 40.0f);
    w.frame();
    w.peer_line("nova");
    w.frame();
    w.frame();
    EXPECT_EQ(list->Scroll.y, 40.0f);

    // Back at the bottom it follows again, and an own line brings the bottom from anywhere.
    w.scroll(list, list->ScrollMax.y);
    w.frame();
    w.peer_line("outra");
    w.frame();
    w.frame();
    EXPECT_EQ(list->Scroll.y, list->ScrollMax.y);
    w.scroll(list, 0.0f);
    w.frame();
    w.type_chat("minha");
    w.key_chat(kEnter, false);
    w.frame();
    EXPECT_EQ(list->Scroll.y, list->ScrollMax.y);
}

// At the least size the part above the list scrolls: an answer drawn there comes into view.
TEST(CallWindow, AnswersComeIntoViewAtTheLeastSize) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.viewport->io().DisplaySize = ImVec2(300, 360);
    w.invite(true, true);
    w.frame();
    w.click_chat("Salvar conversa");
    w.probe.rects.clear();
    w.frame();
    ASSERT_TRUE(w.shown("resposta"));
    EXPECT_TRUE(w.in_view("resposta", "##acima")) << "the answer to Salvar conversa is out of view";

    // A switch's error, as "Ligar câmera" gives when the camera cannot open.
    w.scroll(w.child("##acima"), 0.0f);
    w.frame();
    {
        auto lock = call::lock_state(*s.state);
        s.state->error = "câmera: dispositivo ocupado";
    }
    w.frame();
    w.probe.rects.clear();
    w.frame();
    ASSERT_TRUE(w.shown("ok"));
    EXPECT_TRUE(w.in_view("ok", "##acima")) << "the error line is out of view";
}

// A message is copied as it was written: selected by a click and Ctrl+C, or by the right
// button's "Copiar mensagem".
TEST(CallWindow, MessagesAreCopiedAsTheyWereWritten) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    const std::string link = "veja https://exemplo.com.br/a?b=1 😀";
    const std::string hebrew = "שלום עולם";
    w.peer_line(link);
    w.peer_line(hebrew);
    w.frame();
    w.click_chat("mensagem 0");
    EXPECT_EQ(w.app->chat_selected, std::optional<std::size_t>(0));
    w.key_chat(kKeyC, false, true);
    ASSERT_FALSE(w.viewport->copied.empty());
    EXPECT_EQ(app::ui::from_toolkit(w.viewport->copied.back()), link);
    EXPECT_TRUE(w.viewport->has("mensagem copiada"));

    w.probe.rects.clear();
    w.frame();
    const auto at = w.probe.rects.at("mensagem 1");
    ImGuiIO& io = w.viewport->io();
    io.MousePos = ImVec2((at.x0 + at.x1) / 2, (at.y0 + at.y1) / 2);
    w.frame();
    io.MouseDown[1] = true;
    w.frame();
    io.MouseDown[1] = false;
    w.frame();
    w.click_chat("Copiar mensagem");
    EXPECT_EQ(app::ui::from_toolkit(w.viewport->copied.back()), hebrew);
}

TEST(KeyHold, AReleaseBeforeTheFrameWaitsForIt) {
    app::ui::KeyHold keys;
    constexpr int kPress = 1, kRelease = 0, kRepeat = 2;
    // Pressed and released between two frames: the release waits until a frame saw the press.
    EXPECT_TRUE(keys.pass(kEnter, 36, kPress, 0));
    EXPECT_FALSE(keys.pass(kEnter, 36, kRelease, 0));
    const auto held = keys.after_frame();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].key, kEnter);
    EXPECT_EQ(held[0].scancode, 36);
    EXPECT_TRUE(keys.after_frame().empty());
    // Pressed before the frame, released after it, and repeats: passed at once.
    EXPECT_TRUE(keys.pass(kBackspace, 22, kPress, 0));
    EXPECT_TRUE(keys.after_frame().empty());
    EXPECT_TRUE(keys.pass(kBackspace, 22, kRepeat, 0));
    EXPECT_TRUE(keys.pass(kBackspace, 22, kRelease, 0));
    // A release of a key this window never saw pressed.
    EXPECT_TRUE(keys.pass(kEnter, 36, kRelease, 0));
}

// Closed during the session, the conversation is still in the host panel after it: opened again
// and saved from there, and no longer counted as unsaved.
TEST(CallWindow, AClosedConversationIsOpenedAndSavedFromTheHostPanel) {
    const ChatHome chats;
    CallSession s(synthetic());
    ChatFrames w(s.state);
    EXPECT_FALSE(call::any_unsaved(*s.state));
    w.type_chat("anote o protocolo 2026-0042");
    w.key_chat(kEnter, false);
    EXPECT_TRUE(call::any_unsaved(*s.state));
    w.viewport->close_next = true;
    w.frame();
    ASSERT_FALSE(w.app->chat_open);
    w.frame();
    EXPECT_TRUE(w.has("Conversa deste atendimento")) << w.last_text;

    end_session(s, w);
    w.frame();
    EXPECT_FALSE(w.app->chat_open);
    EXPECT_TRUE(w.has("Conversa do último atendimento")) << w.last_text;
    EXPECT_TRUE(w.has("não salva"));
    w.click("conversa 1: Salvar");
    ASSERT_TRUE(w.app->conversation_feedback);
    EXPECT_TRUE(w.app->conversation_feedback->ok) << w.app->conversation_feedback->text;
    EXPECT_TRUE(w.has("conversa salva em " + chats.home.path().string())) << w.last_text;
    EXPECT_FALSE(w.has("não salva"));
    EXPECT_FALSE(call::any_unsaved(*s.state));

    w.click("conversa 1: Abrir");
    w.frame();
    ASSERT_TRUE(w.app->chat_open);
    EXPECT_TRUE(w.viewport->has("anote o protocolo 2026-0042")) << w.viewport->text;
    // It says plainly that its session is over.
    EXPECT_TRUE(w.viewport->has("atendimento encerrado")) << w.viewport->text;
    EXPECT_TRUE(w.viewport->has("sem sessão"));
}

// Minimised, the chat window only flashes; the host panel shows that a message came and brings
// the window back.
TEST(CallWindow, TheHostPanelShowsAnUnseenMessageAndBringsTheChatBack) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.peer_line("olá");
    w.frame();
    EXPECT_TRUE(w.shown("conversa 1: nova mensagem"));
    EXPECT_EQ(w.viewport->raised, 0);
    w.click("conversa 1: Abrir");
    EXPECT_EQ(w.viewport->raised, 1);
    w.viewport->focused = true;
    w.probe.rects.clear();
    w.frame();
    w.frame();
    EXPECT_FALSE(w.shown("conversa 1: nova mensagem"));
}

// The draft stays with its conversation: the next session's starts empty, and the earlier one
// is opened again from the host panel with its lines and its draft.
TEST(CallWindow, ADraftBelongsToItsConversation) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    w.type_chat("primeira");
    w.key_chat(kEnter, false);
    w.type_chat("rascunho importante");
    end_session(s, w);
    w.frame();
    next_session(s, w);
    s.state->features.store(7);
    s.state->features_known.store(true);
    w.frame();
    EXPECT_EQ(w.app->chat_input, "");
    EXPECT_TRUE(w.viewport->has("escreva e tecle Enter")) << w.viewport->text;
    EXPECT_TRUE(w.viewport->has("nenhuma mensagem ainda"));
    EXPECT_TRUE(w.has("Conversa de um atendimento anterior")) << w.last_text;

    w.click("conversa 1: Abrir");
    w.frame();
    EXPECT_EQ(w.app->chat_input, "rascunho importante");
    EXPECT_TRUE(w.viewport->has("primeira")) << w.viewport->text;
    EXPECT_TRUE(w.viewport->has("atendimento encerrado"));
    w.click_chat("Enviar");
    EXPECT_TRUE(s.chats_sent().empty());

    // The technician writes in the running session: the window goes back to it, the draft stays
    // behind.
    w.peer_line("oi, sou o novo técnico");
    w.frame();
    w.frame();
    EXPECT_EQ(w.app->chat_input, "");
    EXPECT_TRUE(w.viewport->has("oi, sou o novo técnico")) << w.viewport->text;
    EXPECT_FALSE(w.viewport->has("primeira"));
    w.click("conversa 1: Abrir");
    w.frame();
    EXPECT_EQ(w.app->chat_input, "rascunho importante");
}

// Why the input is off, said plainly: never "sem sessão" while the session runs.
TEST(CallWindow, TheInputSaysWhyItIsOff) {
    const struct {
        std::optional<std::uint64_t> features;
        bool ended;
        const char* hint;
        const char* line;
    } cases[] = {
        {std::nullopt, false, "aguardando o suporte…", nullptr},
        {call::kFeatureCall, false, "conversa indisponível",
         "o programa do suporte não oferece conversa neste atendimento"},
        {7, true, "sem sessão", "atendimento encerrado: a conversa pode ser lida e salva, mas não enviada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        CallSession s(synthetic(), c.features);
        ChatFrames w(s.state);
        w.type_chat("rascunho");
        if (c.ended) end_session(s, w);
        w.frame();
        w.frame();
        // Said with a draft in the input too, which covers the hint.
        if (c.line) {
            EXPECT_TRUE(w.viewport->has(c.line)) << w.viewport->text;
        }
        EXPECT_EQ(w.app->chat_input, c.ended ? "rascunho" : "");
        w.app->chat_input.clear();
        w.frame();
        EXPECT_TRUE(w.viewport->has(c.hint)) << w.viewport->text;
        if (!c.ended) {
            EXPECT_FALSE(w.viewport->has("sem sessão"));
        }
    }
}

// Tab and Shift+Tab go through the chat window's controls with a ring; Enter sends from the
// input, Space presses a button.
TEST(CallWindow, TabGoesThroughTheChatWindow) {
    const ChatHome chats;
    CallSession s(synthetic());
    ChatFrames w(s.state);
    const std::vector<std::string> order{"microfone", "câmera", "entrada", "Enviar", "Salvar conversa"};
    for (const std::string& id : order) EXPECT_EQ(w.tab(), id);
    EXPECT_EQ(w.tab(), "microfone") << "Tab does not come round";
    EXPECT_EQ(w.tab(true), "Salvar conversa");
    EXPECT_EQ(w.tab(true), "Enviar");
    EXPECT_EQ(w.tab(true), "entrada");
    // The input took the keyboard: what is typed goes there, Enter sends it.
    w.frame();
    EXPECT_TRUE(w.input_active());
    w.viewport->io().AddInputCharactersUTF8("pelo teclado");
    w.frame();
    w.key_chat(kEnter, false);
    EXPECT_EQ(s.chats_sent(), std::vector<std::string>{"pelo teclado"});
    // Tab leaves the input for the buttons, and Space presses them.
    EXPECT_EQ(w.tab(), "Enviar");
    EXPECT_EQ(w.tab(), "Salvar conversa");
    w.key_chat(kSpace, false);
    ASSERT_TRUE(w.app->chat_feedback);
    EXPECT_TRUE(w.app->chat_feedback->ok) << w.app->chat_feedback->text;
    // An invitation's buttons come first, in reading order.
    w.invite(true, false);
    w.frame();
    w.frame();
    EXPECT_EQ(w.tab(), "convite: Ligar microfone");
    EXPECT_EQ(w.tab(), "convite: Agora não");
    w.key_chat(kSpace, false);
    EXPECT_FALSE(call::view(*s.state).invitation);
}

// Scrolled up, a new line brings a sign over the list's bottom; it goes down to it. "mensagem
// copiada" leaves the list where it was, so that the next click lands on the same message.
TEST(CallWindow, TheListShowsWhatCameBelowAndACopyMovesNothing) {
    CallSession s(synthetic());
    ChatFrames w(s.state);
    for (int i = 0; i < 40; ++i) w.peer_line("linha " + std::to_string(i));
    w.frame();
    w.frame();
    ImGuiWindow* list = w.child("##mensagens");
    ASSERT_NE(list, nullptr);
    w.scroll(list, 40.0f);
    w.probe.rects.clear();
    w.frame();
    EXPECT_FALSE(w.shown("nova mensagem"));

    const auto before = w.probe.rects.at("mensagem 3");
    w.click_chat("mensagem 3");
    w.key_chat(kKeyC, false, true);
    EXPECT_TRUE(w.viewport->has("mensagem copiada"));
    w.probe.rects.clear();
    w.frame();
    EXPECT_EQ(w.probe.rects.at("mensagem 3").y0, before.y0) << "the copy's answer moved the list";

    w.peer_line("nova");
    w.probe.rects.clear();
    w.frame();
    w.frame();
    EXPECT_EQ(list->Scroll.y, 40.0f);
    ASSERT_TRUE(w.shown("nova mensagem"));
    EXPECT_TRUE(w.in_view("nova mensagem", "##mensagens"));
    w.click_chat("nova mensagem");
    w.frame();
    EXPECT_EQ(list->Scroll.y, list->ScrollMax.y);
    w.probe.rects.clear();
    w.frame();
    EXPECT_FALSE(w.shown("nova mensagem"));
}
