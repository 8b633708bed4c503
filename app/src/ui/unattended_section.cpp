// The unattended-access section of the host panel and its vault workers. Hashing and the vault
// are slow, so each action runs on a short-lived thread that answers exactly once.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <exception>

#include "telvano/core/crypto/identity.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/text/unicode.hpp"
#include "ui/host_app.hpp"

namespace telvano::app::host_ui {
namespace {

// The "##" prefix keeps the label off the screen while still giving the field its id.
// wipe_field_state finds a field by the same string, so both uses must share these constants.
constexpr const char* kPasswordField = "##senha-fixa";
constexpr const char* kConfirmField = "##confirmar";

// The toolkit keeps its own copy of the text being edited (and of the text before the edit);
// wipe it once the field is no longer being edited.
void wipe_field_state(const char* label) {
    ImGuiContext& g = *GImGui;
    ImGuiInputTextState& state = g.InputTextState;
    // The id is hashed with the current window's id stack, so this must run in the same window and
    // id scope as the field's InputText.
    const ImGuiID id = ImGui::GetID(label);
    // The toolkit has a single text state for whichever field was edited last: leave it alone if
    // it belongs to another field, or if this one is still active and needs it.
    if (state.ID != id || g.ActiveId == id) return;
    if (!state.TextW.empty()) core::secure_wipe(state.TextW.Data, state.TextW.size_in_bytes());
    if (!state.TextA.empty()) core::secure_wipe(state.TextA.Data, state.TextA.size_in_bytes());
    if (!state.InitialTextA.empty())
        core::secure_wipe(state.InitialTextA.Data, state.InitialTextA.size_in_bytes());
    state.CurLenA = state.CurLenW = 0;
    // With no owner, the emptied state is no longer taken for this field's, and later calls return
    // early.
    state.ID = 0;
}

bool password_field(HostApp& app, const char* label, std::array<char, 256>& buffer,
                    const std::string& probe) {
    ImGui::SetNextItemWidth(200);
    // Without undo, earlier versions of the password do not pile up in the toolkit's undo buffer.
    // The array holds at most 255 bytes and the terminator.
    const bool changed = ImGui::InputText(label, buffer.data(), buffer.size(),
                                          ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo);
    app.probe(probe);
    app.focus.control(probe, true);
    return changed;
}

// The click may come in the runner's last frame before it sleeps, after this frame's look for a
// reply: the action itself keeps the frames coming until the worker answers.
void await_vault(HostApp& app) {
    app.request_repaint_after(std::chrono::milliseconds(100));
}

std::string error_text(const std::exception& e) {
    return fmt::format("erro inesperado no cofre: {}", e.what());
}

// Checks the two inputs, moves the password into a worker's input, and clears the fields before
// the thread starts. The reply comes back through app.vault_reply.
void start_store(HostApp& app) {
    const std::size_t length = std::strlen(app.password_input.data());
    // Comparing lengths first keeps memcmp within both texts and rejects an entry that is only a
    // prefix of the other.
    if (length != std::strlen(app.confirm_input.data()) ||
        std::memcmp(app.password_input.data(), app.confirm_input.data(), length) != 0) {
        app.show_feedback(FeedbackLine{false, "as senhas não conferem"});
        return;
    }
    const std::string_view typed(app.password_input.data(), length);
    // The minimum is in characters, not bytes: an "é" takes two bytes in UTF-8, so the byte length
    // would let shorter passwords through.
    if (core::unicode::char_count(typed) < core::identity::kMinUnattendedChars) {
        app.show_feedback(FeedbackLine{
            false, fmt::format("use pelo menos {} caracteres", core::identity::kMinUnattendedChars)});
        return;
    }
    auto [sender, receiver] = make_vault_channel();
    // Shared between the thread's closure and this function, which still needs the password copy
    // if the thread does not start.
    auto input = std::make_shared<StoreInput>(
        StoreInput{std::move(sender), std::string(typed), app.vault, app.device_id});
    // The fields are cleared whether or not the thread starts, so after a failed start the
    // password must be typed again.
    core::secure_wipe(app.password_input.data(), app.password_input.size());
    core::secure_wipe(app.confirm_input.data(), app.confirm_input.size());
    wipe_field_state(kPasswordField);
    wipe_field_state(kConfirmField);
    if (auto failed = app.hooks.start_thread([input] { vault_store_worker(std::move(*input)); })) {
        // The worker that would have wiped this copy never ran. After a successful start the input
        // belongs to the worker and must not be touched here.
        core::wipe_string(input->password);
        app.show_feedback(FeedbackLine{false, "não foi possível iniciar a tarefa do cofre: " + *failed});
        return;
    }
    // Kept only once the thread is running; a receiver whose worker never started would wait for
    // nothing.
    app.vault_reply.emplace(std::move(receiver));
    app.show_feedback(FeedbackLine{true, "guardando no cofre..."});
    await_vault(app);
}

void start_remove(HostApp& app) {
    auto [sender, receiver] = make_vault_channel();
    auto input = std::make_shared<RemoveInput>(RemoveInput{std::move(sender), app.vault});
    // As in start_store, the worker takes the input's contents by move; here there is no password
    // to wipe if the start fails.
    if (auto failed = app.hooks.start_thread([input] { vault_remove_worker(std::move(*input)); })) {
        app.show_feedback(FeedbackLine{false, "não foi possível iniciar a tarefa do cofre: " + *failed});
        return;
    }
    app.vault_reply.emplace(std::move(receiver));
    await_vault(app);
}

}  // namespace

void unattended_section(bool enabled, HostApp& app) {
    if (!enabled) ImGui::BeginDisabled();
    if (app.unattended_on) {
        bool clicked = ImGui::Button("Desativar");
        app.probe("Desativar");
        // The focus call stands first so that `||` cannot skip it in a frame where the button was
        // clicked.
        clicked = app.focus.control("Desativar") || clicked;
        // `enabled` is checked again because the activation may come from the focus handling
        // rather than from the disabled button.
        if (clicked && enabled) start_remove(app);
    } else {
        // Two label-and-field rows; plain rows keep the fields' ids in the window's scope.
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("senha fixa");
        ImGui::SameLine(100);
        password_field(app, kPasswordField, app.password_input, "senha fixa");
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("confirmar");
        ImGui::SameLine(100);
        password_field(app, kConfirmField, app.confirm_input, "confirmar");
        // Runs in every frame that shows the fields, so a field's copy goes soon after editing
        // ends, not just on a store.
        wipe_field_state(kPasswordField);
        wipe_field_state(kConfirmField);
        ImGui::Dummy(ImVec2(0, 4));
        ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(41, 121, 205, 255));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(56, 136, 220, 255));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(30, 100, 180, 255));
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
        if (app.fonts.strong) ImGui::PushFont(app.fonts.strong);
        bool clicked = ImGui::Button("Ativar", ImVec2(120, 34));
        if (app.fonts.strong) ImGui::PopFont();
        // Must match the four colours pushed above, or the style stack leaks into the rest of the
        // window.
        ImGui::PopStyleColor(4);
        app.probe("Ativar");
        clicked = app.focus.control("Ativar") || clicked;
        if (clicked && enabled) start_store(app);
    }
    if (!enabled) ImGui::EndDisabled();
}

