// The host window's one panel: who this computer is, what the host does, the control
// permission, the administrator offer, unattended access, transfers and the session box.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "telvano/core/crypto/id.hpp"
#include "telvano/core/log.hpp"
#include "ui/host_app.hpp"
#include "ui/text_fit.hpp"

namespace telvano::app::host_ui {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host_ui");
    return l;
}

ImU32 colour(int r, int g, int b) {
    return IM_COL32(r, g, b, 255);
}
ImVec4 colour4(int r, int g, int b) {
    return ImGui::ColorConvertU32ToFloat4(colour(r, g, b));
}
ImVec4 colour4(const std::array<int, 3>& c) {
    return colour4(c[0], c[1], c[2]);
}

constexpr std::array<int, 3> kTitleBlue{26, 86, 156}, kGrey{120, 130, 140}, kGreen{34, 170, 90},
    kBlue{41, 121, 205}, kRed{210, 70, 70}, kOrange{214, 150, 40};

void space(float points) {
    ImGui::Dummy(ImVec2(0, points));
}

void text_in(ImFont* font, const std::array<int, 3>* rgb, const std::string& text) {
    if (font) ImGui::PushFont(font);
    if (rgb) ImGui::PushStyleColor(ImGuiCol_Text, colour4(*rgb));
    ImGui::TextUnformatted(text.c_str());
    if (rgb) ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
}

void hint(const HostApp& app, const std::string& text) {
    ImGui::PushTextWrapPos(0.0f);
    text_in(app.fonts.hint, &kGrey, text);
    ImGui::PopTextWrapPos();
}

void section_title(const HostApp& app, const std::string& text) {
    text_in(app.fonts.strong, &kTitleBlue, text);
}

void separator() {
    space(6);
    ImGui::Separator();
    space(6);
}

bool button(HostApp& app, const std::string& label, const std::string& probe_name) {
    const bool clicked = ImGui::Button(label.c_str());
    app.probe(probe_name);
    return app.focus.control(probe_name) || clicked;
}

// A 14 x 14 cell holding a filled circle of radius 5.
void dot(const std::array<int, 3>& rgb) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float line = ImGui::GetTextLineHeight();
    ImGui::Dummy(ImVec2(14, std::max(14.0f, line)));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 7, at.y + std::max(14.0f, line) / 2), 5,
                                                colour(rgb[0], rgb[1], rgb[2]));
}

void status_row(const std::array<int, 3>& rgb, const std::string& text) {
    dot(rgb);
    ImGui::SameLine(0, 6);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
}

// A card: a filled, bordered box as wide as the panel around whatever is drawn between begin
// and end, with a 6-point margin. The box goes on a channel below the contents.
class Card {
public:
    Card(ImU32 fill, ImU32 border) : fill_(fill), border_(border) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        splitter_.Split(dl, 2);
        splitter_.SetCurrentChannel(dl, 1);
        start_ = ImGui::GetCursorScreenPos();
        width_ = ImGui::GetContentRegionAvail().x;
        ImGui::SetCursorScreenPos(ImVec2(start_.x + kMargin, start_.y + kMargin));
        ImGui::BeginGroup();
        ImGui::PushItemWidth(width_ - 2 * kMargin);
    }
    ~Card() {
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        const ImVec2 inner_max = ImGui::GetItemRectMax();
        const ImVec2 max(start_.x + width_, inner_max.y + kMargin);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        splitter_.SetCurrentChannel(dl, 0);
        const float rounding = ImGui::GetStyle().FrameRounding;
        dl->AddRectFilled(start_, max, fill_, rounding);
        dl->AddRect(start_, max, border_, rounding, 0, 1.0f);
        splitter_.Merge(dl);
        ImGui::SetCursorScreenPos(start_);
        ImGui::Dummy(ImVec2(width_, max.y - start_.y));
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    float inner_right() const { return start_.x + width_ - kMargin; }

private:
    static constexpr float kMargin = 6.0f;
    ImU32 fill_, border_;
    ImDrawListSplitter splitter_;
    ImVec2 start_;
    float width_ = 0;
};

