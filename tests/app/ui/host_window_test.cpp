#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ui/host_window_fixture.hpp"
#include "call/call.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/text/unicode.hpp"

using namespace std::chrono_literals;
using telvano::test::HostWindowFrames;
using telvano::test::LogCapture;
namespace app = telvano::app;
namespace host = telvano::app::host;
namespace links = telvano::app::ui_links;
namespace core = telvano::core;

namespace {

host::status::Ready ready(std::optional<std::string> password) {
    return host::status::Ready{std::move(password)};
}

template <class T>
std::vector<T> of_kind(const std::vector<host::HostCommand>& commands) {
    std::vector<T> out;
    for (const auto& c : commands)
        if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
    return out;
}

// The fixed password typed in both of its fields.
void type_unattended(HostWindowFrames& w, const std::string& password) {
    w.type("senha fixa", password);
    w.type("confirmar", password);
}

// A child that has already ended, not yet reaped, with this exit status.
int ended_child(int status) {
    const pid_t pid = fork();
    if (pid == 0) _exit(status);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    return pid;
}

}  // namespace

TEST(HostWindow, StatusRowTexts) {
    const struct {
        host::HostStatus status;
        std::string text;
        std::array<int, 3> rgb;
    } cases[] = {
        {host::status::Connecting{}, "conectando ao servidor...", {120, 130, 140}},
        {ready("123"), "pronto — aguardando o suporte se conectar", {34, 170, 90}},
        {host::status::Ready{"123", "esta área de trabalho não deixa o Velmora compartilhar a tela: x"},
         "pronto — esta área de trabalho não deixa o Velmora compartilhar a tela: x",
         {214, 150, 40}},
        {host::status::InSession{}, "atendimento em andamento", {41, 121, 205}},
        {host::status::Ready{"123", std::nullopt, true},
         "pronto — a senha mudou após uma tentativa errada; passe a nova",
         {214, 150, 40}},
        {host::status::Ready{"123", "x", true},
         "pronto — a senha mudou após uma tentativa errada; passe a nova",
         {214, 150, 40}},
        {host::status::Stopped{"x", 1500ms},
         "sem ligação com o servidor · nova tentativa em 2s",
         {210, 70, 70}},
        {host::status::Stopped{"ID tomado", 0s}, "parado: ID tomado", {210, 70, 70}},
    };
    for (const auto& c : cases) {
        const auto line = app::host_ui::status_line(c.status);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.rgb, c.rgb) << c.text;
    }
}