// Success, a returned error and an exception all end at the single send below, so the panel gets
// one answer. Nothing may escape the thread, where an uncaught exception would end the process.
void vault_store_worker(StoreInput input) {
    VaultReply reply = std::unexpected(Error::message("erro inesperado no cofre"));
    try {
        auto stored = core::identity::store_unattended(*input.vault, input.device_id, input.password);
        if (stored) {
            reply = std::optional<core::PasswordKey>(std::move(*stored));
        } else {
            reply = std::unexpected(Error(std::move(stored.error())));
        }
    } catch (const std::exception& e) {
        reply = std::unexpected(Error::message(error_text(e)));
    } catch (...) {
        reply = std::unexpected(Error::message("erro inesperado no cofre"));
    }
    // The password and the vault reference go before the reply is sent: whoever receives it can
    // count on this worker holding neither.
    core::wipe_string(input.password);
    input.vault.reset();
    input.reply.send(std::move(reply));
}

void vault_remove_worker(RemoveInput input) {
    VaultReply reply = std::unexpected(Error::message("erro inesperado no cofre"));
    try {
        auto removed = input.vault->remove(core::secrets::kUnattended);
        if (removed) {
            // An empty optional is a successful removal; a successful store carries a key instead.
            reply = std::optional<core::PasswordKey>();
        } else {
            reply = std::unexpected(
                Error(std::move(removed.error())).context("removendo o acesso não supervisionado do cofre"));
        }
    } catch (const std::exception& e) {
        reply = std::unexpected(Error::message(error_text(e)));
    } catch (...) {
        reply = std::unexpected(Error::message("erro inesperado no cofre"));
    }
    input.vault.reset();
    input.reply.send(std::move(reply));
}

}  // namespace telvano::app::host_ui
