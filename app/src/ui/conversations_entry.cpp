// The host panel's entry for the conversations the program keeps, outside the session box: a
// conversation whose window was closed, whose session ended or that a later session replaced can
// still be opened and saved; the running one shows when a message came that nobody saw.

#include <fmt/format.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "telvano/platform/console.hpp"
#include "ui/call_window.hpp"
#include "ui/chat_save.hpp"
#include "ui/host_app.hpp"

namespace telvano::app::host_ui {
namespace {

const ImVec4 kTitleBlue(26 / 255.0f, 86 / 255.0f, 156 / 255.0f, 1),
    kGrey(120 / 255.0f, 130 / 255.0f, 140 / 255.0f, 1), kBlue(41 / 255.0f, 121 / 255.0f, 205 / 255.0f, 1),
    kGreen(34 / 255.0f, 170 / 255.0f, 90 / 255.0f, 1), kRed(210 / 255.0f, 70 / 255.0f, 70 / 255.0f, 1);

// Plain copies, so that the rows can be drawn without holding the state's lock.
struct Kept {
    std::uint64_t serial = 0;
    std::uint64_t began = 0;
    bool unsaved = false;
    bool current = false;
};

// Copies what the rows need under the lock, which ends on return: the current conversation first,
// then the earlier ones in their stored order. Conversations without entries are left out, so an
// empty result means there is nothing to show.
std::vector<Kept> kept_conversations(call::CallState& state) {
    std::vector<Kept> out;
    auto lock = call::lock_state(state);
    const auto add = [&out](const call::ChatLog& c, bool current) {
        if (!c.entries.empty()) out.push_back({c.serial, c.began, c.unsaved(), current});
    };
    add(state.chat, true);
    for (const call::ChatLog& c : state.earlier) add(c, false);
    return out;
}

// The start time is left out, brackets included, when it formats to an empty string. An unsaved
// current conversation in a session then reads "Conversa deste atendimento · não salva".
std::string conversation_label(const Kept& c, bool in_session) {
    const char* which = !c.current   ? "Conversa de um atendimento anterior"
                        : in_session ? "Conversa deste atendimento"
                                     : "Conversa do último atendimento";
    std::string text = which;
    if (const std::string clock = platform::console::format_local_clock(c.began); !clock.empty())
        text += fmt::format(" ({})", clock);
    if (c.unsaved) text += " · não salva";
    return text;
}

bool entry_button(HostApp& app, const std::string& label, const std::string& probe_name) {
    const bool clicked = ImGui::Button(label.c_str());
    app.probe(probe_name);
    // control() stands first so that it runs for this name in every frame; after "clicked ||" it
    // would be skipped in the frame of a click.
    return app.focus.control(probe_name) || clicked;
}

}  // namespace

void conversations_entry(HostApp& app) {
    const std::vector<Kept> kept = kept_conversations(*app.call);
    if (kept.empty()) {
        // With no conversation left, the outcome of an old save is dropped, so it does not
        // reappear under the next one.
        app.conversation_feedback.reset();
        return;
    }
    ImGui::Dummy(ImVec2(0, 10));
    // The strong font may be null; the same test guards push and pop, which keeps ImGui's font
    // stack balanced.
    if (app.fonts.strong) ImGui::PushFont(app.fonts.strong);
    ImGui::TextColored(kTitleBlue, "Conversas");
    if (app.fonts.strong) ImGui::PopFont();
    for (const Kept& c : kept) {
        // Every row has the same two button labels, so the serial goes into their ImGui ids to
        // tell them apart.
        ImGui::PushID(static_cast<int>(c.serial));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(kGrey, "%s", conversation_label(c, app.was_in_session).c_str());
        ImGui::PopTextWrapPos();
        const std::string name = fmt::format("conversa {}", c.serial);
        app.probe(name);
        // A message the person has not seen, with its window minimised or behind others.
        if (c.current && app.chat_unseen) {
            if (app.fonts.strong) ImGui::PushFont(app.fonts.strong);
            ImGui::TextColored(kBlue, "● nova mensagem do suporte");
            if (app.fonts.strong) ImGui::PopFont();
            app.probe(name + ": nova mensagem");
        }
        if (entry_button(app, "Abrir", name + ": Abrir"))
            app.show_conversation(c.current ? std::nullopt : std::optional(c.serial));
        ImGui::SameLine();
        if (entry_button(app, "Salvar", name + ": Salvar")) {
            FeedbackLine line;
            // The serial is passed for the current conversation too: the lock was released after
            // the list was copied, and without a serial the save would take whichever conversation
            // is current by now.
            call_ui::save_chat(line, *app.call, call_ui::kPeer, c.serial);
            app.conversation_feedback = std::move(line);
            app.repainter->request();
        }
        ImGui::PopID();
    }
    // Drawn after the loop, so the outcome shows in the same frame as the click. There is one line
    // for all rows, and the next save replaces it.
    if (app.conversation_feedback) {
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(app.conversation_feedback->ok ? kGreen : kRed, "%s",
                           app.conversation_feedback->text.c_str());
        ImGui::PopTextWrapPos();
        app.probe("resposta da conversa");
    }
}

}  // namespace telvano::app::host_ui