// The wait before the next connection counts down in whole seconds, a frame asked for at each.
TEST(HostWindow, TheRetryCountsDownEachSecond) {
    HostWindowFrames w;
    w.frame();
    w.status->send(host::status::Stopped{"caiu", 8s});
    const auto came = w.now;
    const struct {
        std::chrono::milliseconds at;
        const char* text;
        std::optional<std::chrono::milliseconds> next;
    } steps[] = {
        {0ms, "em 8s", 1000ms},    {999ms, "em 8s", 1000ms},        {1000ms, "em 7s", 2000ms},
        {7500ms, "em 1s", 8000ms}, {8000ms, "em 0s", std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        w.now = came + step.at;
        (void)w.repainter->due(app::ui::Clock::time_point::max());
        w.frame();
        EXPECT_TRUE(w.has(std::string("sem ligação com o servidor · nova tentativa ") + step.text))
            << w.last_text;
        if (step.next) {
            ASSERT_TRUE(w.repainter->deadline());
            EXPECT_EQ(*w.repainter->deadline(), came + *step.next);
        } else {
            EXPECT_FALSE(w.repainter->deadline());
        }
    }
}

// Why the server link failed shows under the status, while the host stops and connects again,
// its middle left out when it does not fit; a ready host drops it.
TEST(HostWindow, TheLinkFailureShowsUntilTheHostIsReady) {
    const std::string step = "conectando ao servidor 192.0.2.1:21116";
    const std::string cause = step + ": " + std::string(300, 'x') + ": Conexão recusada";
    HostWindowFrames w;
    w.frame();
    EXPECT_FALSE(w.has("última falha"));
    w.status->send(host::status::Stopped{step, 4s, cause});
    w.frame();
    EXPECT_TRUE(w.has("sem ligação com o servidor · nova tentativa em 4s")) << w.last_text;
    EXPECT_TRUE(w.has("última falha: conectando ao servidor")) << w.last_text;
    EXPECT_TRUE(w.has("…")) << w.last_text;
    EXPECT_TRUE(w.has("Conexão recusada")) << w.last_text;
    EXPECT_FALSE(w.has(std::string(300, 'x'))) << w.last_text;
    w.status->send(host::status::Connecting{});
    w.frame();
    EXPECT_TRUE(w.has("conectando ao servidor...")) << w.last_text;
    EXPECT_TRUE(w.has("Conexão recusada")) << w.last_text;
    w.status->send(ready("k7m2p9"));
    w.frame();
    EXPECT_FALSE(w.has("última falha")) << w.last_text;
    w.status->send(host::status::Connecting{});
    w.frame();
    EXPECT_FALSE(w.has("última falha")) << w.last_text;
}

TEST(HostWindow, TheLinkFailureLineSaysOnlyWhatTheStatusDoesNot) {
    const struct {
        host::HostStatus status;
        std::optional<std::string> last;
        std::optional<std::string> line;
    } cases[] = {
        {host::status::Stopped{"a", 2s, "a: b"}, "a: b", "última falha: a: b"},
        {host::status::Connecting{}, "a: b", "última falha: a: b"},
        {host::status::Connecting{}, std::nullopt, std::nullopt},
        // "parado: {reason}" says it all, unless the chain goes deeper.
        {host::status::Stopped{"versão", 0s, "versão"}, "versão", std::nullopt},
        {host::status::Stopped{"chave", 0s, "chave: outra"}, "chave: outra", "última falha: chave: outra"},
        {ready("1"), "a: b", std::nullopt},
        {host::status::InSession{}, "a: b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::host_ui::link_failure_line(c.status, c.last), c.line) << c.last.value_or("-");
}

TEST(HostWindow, RowsShowTheIdAndThePasswordAndCopyThem) {
    HostWindowFrames w;
    w.status->send(ready("k7m2p9"));
    w.frame();
    EXPECT_TRUE(w.has("437 927 936"));
    EXPECT_TRUE(w.has("k7m2p9"));
    EXPECT_TRUE(w.has("pronto — aguardando o suporte se conectar"));
    w.click("Copiar id");
    EXPECT_EQ(w.clipboard, "437 927 936");
    EXPECT_TRUE(w.has("ID copiado"));
    w.click("Copiar senha");
    EXPECT_EQ(w.clipboard, "k7m2p9");
    EXPECT_TRUE(w.has("senha copiada"));
    // In one column, one above the other.
    EXPECT_EQ(w.probe.rects.at("Copiar id").x0, w.probe.rects.at("Copiar senha").x0);
}

// The answer of a copy takes the hint's place under the rows, so nothing moves under the pointer,
// and it goes once what it copied is no longer what shows.
TEST(HostWindow, ACopyAnswerMovesNothingAndGoesWithWhatItCopied) {
    HostWindowFrames w;
    w.status->send(ready("k7m2p9"));
    // The rows' columns fit their contents over the first frames.
    w.frame();
    w.frame();
    w.probe.rects.clear();
    w.frame();
    const auto before = w.probe.rects;
    EXPECT_TRUE(w.has("Passe o ID e a senha para quem vai te atender."));
    for (const char* copy : {"Copiar senha", "Copiar id"}) {
        w.click(copy);
        EXPECT_TRUE(w.has(copy == std::string("Copiar id") ? "ID copiado" : "senha copiada"));
        EXPECT_FALSE(w.has("Passe o ID e a senha"));
        for (const char* label : {"Copiar id", "Copiar senha", "controle", "Ativar"}) {
            EXPECT_EQ(w.probe.rects.at(label).y0, before.at(label).y0) << label;
            EXPECT_EQ(w.probe.rects.at(label).x0, before.at(label).x0) << label;
        }
        EXPECT_EQ(ImGui::FindWindowByName("##painel")->Scroll.y, 0.0f);
        // A new password, a session: the copied value is no longer the one shown.
        w.status->send(copy == std::string("Copiar id")
                           ? host::HostStatus(host::status::InSession{w.now, true})
                           : host::HostStatus(ready("n3w9pq")));
        w.frame();
        EXPECT_FALSE(w.has("copiad")) << copy;
        EXPECT_TRUE(w.has("Passe o ID e a senha")) << copy;
    }
}

TEST(HostWindow, PasswordRowWithoutAPasswordToShow) {
    for (const bool unattended : {false, true}) {
        HostWindowFrames w(unattended);
        w.status->send(ready(std::nullopt));
        w.probe.rects.clear();
        w.frame();
        EXPECT_FALSE(w.shown("Copiar senha"));
        EXPECT_TRUE(w.shown("Copiar id"));
        EXPECT_EQ(w.has("fixa (guardada no cofre)"), unattended);
        EXPECT_EQ(w.has("| Senha | — |"), !unattended);
    }
}

TEST(HostWindow, ControlCheckboxKeepsACommandThatDoesNotFitAndSavesTheConfiguration) {
    HostWindowFrames w(false, 1);
    w.fail_save = true;
    LogCapture logs;
    w.frame();
    w.click("controle");  // off: fits
    w.click("controle");  // on again: the queue is full
    ASSERT_EQ(w.saved.size(), 2u);
    EXPECT_FALSE(w.saved[0].allow_control);
    EXPECT_TRUE(w.saved[1].allow_control);
    EXPECT_TRUE(w.app->pending.control);
    EXPECT_TRUE(w.repainter->deadline());
    auto first = of_kind<host::command::SetControl>(w.drain_commands());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].allowed);
    // Room again: the kept command goes out with the next frame.
    w.frame();
    auto second = of_kind<host::command::SetControl>(w.drain_commands());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].allowed);
    EXPECT_FALSE(w.app->pending.control);
    const auto warns = logs.lines("telvano_app::host_ui");
    EXPECT_NE(std::find(warns.begin(), warns.end(),
                        "warning não foi possível salvar a configuração: disco cheio: gravando device.toml"),
              warns.end());
}