void brand_icon(const HostApp& app) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImFontAtlasCustomRect* rect =
        app.fonts.icon_rect >= 0 ? atlas->GetCustomRectByIndex(app.fonts.icon_rect) : nullptr;
    if (rect == nullptr || !rect->IsPacked()) {
        ImGui::Dummy(ImVec2(40, 40));
        return;
    }
    ImVec2 uv0, uv1;
    atlas->CalcCustomRectUV(rect, &uv0, &uv1);
    ImGui::Image(atlas->TexID, ImVec2(40, 40), uv0, uv1);
}

void copy_text(HostApp& app, const std::string& text, const char* done) {
    ImGui::SetClipboardText(text.c_str());
    app.copy_answer = done;
}

// The panel scrolls as little as brings the last item in, in the next frame, which is asked for
// as what called for it may have come in the last one.
void reveal_last_item(HostApp& app) {
    ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    app.repainter->request();
}

// An answer line: green when ok, red otherwise, wrapped; scrolled into view once when new.
void answer_line(HostApp& app, const FeedbackLine& line) {
    ImGui::PushTextWrapPos(0.0f);
    text_in(nullptr, line.ok ? &kGreen : &kRed, line.text);
    ImGui::PopTextWrapPos();
    if (std::exchange(app.reveal_feedback, false)) reveal_last_item(app);
}

// The hint under the ID and the password, or in its place the answer of a copy: the line keeps
// its height either way, so that nothing below moves under the pointer.
void hint_or_copy_answer(HostApp& app) {
    static constexpr const char* kHint = "Passe o ID e a senha para quem vai te atender.";
    const float width = ImGui::GetContentRegionAvail().x;
    if (app.fonts.hint) ImGui::PushFont(app.fonts.hint);
    const float hint_height = ImGui::CalcTextSize(kHint, nullptr, false, width).y;
    if (app.fonts.hint) ImGui::PopFont();
    const float height = std::max(hint_height, ImGui::GetTextLineHeight());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (app.copy_answer) {
        text_in(nullptr, &kGreen, *app.copy_answer);
    } else {
        hint(app, kHint);
    }
    app.probe("resposta da cópia");
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, height));
}

// A line of the transfer list in the status row's form. A name too long for the line is
// shortened in its middle so that the outcome after it shows; what still does not fit (a long
// failure) wraps below. The whole text shows in a tooltip whenever the line is not all of it.
void transfer_row(HostApp& app, const std::array<int, 3>& rgb, std::string_view before,
                  const std::string& name, std::string_view after) {
    const auto width = [](std::string_view t) {
        return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
    };
    const std::string whole = fmt::format("{}{}{}", before, name, after);
    dot(rgb);
    ImGui::SameLine(0, 6);
    const float room = ImGui::GetContentRegionAvail().x;
    std::string shown = whole;
    if (width(whole) > room) {
        // The name keeps at least half the line, so that it stays recognisable.
        const float for_name = std::max(room - width(before) - width(after), room / 2);
        shown = fmt::format("{}{}{}", before, ui::shorten_middle(name, for_name, width), after);
    }
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    app.probe("arquivo " + name);
    if (shown != whole && ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetIO().DisplaySize.x * 0.8f);
        ImGui::TextUnformatted(whole.data(), whole.data() + whole.size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

// The name the file has on this computer: as saved, which may differ from the announced one.
std::string shown_name(const ui_links::TransferStatus& line) {
    if (line.path.empty()) return line.name;
    const std::string leaf = std::filesystem::path(line.path).filename().string();
    return leaf.empty() ? line.name : leaf;
}

// "Abrir pasta" beside a line whose file is on this computer: the folder it is in.
void folder_button(HostApp& app, const ui_links::TransferStatus& line, const std::string& name) {
    const std::filesystem::path file(line.path);
    if (!file.is_absolute() || !file.has_parent_path()) return;
    const char* label = "Abrir pasta";
    const float w = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
    const float left = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (left + w <= right) ImGui::SameLine();
    ImGui::PushFont(app.fonts.hint ? app.fonts.hint : ImGui::GetFont());
    const bool clicked =
        button(app, fmt::format("{}##{}", label, line.serial), fmt::format("pasta {}", name));
    ImGui::PopFont();
    if (!clicked) return;
    if (auto opened = app.hooks.open_folder(file.parent_path()); !opened) {
        const std::string text = opened.error().message();
        logger()->warn("não foi possível abrir a pasta {}: {}", file.parent_path().string(), text);
        app.transfer_feedback = FeedbackLine{false, "não foi possível abrir a pasta: " + text};
    } else {
        app.transfer_feedback.reset();
    }
}

void transfer_line(HostApp& app, const ui_links::TransferStatus& line) {
    const std::string name = shown_name(line);
    const bool received = line.direction == ui_links::TransferDirection::Receiving;
    // Which way a finished file went: sent here by the technician, or taken from this computer.
    const std::string_view way = received ? "do suporte: " : "para o suporte: ";
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ui_links::outcome::Running>) {
                transfer_row(app, kBlue, received ? "recebendo " : "enviando ", name, "");
                if (line.size != 0) {
                    const float part =
                        std::min(static_cast<float>(line.transferred) / static_cast<float>(line.size), 1.0f);
                    ImGui::ProgressBar(part, ImVec2(-1, 6), "");
                    app.probe("progresso " + name);
                }
            } else if constexpr (std::is_same_v<T, ui_links::outcome::Done>) {
                transfer_row(app, kGreen, way, name, " — concluído");
                folder_button(app, line, name);
            } else if constexpr (std::is_same_v<T, ui_links::outcome::Failed>) {
                transfer_row(app, kRed, way, name, fmt::format(" — falhou: {}", o.text));
            } else {
                transfer_row(app, kOrange, way, name, " — cancelado");
            }
        },
        line.outcome);
}

