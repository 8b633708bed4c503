#pragma once
// "Salvar conversa": the session's chat list as a UTF-8 text file in the chats folder beside the
// recordings folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "call/call.hpp"
#include "ui/host_app.hpp"

namespace telvano::app::call_ui {

// The stamp of a file name: the local date and time with every character that is not an ASCII
// letter or digit replaced by one "-" ("14/12/2026 18:48" -> "14-12-2026-18-48").
std::string chat_stamp(std::string_view local_time);

// The file's text without the byte-order mark: one "[date time] who: text" record per entry,
// continuation lines indented by four blanks, CR LF line ends.
std::string chat_text(const call::ChatLog& chat, std::string_view peer);

// The chats folder: the recordings folder with its last component replaced by "Conversas".
std::filesystem::path chats_dir();

// The chats folder as the person knows it: under the home folder it reads "~/Documentos/…",
// with the documents folder named as the user's XDG user dirs name it.
std::string chats_dir_label();

// Writes the conversation numbered `serial` of `state` (the current one when none) into `folder`
// at the local time `now_ms`, marks what it wrote as saved and reports the outcome in
// `feedback`: never replaces a file or follows a link, and a failed write leaves no file.
void save_chat_in(host_ui::FeedbackLine& feedback, call::CallState& state, std::string_view peer,
                  const std::filesystem::path& folder, std::uint64_t now_ms,
                  std::optional<std::uint64_t> serial = std::nullopt);

// The button's action, on the GUI thread: the chats folder and the current time.
void save_chat(host_ui::FeedbackLine& feedback, call::CallState& state, std::string_view peer,
               std::optional<std::uint64_t> serial = std::nullopt);

}  // namespace telvano::app::call_ui