TEST(HostWindow, AdministratorSectionAndRelaunch) {
    {
        HostWindowFrames admin(false, 16, true);
        admin.frame();
        EXPECT_FALSE(admin.has("Permissões"));
        EXPECT_FALSE(admin.shown("Reabrir como administrador"));
    }
    HostWindowFrames w;
    w.frame();
    EXPECT_TRUE(w.has("Permissões"));
    w.process_args = {"host", "--password", "segredo 1", "--fake-screen", "--password=outro"};

    // Refused at once.
    w.relaunch_error = core::CoreError::input("pkexec ausente");
    w.click("Reabrir como administrador");
    ASSERT_TRUE(w.relaunched);
    EXPECT_EQ(*w.relaunched, (std::vector<std::string>{"host", "--fake-screen"}));
    EXPECT_TRUE(w.has("não foi possível reabrir como administrador: injeção de entrada: pkexec ausente"));

    // Refused at the prompt: the instance stays.
    w.relaunch_error.reset();
    w.relaunch_pid = ended_child(126);
    w.click("Reabrir como administrador");
    w.frame();
    EXPECT_TRUE(
        w.has("não foi possível reabrir como administrador: injeção de entrada: o sistema não autorizou "
              "a reabertura como administrador"));
    EXPECT_EQ(w.closes, 0);

    // Through the prompt: this instance closes.
    w.relaunch_pid = ended_child(0);
    w.click("Reabrir como administrador");
    w.frame();
    EXPECT_EQ(w.closes, 1);
}

TEST(HostWindow, UnattendedChecksBeforeStoring) {
    const struct {
        std::string password, confirm, text;
    } cases[] = {
        {"", "", "use pelo menos 8 caracteres"},
        {"ççççççç", "ççççççç", "use pelo menos 8 caracteres"},  // 14 bytes, 7 characters
        {"abcdefgh", "abcdefgi", "as senhas não conferem"},
    };
    for (const auto& c : cases) {
        HostWindowFrames w;
        w.frame();
        if (!c.password.empty()) w.type("senha fixa", c.password);
        if (!c.confirm.empty()) w.type("confirmar", c.confirm);
        w.click("Ativar");
        EXPECT_TRUE(w.has(c.text)) << c.password << ": " << w.last_text;
        EXPECT_EQ(std::string(w.app->password_input.data()), c.password);
        EXPECT_TRUE(w.deferred.empty());
        EXPECT_FALSE(w.app->vault_reply);
    }
    // Eight two-byte characters pass the window's checks.
    HostWindowFrames w;
    w.defer_threads = true;
    w.frame();
    type_unattended(w, "çççççççç");
    w.click("Ativar");
    EXPECT_EQ(w.deferred.size(), 1u);
}