void transfers(HostApp& app) {
    std::vector<ui_links::TransferStatus> lines;
    {
        std::lock_guard lock(app.transfers->mu);
        const auto& all = app.transfers->lines;
        const std::size_t n = std::min<std::size_t>(all.size(), 6);
        lines.assign(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
    }
    if (lines.empty()) return;
    std::reverse(lines.begin(), lines.end());
    space(10);
    section_title(app, "Arquivos");
    // A new line shows where the person looks: it is scrolled into view.
    const bool reveal = app.newest_transfer != lines.front().serial;
    app.newest_transfer = lines.front().serial;
    bool earlier_shown = false;
    for (const auto& line : lines) {
        // The lines of earlier sessions under a heading of their own, below this session's.
        if (line.serial < app.session_transfers_from && !earlier_shown) {
            earlier_shown = true;
            space(4);
            hint(app, "de atendimentos anteriores");
            app.probe("atendimentos anteriores");
        }
        transfer_line(app, line);
        if (reveal && &line == &lines.front()) reveal_last_item(app);
    }
    if (app.transfer_feedback) {
        space(2);
        ImGui::PushTextWrapPos(0.0f);
        text_in(nullptr, &kRed, app.transfer_feedback->text);
        ImGui::PopTextWrapPos();
    }
}

void session_card(HostApp& app, const host::status::InSession& session) {
    space(10);
    Card card(colour(232, 241, 252), colour(41, 121, 205));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    dot(kBlue);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    text_in(app.fonts.strong, &kTitleBlue, "Atendimento em andamento");
    const auto now = app.hooks.now();
    const auto minutes = now > session.since
                             ? std::chrono::duration_cast<std::chrono::minutes>(now - session.since).count()
                             : 0;
    const char* path = session.direct ? "conexão direta" : "via servidor";
    // "há 0 min" reads as no time at all.
    text_in(app.fonts.hint, &kGrey,
            minutes == 0 ? fmt::format("{} · há menos de 1 min", path)
                         : fmt::format("{} · há {} min", path, minutes));
    ImGui::EndGroup();
    app.probe("atendimento");
    const ImVec2 text_max = ImGui::GetItemRectMax();

    // Right to left from the card's edge: "Encerrar", then "Conversa"; beside the text when they
    // fit there, else on a row of their own below it.
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* end_label = app.ending ? "encerrando…###Encerrar" : "Encerrar###Encerrar";
    const float end_w = ImGui::CalcTextSize(end_label, nullptr, true).x + style.FramePadding.x * 2;
    const float chat_w =
        app.chat_open ? 0
                      : ImGui::CalcTextSize("Conversa").x + style.FramePadding.x * 2 + style.ItemSpacing.x;
    const float right = card.inner_right();
    const bool beside = text_max.x + style.ItemSpacing.x + chat_w + end_w <= right;
    const float y = beside ? start.y + (text_max.y - start.y - ImGui::GetFrameHeight()) / 2
                           : text_max.y + style.ItemSpacing.y;
    if (!app.chat_open) {
        ImGui::SetCursorScreenPos(ImVec2(right - end_w - chat_w, y));
        if (button(app, "Conversa", "Conversa")) {
            app.open_chat();
            // The chat is drawn before the panel, so it shows from the next frame: the click may
            // come in the last one before the window sleeps.
            app.repainter->request();
        }
    }
    ImGui::SetCursorScreenPos(ImVec2(right - end_w, y));
    // Ending takes until the technician has closed (or the wait for it is over): the button says
    // so meanwhile.
    const bool ending = app.ending;
    if (ending) ImGui::BeginDisabled();
    if (button(app, end_label, "Encerrar") && !ending) {
        app.ending = true;
        app.send_command(host::command::EndSession{});
        app.repainter->request();
    }
    if (ending) ImGui::EndDisabled();
}

void admin_section(HostApp& app) {
    separator();
    section_title(app, "Permissões");
    hint(app,
         "para o suporte conseguir usar janelas e programas abertos como administrador, reabra com permissão "
         "de "
         "administrador");
    space(4);
    if (app.relaunch) ImGui::BeginDisabled();
    const bool clicked = button(app, "Reabrir como administrador", "Reabrir como administrador");
    if (app.relaunch) ImGui::EndDisabled();
    if (app.admin_feedback) {
        space(2);
        answer_line(app, *app.admin_feedback);
    }
    if (!clicked) return;
    const std::vector<std::string> args = relaunch_arguments(app.hooks.process_args());
    auto started = app.hooks.relaunch(args);
    if (!started) {
        const std::string text = started.error().message();
        logger()->warn("não foi possível reabrir como administrador: {}", text);
        app.show_admin_feedback(FeedbackLine{false, "não foi possível reabrir como administrador: " + text});
        return;
    }
    app.admin_feedback.reset();
    app.relaunch.emplace(std::move(*started));
    app.repainter->request();
}

// The wait that counts down in the status, from when the status came: before the next
// connection, or before the next technician after a wrong password.
std::optional<Clock::duration> wait_of(const host::HostStatus& status) {
    if (const auto* stopped = std::get_if<host::status::Stopped>(&status);
        stopped && stopped->retry_in > std::chrono::nanoseconds::zero())
        return stopped->retry_in;
    if (const auto* ready = std::get_if<host::status::Ready>(&status);
        ready && ready->wait > std::chrono::nanoseconds::zero())
        return ready->wait;
    return std::nullopt;
}

std::optional<Clock::duration> wait_left(const host::HostStatus& status, Clock::duration elapsed) {
    const auto wait = wait_of(status);
    if (!wait) return std::nullopt;
    return std::max<Clock::duration>(*wait - elapsed, Clock::duration::zero());
}

// Whole seconds, rounded up: "1s" until the wait is over.
std::int64_t seconds_up(Clock::duration d) {
    return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// The host stopped for good because another instance of this device took its ID over.
bool taken_over(const host::HostStatus& status) {
    const auto* stopped = std::get_if<host::status::Stopped>(&status);
    return stopped && stopped->retry_in == std::chrono::nanoseconds::zero() &&
           stopped->reason.find("outra instância deste dispositivo assumiu o ID") != std::string::npos;
}

}  // namespace

StatusLine status_line(const host::HostStatus& status, Clock::duration elapsed) {
    const auto left = wait_left(status, elapsed);
    return std::visit(
        [&left](const auto& s) -> StatusLine {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, host::status::Connecting>) {
                return {"conectando ao servidor...", kGrey};
            } else if constexpr (std::is_same_v<T, host::status::Ready>) {
                if (left && s.new_password) {
                    if (*left == Clock::duration::zero())
                        return {"senha errada — a nova senha está chegando", kOrange};
                    return {fmt::format("senha errada — uma nova senha vem em {}s", seconds_up(*left)),
                            kOrange};
                }
                if (left)
                    return {fmt::format("senha errada — o próximo acesso é aceito em {}s", seconds_up(*left)),
                            kOrange};
                if (s.after_wrong_password)
                    return {"pronto — a senha mudou após uma tentativa errada; passe a nova", kOrange};
                if (s.no_screen) return {"pronto — " + *s.no_screen, kOrange};
                return {"pronto — aguardando o suporte se conectar", kGreen};
            } else if constexpr (std::is_same_v<T, host::status::InSession>) {
                return {"atendimento em andamento", kBlue};
            } else {
                if (left)
                    return {
                        fmt::format("sem ligação com o servidor · nova tentativa em {}s", seconds_up(*left)),
                        kRed};
                return {"parado: " + s.reason, kRed};
            }
        },
        status);
}

