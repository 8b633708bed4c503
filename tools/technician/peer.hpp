#pragma once
// The scripted technician: the server link (with the server's proof of identity), the request
// to reach a device, the transport choice, the technician's side of the handshake and a script
// of session steps, with switches for the faults a host must survive.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_steps.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::technician {

enum class Fault {
    None,
    WrongPassword,    // proves another password
    WrongVersion,     // a Hello with version 2
    ProofFirst,       // a Proof where the Hello is due
    TamperedRecord,   // a record with one bit flipped, right after the handshake
    ReplayedCounter,  // the same record twice, right after the handshake
    AbruptClose,      // the link closed at the end of the script, without Bye
    Vanish,           // the process ends at the end of the script, closing nothing itself
    NoQuic,           // chooses the direct path and never connects
    WrongAlpn,        // connects with another application protocol
    StrayPunches,     // punch packets toward the host all through a direct session
};

std::optional<Fault> parse_fault(std::string_view text);

namespace step {
// Waits until this many more frames have arrived (each is acknowledged as it ends).
struct Frames {
    std::uint32_t count = 1;
};
// Goes on receiving for a while.
struct Wait {
    std::chrono::milliseconds duration{0};
    // hold: the script goes on at once, and the reading of the host's messages stops for the
    // duration instead, so that the host's sending backs up.
    bool hold = false;
};
struct Send {
    core::SessionMessage message;
};
// Writes the screen as it stands to the PNG path.
struct Save {};
// Waits until the host's chat or media-state message printed as `line` has arrived (at any
// time since the session began).
struct Heard {
    std::string line;
};
// Waits, receiving as usual, until a file exists at `path`: a test's signal that the host's
// side is ready for what follows.
struct UntilFile {
    std::string path;
};
// Sends Bye and waits for the host to let go.
struct Bye {};
// A listing, a transfer, a file operation and the like.
struct File {
    files::FileStep step;
};
}  // namespace step

using Step = std::variant<step::Frames, step::Wait, step::Send, step::Save, step::Bye, step::File,
                          step::Heard, step::UntilFile>;

// "frames:3,ping,caps:7,move:10:20,click,click:right,key:enter,key:ctrl+s,text:a\,b,full,wait:500,save,bye";
// the error text when a step does not parse.
std::variant<std::vector<Step>, std::string> parse_script(std::string_view text);

struct Options {
    std::string server;  // "host:port"
    std::optional<std::array<std::uint8_t, 32>> server_key;
    core::DeviceId target;
    std::string password;
    // Asks for the direct path: with a ticket, exchanges candidates, punches and, once the host
    // answers, chooses direct; the relay otherwise.
    bool direct = false;
    std::chrono::milliseconds candidate_wait{6'000};
    std::chrono::milliseconds punch_wait{3'000};
    std::vector<Step> script;
    std::optional<std::filesystem::path> png;
    // The host's call audio as a 16 kHz WAV file, its last camera picture as a PNG.
    std::optional<std::filesystem::path> audio_out;
    std::optional<std::filesystem::path> camera_png;
    Fault fault = Fault::None;
    // How long to wait for the host to end an attempt or a session after the script.
    std::chrono::milliseconds end_wait{10'000};
    // How long to keep asking for a device that the server says is busy (a host waiting after an
    // attempt); none at 0.
    std::chrono::milliseconds busy_wait{0};
};

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRejected = 3;

// A text step's text: "\," is a comma and "\\" a backslash; any other backslash is itself.
std::string text_of(std::string_view s);

// Runs the whole attempt, printing what happens on standard output; returns the exit status.
asio::awaitable<int> run(Options options);

}  // namespace telvano::technician