TEST(HostWindow, UnattendedOnAndOffThroughTheVault) {
    HostWindowFrames w;
    w.defer_threads = true;
    w.frame();
    type_unattended(w, "cavalo-correto");
    w.click("Ativar");
    EXPECT_EQ(w.app->password_input[0], '\0');
    EXPECT_EQ(w.app->confirm_input[0], '\0');
    EXPECT_TRUE(w.has("guardando no cofre..."));
    // The toolkit's own copy of the field is gone too.
    const ImGuiInputTextState& state = GImGui->InputTextState;
    const std::string kept(state.TextA.Data ? state.TextA.Data : "",
                           static_cast<std::size_t>(state.TextA.Size));
    EXPECT_EQ(kept.find("cavalo"), std::string::npos);
    // Greyed and inert until the reply.
    w.click("Ativar");
    EXPECT_EQ(w.deferred.size(), 1u);
    EXPECT_TRUE(w.repainter->deadline());

    w.run_deferred();
    w.frame();
    EXPECT_TRUE(w.has("acesso não supervisionado ativado (vale a partir da próxima sessão)"));
    EXPECT_TRUE(w.has("ativado: o suporte entra com uma senha fixa"));
    EXPECT_TRUE(w.shown("Desativar"));
    EXPECT_TRUE(w.vault->entries.contains("unattended"));
    auto on = of_kind<host::command::SetUnattended>(w.drain_commands());
    ASSERT_EQ(on.size(), 1u);
    ASSERT_TRUE(on[0].verifier);

    w.click("Desativar");
    EXPECT_TRUE(w.has("acesso não supervisionado ativado (vale a partir da próxima sessão)"));  // unchanged
    w.run_deferred();
    w.frame();
    EXPECT_TRUE(w.has("acesso não supervisionado desativado"));
    EXPECT_TRUE(w.shown("Ativar"));
    EXPECT_FALSE(w.vault->entries.contains("unattended"));
    auto off = of_kind<host::command::SetUnattended>(w.drain_commands());
    ASSERT_EQ(off.size(), 1u);
    EXPECT_FALSE(off[0].verifier);
}

// The click may land in the runner's last frame before it sleeps: an action that waits on the
// vault keeps the window repainting by itself until the answer shows.
TEST(HostWindow, AVaultActionOfTheLastFrameBringsTheNextOne) {
    HostWindowFrames w;
    w.defer_threads = true;
    w.frame();
    type_unattended(w, "cavalo-correto");
    for (const char* button : {"Ativar", "Desativar"}) {
        w.click_then_sleep(button);
        ASSERT_EQ(w.deferred.size(), 1u) << button;
        const auto deadline = w.repainter->deadline();
        ASSERT_TRUE(deadline) << button;
        EXPECT_LE(*deadline, w.now + 100ms) << button;
        w.run_deferred();
        w.frame();
        EXPECT_FALSE(w.app->vault_reply) << button;
    }
    EXPECT_TRUE(w.has("acesso não supervisionado desativado"));
}

// The same for "Conversa": the chat it opens is drawn in the next frame.
TEST(HostWindow, ConversaOfTheLastFrameBringsTheNextOne) {
    HostWindowFrames w;
    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    w.app->chat_open = false;
    w.click_then_sleep("Conversa");
    EXPECT_TRUE(w.app->chat_open);
    EXPECT_TRUE(w.repainter->due(w.now)) << "nothing asked for the frame that shows the chat";
}