std::optional<std::string> link_failure_line(const host::HostStatus& status,
                                             const std::optional<std::string>& last_failure) {
    if (!last_failure || last_failure->empty()) return std::nullopt;
    if (std::holds_alternative<host::status::Ready>(status) ||
        std::holds_alternative<host::status::InSession>(status))
        return std::nullopt;
    // "parado: {reason}" already names a failure that has nothing under its step.
    if (const auto* stopped = std::get_if<host::status::Stopped>(&status);
        stopped && stopped->retry_in == std::chrono::nanoseconds::zero() && stopped->reason == *last_failure)
        return std::nullopt;
    return "última falha: " + *last_failure;
}

std::optional<Clock::duration> status_line_changes(const host::HostStatus& status, Clock::duration elapsed) {
    const auto left = wait_left(status, elapsed);
    if (!left || *left <= Clock::duration::zero()) return std::nullopt;
    // The next whole second down.
    return *wait_of(status) -
           std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds_up(*left) - 1));
}

std::vector<std::string> relaunch_arguments(std::span<const std::string> args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The fixed password must not show in the new process's command line.
        if (args[i] == "--password") {
            ++i;
            continue;
        }
        if (args[i].rfind("--password=", 0) == 0) continue;
        out.push_back(args[i]);
    }
    return out;
}

