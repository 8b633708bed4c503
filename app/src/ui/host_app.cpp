/*
 * Keeps the host window's state and carries it from frame to frame. create_app consumes the
 * creator's state once, ties the repainter to the call and to status changes, and builds the
 * HostApp. From then on update runs for each frame: queued commands and the vault's answer first,
 * then the changes of status and session, then the drawing. Commands wait in one slot per kind, so
 * a full queue doesn't block the frame. The vault worker answers through a small locked slot that
 * is polled, not waited on. The window sleeps between frames, so whatever must be looked at again
 * later asks the repainter for a frame.
 */
#include "ui/host_app.hpp"

#include <imgui.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <thread>

#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "ui/call_window.hpp"

namespace telvano::app::host_ui {
namespace {

using namespace std::chrono_literals;

// Made at the first call and reused; the language makes that first initialisation thread-safe.
std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host_ui");
    return l;
}

// Gives nothing when the thread started, or the system's message when it could not. Nobody joins
// the thread, so the body must own, or share, what it uses.
std::optional<std::string> start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return e.code().message();
    }
    return std::nullopt;
}

// Two windows titled A and B give ["A", "B"]; an empty list gives [].
std::string titles_field(const std::vector<platform::window::HiddenWindow>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + list[i].title + "\"";
    }
    return text + "]";
}

// Step 1: the vault worker's answer, if it came.
void collect_vault_reply(HostApp& app) {
    if (!app.vault_reply) return;
    auto got = app.vault_reply->try_recv();
    if (auto* empty = std::get_if<VaultReceiver::Empty>(&got)) {
        // Still working: the receiver is kept, and update asks for another frame in 100 ms to look
        // again.
        if (*empty == VaultReceiver::Empty::Waiting) return;
        // A worker that ends without a word must not leave "guardando no cofre..." behind.
        app.vault_reply.reset();
        app.show_feedback(FeedbackLine{false, "o cofre não respondeu; tente de novo"});
        return;
    }
    VaultReply reply = std::move(std::get<VaultReply>(got));
    app.vault_reply.reset();
    if (!reply) {
        app.show_feedback(FeedbackLine{false, reply.error().text()});
        return;
    }
    // The reply has two levels. An error was handled above; here a key means that unattended
    // access was turned on, and no key that it was turned off.
    const bool on = reply->has_value();
    app.unattended_on = on;
    std::shared_ptr<const core::PasswordKey> key;
    if (on) key = std::make_shared<const core::PasswordKey>(std::move(**reply));
    // The key stays null when access was turned off, and that is how the host is told.
    app.send_command(host::command::SetUnattended{std::move(key)});
    app.show_feedback(
        FeedbackLine{true, on ? "acesso não supervisionado ativado (vale a partir da próxima sessão)"
                              : "acesso não supervisionado desativado"});
}

}  // namespace

VaultSender::~VaultSender() {
    // A moved-from sender has no slot and must not mark the channel as closed.
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
}

bool VaultSender::send(VaultReply reply) {
    // Declared before the lock, so it is destroyed after the mutex is released: a refused key is
    // wiped without holding up the other end.
    std::optional<VaultReply> dropped;
    std::lock_guard lock(slot_->mutex);
    // The slot holds one reply. A second one is refused while the first has not been collected,
    // and so is any once the receiver has gone.
    if (slot_->receiver_gone || slot_->reply) {
        dropped.emplace(std::move(reply));  // a key in it wipes itself
        return false;
    }
    slot_->reply.emplace(std::move(reply));
    return true;
}