TEST(HostWindow, UnattendedFailuresShowARedLineAndChangeNothing) {
    const struct {
        std::function<void(HostWindowFrames&)> setup;
        std::string password;
        std::string text;
    } cases[] = {
        {[](HostWindowFrames& w) { w.vault->fail_set = true; }, "cavalo-correto",
         "guardando o acesso não supervisionado no cofre: "},
        {[](HostWindowFrames& w) { w.vault->throw_on_set = true; }, "cavalo-correto",
         "erro inesperado no cofre: cofre quebrado"},
        {[](HostWindowFrames&) {}, " cavalo-correto",
         "a senha fixa não pode começar nem terminar com espaço"},
        {[](HostWindowFrames& w) { w.thread_error = "Resource temporarily unavailable"; }, "cavalo-correto",
         "não foi possível iniciar a tarefa do cofre: Resource temporarily unavailable"},
        // The worker goes without a word.
        {[](HostWindowFrames& w) { w.defer_threads = true; }, "cavalo-correto", "o cofre não respondeu"},
    };
    for (const auto& c : cases) {
        HostWindowFrames w;
        c.setup(w);
        w.frame();
        type_unattended(w, c.password);
        w.click("Ativar");
        w.deferred.clear();
        w.frame();
        EXPECT_TRUE(w.has(c.text)) << c.text << " / " << w.last_text;
        EXPECT_FALSE(w.has("guardando no cofre...")) << c.text;
        EXPECT_FALSE(w.app->unattended_on);
        EXPECT_FALSE(w.app->vault_reply);
        EXPECT_TRUE(of_kind<host::command::SetUnattended>(w.drain_commands()).empty());
        EXPECT_TRUE(w.shown("Ativar"));
    }
    HostWindowFrames w(true);
    w.vault->fail_remove = true;
    w.frame();
    w.click("Desativar");
    w.frame();
    EXPECT_TRUE(w.has("removendo o acesso não supervisionado do cofre: "));
    EXPECT_TRUE(w.app->unattended_on);
}

TEST(HostWindow, SessionCardAndItsButtons) {
    HostWindowFrames w;
    w.status->send(host::status::InSession{w.now - 3min - 10s, true});
    w.frame();
    EXPECT_TRUE(w.has("Atendimento em andamento"));
    EXPECT_TRUE(w.has("conexão direta · há 3 min"));
    // The chat opens by itself with the session, so its button is not there.
    EXPECT_TRUE(w.app->chat_open);
    EXPECT_FALSE(w.shown("Conversa"));
    w.click("Encerrar");
    EXPECT_EQ(of_kind<host::command::EndSession>(w.drain_commands()).size(), 1u);
    // Ending shows at once and lasts until the session is over; a second press sends nothing.
    EXPECT_TRUE(w.has("encerrando…"));
    EXPECT_FALSE(w.has("Encerrar"));
    w.now += 5s;
    w.click("Encerrar");
    EXPECT_TRUE(w.has("encerrando…"));
    EXPECT_TRUE(w.drain_commands().empty());

    w.status->send(ready("abc"));
    w.frame();
    w.app->chat_open = false;
    w.status->send(host::status::InSession{w.now + 1min, false});
    w.frame();
    w.app->chat_open = false;
    w.click("Conversa");
    EXPECT_TRUE(w.has("Encerrar"));
    EXPECT_FALSE(w.has("encerrando"));
    EXPECT_TRUE(w.app->chat_open);
    EXPECT_TRUE(w.has("via servidor · há menos de 1 min"));

    // The chat outlives the session; its box goes.
    w.status->send(ready("abc"));
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.app->chat_open);
    EXPECT_FALSE(w.shown("Encerrar"));
}

TEST(HostWindow, TransfersShowTheNewestSix) {
    HostWindowFrames w;
    {
        std::lock_guard lock(w.transfers->mu);
        for (int i = 1; i <= 9; ++i) {
            links::TransferStatus t;
            t.name = "arquivo" + std::to_string(i) + ".txt";
            t.outcome = links::outcome::Done{};
            w.transfers->lines.push_back(t);
        }
        w.transfers->lines[5].outcome = links::outcome::Failed{"disco cheio"};
        w.transfers->lines[6].outcome = links::outcome::Cancelled{};
        w.transfers->lines[7].outcome = links::outcome::Running{};
        w.transfers->lines[7].direction = links::TransferDirection::Sending;
        w.transfers->lines[8].outcome = links::outcome::Running{};
        w.transfers->lines[8].size = 10;
        w.transfers->lines[8].transferred = 20;
    }
    w.probe.rects.clear();
    w.frame();
    EXPECT_TRUE(w.has("Arquivos"));
    EXPECT_FALSE(w.has("arquivo3.txt"));
    EXPECT_TRUE(w.has("arquivo4.txt — concluído"));
    EXPECT_TRUE(w.has("arquivo6.txt — falhou: disco cheio"));
    EXPECT_TRUE(w.has("arquivo7.txt — cancelado"));
    EXPECT_TRUE(w.has("enviando arquivo8.txt"));
    EXPECT_TRUE(w.has("recebendo arquivo9.txt"));
    EXPECT_LT(w.last_text.find("arquivo9"), w.last_text.find("arquivo4"));
    EXPECT_TRUE(w.shown("progresso arquivo9.txt"));
    EXPECT_FALSE(w.shown("progresso arquivo8.txt"));  // no size, no bar
    // A running transfer repaints every 200 ms.
    ASSERT_TRUE(w.repainter->deadline());
    EXPECT_EQ(*w.repainter->deadline(), w.now + 200ms);
}

