// The host window where a person could lose something: the password after a wrong try, the
// title bar's ×, and the keyboard focus from one session to the next.

#include <gtest/gtest.h>

#include "app/ui/host_window_fixture.hpp"
#include "call/call.hpp"
#include "support/env_guard.hpp"
#include "ui/chat_save.hpp"

using namespace std::chrono_literals;
using telvano::test::HostWindowFrames;
namespace app = telvano::app;
namespace host = telvano::app::host;

namespace {

std::size_t end_commands(HostWindowFrames& w) {
    std::size_t n = 0;
    for (const auto& c : w.drain_commands()) n += std::holds_alternative<host::command::EndSession>(c);
    return n;
}

void add_message(app::call::CallState& state, app::call::ChatKind kind, std::string text) {
    auto lock = app::call::lock_state(state);
    app::call::push_entry(state.chat, kind, std::move(text), 1);
}

}  // namespace

// After a wrong try the spent password and its "Copiar" go at once; the row and the status count
// the wait down, and the new password shows when it comes.
TEST(HostWindowWrongTry, TheSpentPasswordGoesAndTheNewOneIsCountedDown) {
    HostWindowFrames w;
    w.status->send(host::status::Ready{"k7m2p9"});
    // The rows' columns fit their contents over the first frames.
    w.frame();
    w.frame();
    w.click("Copiar senha");
    EXPECT_TRUE(w.has("senha copiada"));

    w.status->send(host::status::Ready{std::nullopt, std::nullopt, true, 4s, true});
    const auto came = w.now;
    w.probe.rects.clear();
    w.frame();
    EXPECT_FALSE(w.has("k7m2p9"));
    EXPECT_FALSE(w.shown("Copiar senha"));
    EXPECT_FALSE(w.has("senha copiada"));
    EXPECT_FALSE(w.has("pronto"));
    const struct {
        std::chrono::milliseconds at;
        const char* row;
        const char* status;
    } steps[] = {
        {0ms, "nova senha em 4s", "senha errada — uma nova senha vem em 4s"},
        {1000ms, "nova senha em 3s", "senha errada — uma nova senha vem em 3s"},
        {3500ms, "nova senha em 1s", "senha errada — uma nova senha vem em 1s"},
        {4000ms, "nova senha a caminho…", "senha errada — a nova senha está chegando"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.row);
        w.now = came + step.at;
        w.frame();
        EXPECT_TRUE(w.has(step.row)) << w.last_text;
        EXPECT_TRUE(w.has(step.status)) << w.last_text;
        EXPECT_FALSE(w.shown("Copiar senha"));
    }

    w.status->send(host::status::Ready{"n3w9pq", std::nullopt, true});
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.has("n3w9pq"));
    EXPECT_TRUE(w.has("pronto — a senha mudou após uma tentativa errada; passe a nova"));
    w.click("Copiar senha");
    EXPECT_EQ(w.clipboard, "n3w9pq");
}

TEST(HostWindowWrongTry, StatusTextsOfTheWait) {
    const struct {
        host::HostStatus status;
        std::chrono::milliseconds elapsed;
        std::string text;
    } cases[] = {
        {host::status::Ready{std::nullopt, std::nullopt, true, 60s, true}, 1500ms,
         "senha errada — uma nova senha vem em 59s"},
        // The fixed password stays; only the next attempt waits.
        {host::status::Ready{std::nullopt, std::nullopt, true, 8s, false}, 0ms,
         "senha errada — o próximo acesso é aceito em 8s"},
        // The server went away during the wait: said so, with the wait that is left.
        {host::status::Stopped{"conexão encerrada", 30s}, 10s,
         "sem ligação com o servidor · nova tentativa em 20s"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::host_ui::status_line(c.status, c.elapsed).text, c.text);
}

// The × asks first during a session and while the conversation holds messages no save wrote;
// otherwise it closes at once.
TEST(HostWindowClose, TheCrossAsksFirstWhenSomethingWouldBeLost) {
    HostWindowFrames w;
    w.status->send(host::status::Ready{"abc"});
    w.frame();
    EXPECT_TRUE(app::host_ui::close_requested(*w.app));

    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    EXPECT_FALSE(app::host_ui::close_requested(*w.app));
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.shown("pergunta ao fechar"));
    // "Continuar aberto": nothing ends.
    w.click("Continuar aberto");
    EXPECT_FALSE(w.app->confirm_close);
    EXPECT_EQ(w.closes, 0);
    EXPECT_EQ(end_commands(w), 0u);
    w.probe.rects.clear();
    w.frame();
    EXPECT_FALSE(w.shown("pergunta ao fechar"));

    // Asked again and confirmed: the window closes, as the user's close did before.
    EXPECT_FALSE(app::host_ui::close_requested(*w.app));
    w.frame();
    w.click("Fechar mesmo assim");
    EXPECT_EQ(w.closes, 1);
}