VaultReceiver& VaultReceiver::operator=(VaultReceiver&& other) noexcept {
    if (this != &other) {
        // The old slot is let go first, so that its sender learns that nobody listens and a reply
        // left in it is destroyed.
        release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

VaultReceiver::~VaultReceiver() {
    release();
}

void VaultReceiver::release() {
    if (!slot_) return;
    // As in send, declared before the lock so that an uncollected reply is destroyed outside it.
    std::optional<VaultReply> dropped;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_gone = true;
    dropped = std::move(slot_->reply);
    // Moving from an optional leaves it holding an emptied value; only reset makes the slot count
    // as empty.
    slot_->reply.reset();
}

std::variant<VaultReply, VaultReceiver::Empty> VaultReceiver::try_recv() {
    std::lock_guard lock(slot_->mutex);
    // The reply is looked at before sender_gone, because a worker usually sends and ends at once:
    // its answer must not be taken for a closed channel.
    if (slot_->reply) {
        VaultReply r = std::move(*slot_->reply);
        slot_->reply.reset();
        return r;
    }
    return slot_->sender_gone ? Empty::Closed : Empty::Waiting;
}

std::pair<VaultSender, VaultReceiver> make_vault_channel() {
    auto slot = std::make_shared<detail::VaultSlot>();
    return {VaultSender(slot), VaultReceiver(slot)};
}

// allow_control reads the member config, since state.config has already been moved from. Members
// are initialised in the order of their declaration, so config must stay declared before
// allow_control.
HostApp::HostApp(CreatorState state, std::shared_ptr<ui::Repainter> r, Hooks h, Fonts f, bool admin)
    : status_rx(std::move(state.status)),
      commands(std::move(state.commands)),
      vault(std::move(state.vault)),
      config(std::move(state.config)),
      transfers(std::move(state.transfers)),
      call(std::move(state.call)),
      device_id(state.device_id),
      allow_control(config.allow_control),
      unattended_on(state.unattended_on),
      is_admin(admin),
      repainter(std::move(r)),
      hooks(std::move(h)),
      fonts(f) {
    // These two hooks may be left empty by the caller and get a default here.
    if (!hooks.start_thread) hooks.start_thread = start_detached;
    if (!hooks.process_args) hooks.process_args = [] { return std::vector<std::string>(); };
}

HostApp::~HostApp() {
    // The sink is needed to free the pictures, so this must happen while the renderer behind it
    // still works.
    if (hooks.textures) {
        if (remote_texture) hooks.textures->free(*remote_texture);
        if (local_texture) hooks.textures->free(*local_texture);
    }
    // Typed passwords are overwritten before their memory is given back.
    core::secure_wipe(password_input.data(), password_input.size());
    core::secure_wipe(confirm_input.data(), confirm_input.size());
}

void HostApp::send_command(host::HostCommand command) {
    // A command of a kind already waiting replaces it, so that the host sees them in order.
    std::visit(
        [this](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, host::command::EndSession>) {
                pending.end = c;
            } else if constexpr (std::is_same_v<T, host::command::SetControl>) {
                pending.control = c;
            } else if constexpr (std::is_same_v<T, host::command::TakeIdBack>) {
                pending.take_id_back = c;
            } else {
                // What is left is SetUnattended, moved because it carries the key. A new kind of
                // command needs its own slot and branch here, and a line in flush_commands.
                pending.unattended = std::move(c);
            }
        },
        command);
    flush_commands();
}

void HostApp::flush_commands() {
    const auto try_one = [this](auto& slot) {
        if (!slot) return;
        // A copy is sent, so the slot still holds the command when the queue is full and it can be
        // tried again.
        const core::TrySend r = commands.try_send(host::HostCommand(*slot));
        // A closed queue means the host has gone: nobody is left to tell.
        if (r != core::TrySend::Full) slot.reset();
    };
    // The order of sending is fixed and not that of arrival: ending the session goes ahead of
    // whatever else is waiting.
    try_one(pending.end);
    try_one(pending.control);
    try_one(pending.unattended);
    try_one(pending.take_id_back);
    // Something is still waiting for room. update flushes at the start of a frame, so asking for
    // one in 100 ms is the retry.
    if (!pending.empty()) request_repaint_after(100ms);
}

void HostApp::request_repaint_after(std::chrono::milliseconds delay) {
    repainter->request_at(hooks.now() + delay);
}

void HostApp::show_feedback(FeedbackLine line) {
    feedback = std::move(line);
    reveal_feedback = true;
}

void HostApp::show_admin_feedback(FeedbackLine line) {
    admin_feedback = std::move(line);
    reveal_feedback = true;
}

// Clearing chat_settled starts the wait in capture_exclusion, which gives the chat 1.5 seconds
// from chat_opened_at to be hidden from the capture. The old position is forgotten.
void HostApp::open_chat() {
    chat_opened_at = hooks.now();
    chat_position.reset();
    chat_open = true;
    chat_settled = false;
}

void HostApp::show_conversation(std::optional<std::uint64_t> serial) {
    // No serial means the running conversation; update clears it for the same purpose.
    chat_shown = serial;
    if (!chat_open) {
        open_chat();
    } else if (hooks.viewport) {
        hooks.viewport->raise();
    }
    // The chat is drawn before the panel: it shows the conversation from the next frame, which
    // a click in the last one before the window sleeps must ask for.
    repainter->request();
}

// Must follow its widget directly, since the toolkit only knows the rectangle of the last item
// drawn.
void HostApp::probe(const std::string& label) const {
    if (!hooks.probe) return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    hooks.probe->rects[label] = WidgetProbe::Rect{a.x, a.y, b.x, b.y};
}

std::function<void()> request_repaint(std::shared_ptr<ui::Repainter> repainter) {
    return [repainter = std::move(repainter)] { repainter->request(); };
}

// Both parameters are taken by value, so the coroutine owns them while it is suspended. It ends
// when changed() reports false.
asio::awaitable<void> repaint_on_status(core::WatchReceiver<host::HostStatus> status,
                                        std::shared_ptr<ui::Repainter> repainter) {
    for (;;) {
        const bool changed = co_await status.changed();
        if (!changed) co_return;
        repainter->request();
    }
}

std::expected<std::unique_ptr<HostApp>, std::string> create_app(std::optional<CreatorState>& creator,
                                                                const render::EngineInfo& engine,
                                                                std::shared_ptr<ui::Repainter> repainter,
                                                                Hooks hooks, Fonts fonts) {
    render::log_engine(engine, platform::is_remote_session());
    // The state can be moved out only once, so a second call gets an error instead of an emptied
    // app.
    if (!creator) return std::unexpected("criador da janela já foi consumido");
    CreatorState state = std::move(*creator);
    // A moved-from optional still counts as full; without the reset the test above would let a
    // second call through.
    creator.reset();
    render::apply_style();
    ui_links::set_repaint(*state.call, request_repaint(repainter));
    if (state.runtime) {
        // Named first: g++ 12 mishandles owning temporaries built inside a coroutine call.
        core::WatchReceiver<host::HostStatus> watched = state.status;
        std::shared_ptr<ui::Repainter> target = repainter;
        asio::co_spawn(state.runtime, repaint_on_status(std::move(watched), std::move(target)),
                       asio::detached);
    }
    const bool admin = platform::is_admin();
    return std::make_unique<HostApp>(std::move(state), std::move(repainter), std::move(hooks), fonts, admin);
}

void raw_input_hook(HostApp&, render::RawInput& raw) {
    render::cap_texture_side(raw);
}

}  // namespace telvano::app::host_ui