// At the window's width a long name gives way in its middle, so that each line ends with its
// outcome; a failure's text wraps whole below. The tooltip holds the whole line.
TEST(HostWindow, TransferLinesShowTheirOutcomeAtTheWindowsWidth) {
    HostWindowFrames w;
    const std::string stem = "relatório de vendas do segundo trimestre de 2026 - versão final revisada";
    const std::string failure =
        "não foi possível abrir /home/ana/Área de Trabalho/naoexiste.txt: No such file "
        "or directory (os error 2)";
    const struct {
        std::string name;
        core::TransferOutcome outcome;
        std::string after;
        bool wraps;
    } cases[] = {
        {stem + ".pdf", links::outcome::Done{}, " — concluído", false},
        {stem + ".odt", links::outcome::Failed{failure}, " — falhou: " + failure, true},
        {stem + ".txt", links::outcome::Cancelled{}, " — cancelado", false},
        {stem + ".ods", links::outcome::Running{}, "", false},
    };
    {
        std::lock_guard lock(w.transfers->mu);
        for (const auto& c : cases) {
            links::TransferStatus t;
            t.name = c.name;
            t.outcome = c.outcome;
            w.transfers->lines.push_back(t);
        }
    }
    w.probe.rects.clear();
    w.frame();
    const float right = 460 - ImGui::GetStyle().WindowPadding.x;
    const float line = ImGui::GetTextLineHeightWithSpacing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w.shown("arquivo " + c.name));
        const auto& r = w.probe.rects.at("arquivo " + c.name);
        EXPECT_LE(r.x1, right);
        // The name's start and end, the outcome whole.
        const std::string end = c.name.substr(c.name.size() - 4);
        EXPECT_TRUE(w.has("relatório de vendas") && w.has("…") && w.has("revisada" + end + c.after))
            << w.last_text;
        EXPECT_FALSE(w.has(c.name));
        EXPECT_EQ(r.y1 - r.y0 > line, c.wraps);
    }
    EXPECT_TRUE(w.has("recebendo relatório de vendas"));
    EXPECT_TRUE(core::unicode::valid_utf8(w.last_text));

    // Hovered, a line shows its whole text.
    const auto& done = w.probe.rects.at("arquivo " + cases[0].name);
    ImGui::GetIO().MousePos = ImVec2((done.x0 + done.x1) / 2, (done.y0 + done.y1) / 2);
    w.frame();
    w.frame();
    EXPECT_TRUE(w.has(cases[0].name + " — concluído")) << w.last_text;
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
    w.frame();
    EXPECT_FALSE(w.has(cases[0].name));
}

TEST(HostWindow, TimedRepaintsAndCaptureExclusionPasses) {
    LogCapture logs;
    HostWindowFrames w;
    w.hidden = {{"Velmora — 437 927 936", telvano::platform::window::HideMode::Invisible}};
    w.frame();
    EXPECT_EQ(w.hide_passes, 1);
    EXPECT_EQ(logs.lines("telvano_app::host_ui"),
              std::vector<std::string>{"info janelas escondidas da captura de tela titles=\"[\\\"Velmora — "
                                       "437 927 936\\\"]\""});
    EXPECT_FALSE(w.repainter->deadline());
    w.now += 999ms;
    w.frame();
    EXPECT_EQ(w.hide_passes, 1);
    w.now += 1ms;
    w.frame();
    EXPECT_EQ(w.hide_passes, 2);

    // A session repaints every second; its chat is looked for every frame until it is hidden.
    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    EXPECT_EQ(w.hide_passes, 3);
    EXPECT_EQ(*w.repainter->deadline(), w.now + 50ms);
    w.frame();
    EXPECT_EQ(w.hide_passes, 4);
    w.hidden.push_back({"Velmora — conversa com o suporte", telvano::platform::window::HideMode::Invisible});
    const auto before = w.repainter->requests();
    w.frame();
    EXPECT_TRUE(w.app->chat_settled);
    EXPECT_GT(w.repainter->requests(), before);
    w.frame();
    EXPECT_EQ(w.hide_passes, 5);
    EXPECT_TRUE(w.repainter->due(w.now + 1s));

    // Not found within 1.5 s: shown anyway.
    w.hidden.pop_back();
    w.app->open_chat();
    w.now += 1500ms;
    w.frame();
    EXPECT_TRUE(w.app->chat_settled);
    const auto lines = logs.lines("telvano_app::host_ui");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning a conversa não pôde ser escondida da captura; mostrando assim mesmo"),
              lines.end());
}