// Enter, while the question shows, does not end the session under it.
TEST(HostWindowClose, KeysWhileTheQuestionShowsEndNothing) {
    HostWindowFrames k;
    k.status->send(host::status::InSession{k.now, true});
    k.frame();
    EXPECT_FALSE(app::host_ui::close_requested(*k.app));
    k.frame();
    k.press(ImGuiKey_Tab);
    k.press(ImGuiKey_Enter);
    EXPECT_EQ(end_commands(k), 0u);
    EXPECT_EQ(k.closes, 0);
}

TEST(HostWindowClose, AConversationNotSavedIsAskedAboutUntilSaved) {
    HostWindowFrames w;
    w.status->send(host::status::Ready{"abc"});
    w.frame();
    // Notices alone are no conversation.
    app::call::push_notice(*w.call, "sessão iniciada");
    EXPECT_TRUE(app::host_ui::close_requested(*w.app));

    add_message(*w.call, app::call::ChatKind::Peer, "anote o protocolo 2026-0042");
    EXPECT_FALSE(app::host_ui::close_requested(*w.app));
    w.frame();
    EXPECT_TRUE(w.shown("pergunta ao fechar"));
    w.click("Continuar aberto");

    telvano::test::TempDir dir;
    app::host_ui::FeedbackLine line;
    app::call_ui::save_chat_in(line, *w.call, "o suporte", dir.path(), 1'700'000'000'000);
    ASSERT_TRUE(line.ok) << line.text;
    // A notice after the save loses nothing; a new message does.
    app::call::push_notice(*w.call, "sessão encerrada");
    EXPECT_TRUE(app::host_ui::close_requested(*w.app));
    add_message(*w.call, app::call::ChatKind::Own, "obrigado");
    EXPECT_FALSE(app::host_ui::close_requested(*w.app));
}

// Session A ended by a click on "Encerrar"; in session B a click on the header and Enter end
// nothing: a click leaves no focus that Enter presses, and a session starts with none.
TEST(HostWindowFocus, EnterAfterASessionEndedByAClickEndsNothing) {
    HostWindowFrames w;
    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    w.click("Encerrar");
    EXPECT_EQ(end_commands(w), 1u);
    w.status->send(host::status::Ready{"abc"});
    w.frame();
    w.status->send(host::status::InSession{w.now, false});
    w.frame();
    EXPECT_FALSE(w.app->focus.focused());
    // A click on the header, then Enter and Space.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(200, 20);
    w.frame();
    io.MouseDown[0] = true;
    w.frame();
    io.MouseDown[0] = false;
    w.frame();
    w.press(ImGuiKey_Enter);
    w.press(ImGuiKey_Space);
    EXPECT_EQ(end_commands(w), 0u);

    // A clicked control shows no ring and Enter does not press it again.
    w.click("controle");
    EXPECT_FALSE(w.app->allow_control);
    w.press(ImGuiKey_Enter);
    EXPECT_FALSE(w.app->focus.by_keyboard());
    EXPECT_FALSE(w.app->allow_control);
    EXPECT_EQ(end_commands(w), 0u);
    // Tab brings the ring and Enter then presses what it shows.
    while (w.app->focus.focused() != std::string("Encerrar")) w.press(ImGuiKey_Tab);
    EXPECT_TRUE(w.app->focus.by_keyboard());
    w.press(ImGuiKey_Enter);
    EXPECT_EQ(end_commands(w), 1u);
}