namespace {

void panel_contents(HostApp& app, const host::HostStatus& status) {
    if (std::exchange(app.scroll_to_top, false)) {
        ImGui::SetScrollY(0);
        app.repainter->request();
    }
    space(6);
    brand_icon(app);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    text_in(app.fonts.title, &kTitleBlue, "Velmora");
    hint(app, "Este computador vai receber suporte");
    ImGui::EndGroup();

    space(12);
    {
        Card card(colour(255, 255, 255), colour(226, 232, 240));
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 6));
        // The copy buttons in a column of their own, so that they line up.
        if (ImGui::BeginTable("##grade", 3, ImGuiTableFlags_SizingFixedFit)) {
            // Each cell centred on its row: the value, or the button where that is taller.
            const float row =
                std::max(app.fonts.value ? app.fonts.value->FontSize * ImGui::GetIO().FontGlobalScale
                                         : ImGui::GetTextLineHeight(),
                         ImGui::GetFrameHeight());
            const auto centre = [row](float height) {
                ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (row - height) / 2));
            };
            const auto value_cell = [&app, &centre](ImFont* font, const std::array<int, 3>* rgb,
                                                    const std::string& text, const char* probe = nullptr) {
                ImGui::TableNextColumn();
                if (font) ImGui::PushFont(font);
                centre(ImGui::GetTextLineHeight());
                if (font) ImGui::PopFont();
                text_in(font, rgb, text);
                if (probe) app.probe(probe);
            };
            const auto copy_cell = [&app, &centre](const char* label, const char* probe) {
                ImGui::TableNextColumn();
                centre(ImGui::GetFrameHeight());
                return button(app, label, probe);
            };
            ImGui::TableNextRow();
            value_cell(nullptr, &kGrey, "Seu ID");
            const std::string id = core::id::fmt_device_id(app.device_id);
            if (taken_over(status)) {
                // No technician reaches this ID here any more: it is not offered as if it did.
                value_cell(app.fonts.value_light, &kGrey, id, "valor id");
                ImGui::TableNextColumn();
            } else {
                value_cell(app.fonts.value, &kTitleBlue, id, "valor id");
                if (copy_cell("Copiar##id", "Copiar id")) copy_text(app, id, "ID copiado");
            }

            ImGui::TableNextRow();
            value_cell(nullptr, &kGrey, "Senha");
            const auto* ready = std::get_if<host::status::Ready>(&status);
            if (ready && ready->new_password && !ready->password) {
                // The spent password is gone; the new one comes when the wait is over.
                const auto left = wait_left(status, app.hooks.now() - app.seen_since);
                value_cell(app.fonts.medium, &kGrey,
                           left && *left > Clock::duration::zero()
                               ? fmt::format("nova senha em {}s", seconds_up(*left))
                               : std::string("nova senha a caminho…"),
                           "valor senha");
            } else if (ready && ready->password) {
                value_cell(app.fonts.value, nullptr, *ready->password, "valor senha");
                if (copy_cell("Copiar##senha", "Copiar senha"))
                    copy_text(app, *ready->password, "senha copiada");
            } else if (app.unattended_on) {
                value_cell(app.fonts.medium, &kGrey, "fixa (guardada no cofre)");
            } else {
                value_cell(app.fonts.value_light, &kGrey, "—");
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    }
    space(4);
    hint_or_copy_answer(app);

    space(12);
    const StatusLine line = status_line(status, app.hooks.now() - app.seen_since);
    status_row(line.rgb, line.text);
    if (const auto failure = link_failure_line(status, app.link_failure)) {
        // One row: its start names the step, its end the cause; the whole text on hover.
        if (app.fonts.hint) ImGui::PushFont(app.fonts.hint);
        const std::string fitted = ui::shorten_middle(
            *failure, ImGui::GetContentRegionAvail().x,
            [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; });
        if (app.fonts.hint) ImGui::PopFont();
        text_in(app.fonts.hint, &kGrey, fitted);
        app.probe("última falha");
        if (fitted != *failure && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", failure->c_str());
    }
    if (taken_over(status)) {
        space(2);
        hint(app,
             "Outro Velmora com este mesmo ID entrou no servidor, e este parou de receber atendimentos. "
             "Retome o ID para voltar a usá-lo aqui; o outro deixa então de recebê-los.");
        app.probe("ID assumido");
        bool take_back = ImGui::Button("Retomar o ID");
        app.probe("Retomar o ID");
        take_back = app.focus.control("Retomar o ID") || take_back;
        if (take_back) app.send_command(host::command::TakeIdBack{});
    }

    space(6);
    bool allow = app.allow_control;
    bool toggled = ImGui::Checkbox("Permitir que o suporte controle o mouse e o teclado", &allow);
    app.probe("controle");
    if (app.focus.control("controle")) {
        allow = !allow;
        toggled = true;
    }
    if (toggled) {
        app.allow_control = allow;
        app.send_command(host::command::SetControl{allow});
        app.config.allow_control = allow;
        if (auto saved = app.hooks.save_config(app.config); !saved)
            logger()->warn("não foi possível salvar a configuração: {}", saved.error().text());
    }

    // The session box and the files near the top, where they show at the window's size.
    if (const auto* session = std::get_if<host::status::InSession>(&status)) {
        session_card(app, *session);
        app.probe("sessão");
        if (std::exchange(app.reveal_session, false)) reveal_last_item(app);
    }
    transfers(app);
    conversations_entry(app);

    if (!app.is_admin) admin_section(app);

    separator();
    section_title(app, "Acesso sem supervisão");
    hint(app, app.unattended_on
                  ? "ativado: o suporte entra com uma senha fixa, sem precisar de você na frente"
                  : "desativado: cada atendimento usa a senha que aparece acima");
    space(4);
    unattended_section(!app.vault_reply, app);

    // The answer's line is kept when there is none, so that it shows below the button where the
    // panel already reaches.
    space(2);
    if (app.feedback) {
        answer_line(app, *app.feedback);
    } else {
        ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
    }
}

}  // namespace

void host_panel(HostApp& app, const host::HostStatus& status) {
    // Tab is ours: it goes through every control, not only the text fields.
    app.focus.begin_frame(ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows));
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    panel_contents(app, status);
    ImGui::PopItemFlag();
}

}  // namespace telvano::app::host_ui