namespace telvano::app::host_ui {
namespace {

// Step 8: keeps our windows out of the capture; while the chat is pending, every frame.
void capture_exclusion(HostApp& app) {
    // Pending lasts from the opening of the chat until its window was found hidden or the wait ran
    // out. During it the pass runs every frame.
    const bool pending = app.chat_open && !app.chat_settled;
    const auto now = app.hooks.now();
    if (!app.last_hide_pass || pending) {
        const bool first = !app.last_hide_pass;
        app.last_hide_pass = now;
        const auto list = app.hooks.hide_from_capture();
        if (first)
            logger()->info("janelas escondidas da captura de tela{}",
                           core::log::field("titles", titles_field(list)));
        // The very first pass with no chat waiting ends here; the search below is only for the
        // chat window.
        if (!pending) return;
        const auto found = std::find_if(
            list.begin(), list.end(),
            [](const platform::window::HiddenWindow& w) { return w.title == call_ui::kChatTitle; });
        if (found != list.end()) {
            logger()->info("conversa escondida da captura de tela{}",
                           core::log::field("mode", platform::window::debug_name(found->mode)));
            app.chat_settled = true;
            app.repainter->request();
        } else if (app.chat_opened_at && now - *app.chat_opened_at >= 1500ms) {
            // After 1500 ms the chat counts as settled even though it was not found, so that the
            // person is not kept from it for good. Until then a new look is asked for every 50 ms.
            logger()->warn("a conversa não pôde ser escondida da captura; mostrando assim mesmo");
            app.chat_settled = true;
        } else {
            app.request_repaint_after(50ms);
        }
        return;
    }
    // With nothing pending the pass is repeated at most once a second: after one at 0 s, a frame
    // at 0.4 s skips it and one at 1.0 s runs it. No frame is asked for, so a sleeping window
    // stays asleep.
    if (now - *app.last_hide_pass >= 1s) {
        app.last_hide_pass = now;
        (void)app.hooks.hide_from_capture();
    }
}

// What closing now would lose, as the question says it; none when nothing.
std::optional<std::string> what_closing_loses(HostApp& app, bool in_session) {
    // Both facts are read afresh at each call, so the answer follows a session that ends or a chat
    // that gets saved.
    const bool unsaved = call::any_unsaved(*app.call);
    if (in_session && unsaved)
        return "Um atendimento está em andamento e a conversa com o suporte não foi salva. Fechar a janela "
               "encerra o atendimento e a conversa se perde.";
    if (in_session) return "Um atendimento está em andamento. Fechar a janela encerra o atendimento.";
    if (unsaved) return "A conversa com o suporte não foi salva. Fechar a janela faz com que ela se perca.";
    return std::nullopt;
}

// The question after the ×, over the panel: the window stays unless the person confirms.
void close_question(HostApp& app, bool in_session) {
    static constexpr const char* kTitle = "Fechar o Velmora?";
    if (!app.confirm_close) return;
    // Worked out again in each frame the question is open. If the session ends meanwhile the text
    // changes, down to "Nada se perde ao fechar agora.", but the question stays until it is
    // answered.
    const std::optional<std::string> loses = what_closing_loses(app, in_session);
    if (!ImGui::IsPopupOpen(kTitle)) ImGui::OpenPopup(kTitle);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 puts the window's middle, not its corner, at the centre of the display.
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // At most 360 wide, with 10 to spare on each side of a narrow display: one 300 wide gives 280.
    // The height of 0 lets the window fit its text.
    ImGui::SetNextWindowSize(ImVec2(std::min(display.x - 20, 360.0f), 0), ImGuiCond_Always);
    if (!ImGui::BeginPopupModal(
            kTitle, nullptr,
            ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
        return;
    }
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(loses ? loses->c_str() : "Nada se perde ao fechar agora.");
    ImGui::PopTextWrapPos();
    app.probe("pergunta ao fechar");
    ImGui::Dummy(ImVec2(0, 6));
    const bool stay = ImGui::Button("Continuar aberto");
    app.probe("Continuar aberto");
    ImGui::SameLine();
    const bool close = ImGui::Button(in_session ? "Fechar e encerrar" : "Fechar");
    app.probe("Fechar mesmo assim");
    // Escape counts as staying. The false ignores key repeat, so a key held down counts once.
    if (stay || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        app.confirm_close = false;
        ImGui::CloseCurrentPopup();
        app.repainter->request();
    } else if (close) {
        app.confirm_close = false;
        ImGui::CloseCurrentPopup();
        logger()->info("fechamento da janela confirmado");
        // Set aside before this call, the question is not drawn again while the window is on its
        // way out.
        app.hooks.close_window();
        app.repainter->request();
    }
    ImGui::EndPopup();
}

}  // namespace

bool close_requested(HostApp& app) {
    const bool in_session = std::holds_alternative<host::status::InSession>(app.status_rx.get());
    // True lets the window close. While the question is open a further click on the × still gives
    // false, even if nothing would be lost any more: only the button closes then.
    if (!app.confirm_close && !what_closing_loses(app, in_session)) return true;
    app.confirm_close = true;
    app.repainter->request();
    return false;
}

void update(HostApp& app) {
    app.flush_commands();
    collect_vault_reply(app);
    // Copied once, so the whole frame works with one status even if the host publishes another
    // meanwhile.
    const host::HostStatus status = app.status_rx.get();
    const bool in_session = std::holds_alternative<host::status::InSession>(status);
    if (app.vault_reply) app.request_repaint_after(100ms);
    if (in_session) app.request_repaint_after(1s);
    {
        // The lines are shared with the transfers, so the lock is held just for the look and
        // released before anything is drawn.
        std::lock_guard lock(app.transfers->mu);
        const bool running = std::any_of(
            app.transfers->lines.begin(), app.transfers->lines.end(),
            [](const auto& l) { return std::holds_alternative<ui_links::outcome::Running>(l.outcome); });
        if (running) app.request_repaint_after(200ms);
    }
    // Compared with the status of the last frame, so this runs once per change. seen_since starts
    // the clock that the status line's timed texts are measured by.
    if (status != app.seen_status) {
        app.seen_status = status;
        app.seen_since = app.hooks.now();
        // A stop records its cause, or its reason when there is no cause. Connecting leaves the
        // text alone, so the failure can still be shown during a new attempt; any other status
        // clears it.
        if (const auto* stopped = std::get_if<host::status::Stopped>(&status))
            app.link_failure = stopped->cause.empty() ? stopped->reason : stopped->cause;
        else if (!std::holds_alternative<host::status::Connecting>(status))
            app.link_failure.reset();
        // What was copied is no longer what shows.
        app.copy_answer.reset();
    }
    if (in_session != app.was_in_session) {
        app.was_in_session = in_session;
        // A saved chat or a failed line belongs to the session it happened in.
        app.chat_feedback.reset();
        app.ending = false;
        // Enter must not press what the last session left focused: "Encerrar" ends this one.
        app.focus.reset();
        if (in_session) {
            app.reveal_session = true;
            // The new session's conversation, whatever the window showed.
            app.chat_shown.reset();
            {
                std::lock_guard lock(app.transfers->mu);
                // Transfers get rising serials, so this mark separates the new session's lines
                // from those of earlier ones.
                app.session_transfers_from = app.transfers->next_serial;
            }
            app.transfer_feedback.reset();
            // "vale a partir da próxima sessão" and the like are spent once a session begins.
            if (app.feedback && app.feedback->ok) app.feedback.reset();
            if (!app.chat_open) app.open_chat();
        } else {
            // The conversation stays open after its session, to be read and saved, until the
            // user closes it; the next session starts its own. The new password at the top.
            app.scroll_to_top = true;
        }
    }
    // The next change is given as time since the status was first seen. Asking for a frame at that
    // moment lets the text change in a window that would otherwise sleep.
    if (const auto next = status_line_changes(status, app.hooks.now() - app.seen_since))
        app.repainter->request_at(app.seen_since + *next);
    const call::CallView view = call::view(*app.call);
    // Only a rise counts as new. If 3 unread entries are read the count drops to 0 and is
    // remembered, so the next entry, making it 1, is noticed again.
    const bool new_entries = view.unread > app.last_unread;
    app.last_unread = view.unread;
    if (in_session && !app.chat_open && (new_entries || view.invitation)) app.open_chat();
    // The technician writes: the window shows the running conversation.
    if (in_session && (new_entries || view.invitation)) app.chat_shown.reset();
    capture_exclusion(app);
    // A relaunch waits on its prompt without holding the window up.
    if (app.relaunch) {
        // poll returns at once. Waiting asks for a look in 200 ms; both other answers drop the
        // relaunch, so each is handled once.
        switch (app.relaunch->poll()) {
            case platform::Relaunch::State::Waiting: app.request_repaint_after(200ms); break;
            case platform::Relaunch::State::Started:
                app.relaunch.reset();
                logger()->info("reaberto como administrador; encerrando esta instância");
                app.hooks.close_window();
                break;
            case platform::Relaunch::State::Refused: {
                app.relaunch.reset();
                const std::string text =
                    core::CoreError::input(std::string(platform::kRelaunchRefused)).message();
                logger()->warn("não foi possível reabrir como administrador: {}", text);
                app.show_admin_feedback(
                    FeedbackLine{false, "não foi possível reabrir como administrador: " + text});
                break;
            }
        }
    }

    // The strip's height is known beforehand: it is drawn last, over nothing.
    const auto scope = recording_scope_text(view.recording);
    // The chat and the panel are laid out before the strip is drawn, so its height has to be
    // computed first; 0 when there is nothing to show.
    const float top = scope ? recording_panel_height(app.fonts, *scope) : 0.0f;
    // A strip that comes (or grows) during a session takes the panel's top: the session box would
    // go below the window's edge at its least size.
    if (top != std::exchange(app.strip_seen, top) && in_session) app.reveal_session = true;
    call_ui::video_textures(app, *app.call);
    if (app.chat_open) {
        bool closed = false;
        // Draws the chat and reports through closed whether the person closed it in this frame.
        call_ui::chat_viewport(app, view, new_entries, closed);
        if (closed) {
            app.chat_open = false;
            // Closed with an invitation pending: declined, or it would open the chat again.
            if (view.invitation) call_ui::decline_by_closing(*app.call);
        }
    }

    begin_central_panel("##painel", top, true);
    host_panel(app, status);
    ImGui::End();
    if (scope) recording_panel(app.fonts, *scope);
    close_question(app, in_session);
}

}  // namespace telvano::app::host_ui