TEST(HostWindow, CallStateChangesAndStatusChangesRepaint) {
    HostWindowFrames w;
    app::ui_links::set_repaint(*w.call, app::host_ui::request_repaint(w.repainter));
    app::call::request_repaint(*w.call);
    EXPECT_EQ(w.repainter->requests(), 1u);
    EXPECT_TRUE(w.repainter->due(w.now));
    EXPECT_FALSE(w.repainter->due(w.now));
    // After the loop has gone the callback still only sets the flag.
    bool woken = false;
    w.repainter->set_waker([&] { woken = true; });
    w.repainter->shut_down();
    app::call::request_repaint(*w.call);
    EXPECT_FALSE(woken);
}

TEST(HostWindow, TheCreatorIsTakenOnce) {
    ImGuiContext* ctx = ImGui::CreateContext();
    std::optional<app::host_ui::CreatorState> creator;
    auto r = app::host_ui::create_app(creator, {}, std::make_shared<app::ui::Repainter>(), {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "criador da janela já foi consumido");
    ImGui::DestroyContext(ctx);
}

namespace {

ImGuiWindow* panel() {
    return ImGui::FindWindowByName("##painel");
}

bool inside(const telvano::app::host_ui::WidgetProbe::Rect& r, float width, float height) {
    return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= width && r.y1 <= height;
}

}  // namespace

// At the window's least height a session's box comes into view as the session starts (the panel
// scrolled down to the unattended section), its newest file line too (the panel at its top);
// after it the panel is back at the top. The frame where each shows first still has the panel
// where it was.
TEST(HostWindow, TheSessionBoxComesIntoViewAndThePanelGoesBackToTheTop) {
    HostWindowFrames w;
    const float height = telvano::app::host_ui::kLeastHeight;
    ImGui::GetIO().DisplaySize = ImVec2(460, height);
    w.status->send(ready("k7m2p9"));
    w.frame();
    w.frame();
    const auto to_the_end = [&] {
        ImGui::SetScrollY(panel(), panel()->ScrollMax.y);
        w.frame();
    };
    to_the_end();
    w.status->send(host::status::InSession{w.now, true});
    w.frame();
    ASSERT_FALSE(inside(w.probe.rects.at("sessão"), 460, height)) << "in view without a scroll";
    for (int i = 0; i < 2; ++i) w.frame();
    EXPECT_TRUE(inside(w.probe.rects.at("sessão"), 460, height)) << panel()->Scroll.y;

    // At the top the line comes below the session's box.
    ImGui::SetScrollY(panel(), 0);
    w.frame();
    {
        std::lock_guard lock(w.transfers->mu);
        links::TransferStatus t;
        t.name = "planilha.ods";
        t.outcome = links::outcome::Done{};
        t.serial = 7;
        w.transfers->lines.push_back(t);
    }
    w.frame();
    ASSERT_FALSE(inside(w.probe.rects.at("arquivo planilha.ods"), 460, height)) << "in view without a scroll";
    for (int i = 0; i < 2; ++i) w.frame();
    EXPECT_TRUE(inside(w.probe.rects.at("arquivo planilha.ods"), 460, height)) << panel()->Scroll.y;

    to_the_end();
    w.status->send(ready("n3w9pq"));
    for (int i = 0; i < 3; ++i) w.frame();
    EXPECT_EQ(panel()->Scroll.y, 0.0f);
}

// "Conversa" and "Encerrar" sit beside the session's text where there is room, below it where
// there is not; never over it.
TEST(HostWindow, SessionButtonsNeverOverlapTheSessionsText) {
    for (const float width : {460.0f, 380.0f, static_cast<float>(telvano::app::host_ui::kLeastWidth)}) {
        SCOPED_TRACE(width);
        HostWindowFrames w;
        ImGui::GetIO().DisplaySize = ImVec2(width, 1000);
        w.status->send(host::status::InSession{w.now, true});
        w.frame();
        w.app->chat_open = false;
        w.probe.rects.clear();
        w.frame();
        const auto text = w.probe.rects.at("atendimento");
        for (const char* label : {"Conversa", "Encerrar"}) {
            const auto b = w.probe.rects.at(label);
            EXPECT_TRUE(b.x0 >= text.x1 || b.y0 >= text.y1) << label;
            EXPECT_LE(b.x1, width) << label;
        }
    }
}

// At the window's least width every control and row ends inside the panel, with the fonts of a
// desktop of 1 and of 2 pixels per point.
TEST(HostWindow, AtTheLeastWidthEveryControlReadsWhole) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        HostWindowFrames w(false, 16, false, nullptr, scale);
        const float width = telvano::app::host_ui::kLeastWidth;
        ImGui::GetIO().DisplaySize = ImVec2(width, 1000);
        w.status->send(ready("9AbVPkSI"));
        w.frame();
        w.probe.rects.clear();
        w.frame();
        const float right = width - ImGui::GetStyle().WindowPadding.x;
        for (const char* label :
             {"Copiar id", "Copiar senha", "controle", "Reabrir como administrador", "senha fixa",
              "confirmar", "Ativar", "resposta da cópia", "valor id", "valor senha"}) {
            ASSERT_TRUE(w.shown(label)) << label;
            EXPECT_LE(w.probe.rects.at(label).x1, right) << label;
        }
    }
}