// Two puts of one name and a get: each line names the file as saved and which way it went, opens
// its folder, and the lines of an earlier session stand apart.
TEST(HostWindowTransfers, LinesNameTheSavedFileItsWayAndItsFolder) {
    HostWindowFrames w;
    std::vector<std::filesystem::path> opened;
    w.app->hooks.open_folder =
        [&](const std::filesystem::path& p) -> std::expected<void, telvano::core::CoreError> {
        opened.push_back(p);
        if (p == "/falha")
            return telvano::core::fail(
                telvano::core::CoreError::input("o xdg-open não está instalado (pacote xdg-utils)"));
        return {};
    };
    const auto add = [&](std::uint32_t id, std::string name, std::string path,
                         app::ui_links::TransferDirection way) {
        std::lock_guard lock(w.transfers->mu);
        app::ui_links::TransferStatus t;
        t.name = std::move(name);
        t.outcome = app::ui_links::outcome::Done{};
        t.id = id;
        t.direction = way;
        t.path = std::move(path);
        t.serial = w.transfers->next_serial++;
        w.transfers->lines.push_back(std::move(t));
    };
    add(1, "antigo.txt", "/falha/antigo.txt", app::ui_links::TransferDirection::Receiving);
    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    add(2, "relatorio.pdf", "/home/ana/Downloads/relatorio (2).pdf",
        app::ui_links::TransferDirection::Receiving);
    add(3, "relatorio.pdf", "/home/ana/Downloads/relatorio (3).pdf",
        app::ui_links::TransferDirection::Receiving);
    add(4, "notas.txt", "/home/ana/Documentos/notas.txt", app::ui_links::TransferDirection::Sending);
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.has("do suporte: relatorio (2).pdf — concluído")) << w.last_text;
    EXPECT_TRUE(w.has("do suporte: relatorio (3).pdf — concluído"));
    EXPECT_TRUE(w.has("para o suporte: notas.txt — concluído"));
    // This session's lines first; the earlier session's below a heading of its own.
    EXPECT_TRUE(w.has("de atendimentos anteriores"));
    EXPECT_LT(w.last_text.find("notas.txt"), w.last_text.find("de atendimentos anteriores"));
    EXPECT_LT(w.last_text.find("de atendimentos anteriores"), w.last_text.find("antigo.txt"));

    w.click("pasta relatorio (3).pdf");
    w.click("pasta notas.txt");
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{"/home/ana/Downloads", "/home/ana/Documentos"}));
    w.click("pasta antigo.txt");
    EXPECT_TRUE(w.has("não foi possível abrir a pasta: injeção de entrada: o xdg-open não está instalado"))
        << w.last_text;
}

// An answer that speaks of the next session goes when that session begins; a failure stays.
TEST(HostWindowTexts, TheUnattendedAnswerGoesWithTheNextSession) {
    for (const bool ok : {true, false}) {
        HostWindowFrames w;
        w.status->send(host::status::Ready{"abc"});
        w.frame();
        w.app->show_feedback({ok, ok ? "acesso não supervisionado ativado (vale a partir da próxima sessão)"
                                     : "cofre de segredos: cofre trancado"});
        w.frame();
        w.status->send(host::status::InSession{w.now, true});
        w.frame();
        EXPECT_EQ(w.app->feedback.has_value(), !ok);
    }
}

// At the least size, a recording strip that comes with the session keeps the session box and
// "Encerrar" in view below it.
TEST(HostWindowLeastSize, TheRecordingStripLeavesTheSessionBoxInView) {
    HostWindowFrames w;
    ImGui::GetIO().DisplaySize = ImVec2(app::host_ui::kLeastWidth, app::host_ui::kLeastHeight);
    w.status->send(host::status::Ready{"abc"});
    w.frame();
    w.status->send(host::status::InSession{w.now, true});
    for (int i = 0; i < 3; ++i) w.frame();
    {
        auto lock = app::call::lock_state(*w.call);
        w.call->recording = telvano::core::RecordingMode::Full;
    }
    for (int i = 0; i < 4; ++i) {
        w.probe.rects.clear();
        w.frame();
    }
    const auto strip = ImGui::FindWindowByName("##painel")->Pos.y;
    for (const char* label : {"sessão", "Encerrar"}) {
        const auto& r = w.probe.rects.at(label);
        EXPECT_GE(r.y0, strip) << label;
        EXPECT_LE(r.y1, static_cast<float>(app::host_ui::kLeastHeight)) << label;
    }
}

// After another instance took the ID over, the ID is no longer offered as working and the window
// says what happened, with a button that takes the ID back.
TEST(HostWindowTexts, ATakenOverIdIsNotOfferedAsWorking) {
    HostWindowFrames w;
    w.status->send(host::status::Stopped{"servidor: outra instância deste dispositivo assumiu o ID", 0s});
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.has("parado: servidor: outra instância deste dispositivo assumiu o ID"));
    EXPECT_FALSE(w.shown("Copiar id"));
    EXPECT_TRUE(w.shown("ID assumido"));
    EXPECT_TRUE(w.has("Retome o ID para voltar a usá-lo aqui")) << w.last_text;
    (void)w.drain_commands();
    w.click("Retomar o ID");
    const auto sent = w.drain_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<app::host::command::TakeIdBack>(sent[0]));
    // The host connects again: the ID works as before.
    w.status->send(host::status::Connecting{});
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.shown("Copiar id"));
    EXPECT_FALSE(w.shown("Retomar o ID"));
    // Any other stop keeps the ID as it was.
    w.status->send(host::status::Stopped{"versão", 0s});
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.shown("Copiar id"));
    EXPECT_FALSE(w.shown("ID assumido"));
}