// Tab and Shift+Tab go through every control in order, each scrolled into view at the window's
// size and a text field taking the keyboard; Enter and Space press the focused one.
TEST(HostWindow, EveryControlIsReachedAndPressedFromTheKeyboard) {
    HostWindowFrames w;
    ImGui::GetIO().DisplaySize = ImVec2(460, 520);
    w.defer_threads = true;
    w.status->send(ready("k7m2p9"));
    w.frame();
    w.frame();
    const std::vector<std::string> order{
        "Copiar id",  "Copiar senha", "controle", "Reabrir como administrador",
        "senha fixa", "confirmar",    "Ativar"};
    for (const auto& want : order) {
        w.press(ImGuiKey_Tab);
        EXPECT_EQ(w.app->focus.focused(), want);
        EXPECT_TRUE(inside(w.probe.rects.at(want), 460, 520)) << want;
    }
    w.press(ImGuiKey_Tab);
    EXPECT_EQ(w.app->focus.focused(), order.front()) << "Tab does not wrap round";
    w.press(ImGuiKey_Tab, true);
    EXPECT_EQ(w.app->focus.focused(), order.back()) << "Shift+Tab";

    // Space presses a button and toggles the checkbox.
    for (int i = 0; i < 2; ++i) w.press(ImGuiKey_Tab);
    w.press(ImGuiKey_Space);
    EXPECT_EQ(w.clipboard, "k7m2p9");
    w.press(ImGuiKey_Tab);
    w.press(ImGuiKey_Space);
    EXPECT_FALSE(w.app->allow_control);

    // Typed into the fields the focus reached, then "Ativar" by Enter.
    for (const char* field : {"senha fixa", "confirmar"}) {
        while (w.app->focus.focused() != field) w.press(ImGuiKey_Tab);
        w.frame();
        ImGui::GetIO().AddInputCharactersUTF8("cavalo-correto");
        w.frame();
        // Space and Enter are the field's while it is edited.
        w.press(ImGuiKey_Space);
        w.press(ImGuiKey_Enter);
        EXPECT_TRUE(w.deferred.empty());
    }
    EXPECT_EQ(std::string(w.app->password_input.data()), "cavalo-correto");
    EXPECT_EQ(std::string(w.app->confirm_input.data()), "cavalo-correto");
    w.press(ImGuiKey_Tab);
    ASSERT_EQ(w.app->focus.focused(), "Ativar");
    w.press(ImGuiKey_Enter);
    EXPECT_EQ(w.deferred.size(), 1u);
    EXPECT_TRUE(w.has("guardando no cofre..."));
}
