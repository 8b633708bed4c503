/*
 * Plays the technician's end of a session from a parsed script and prints each outcome as a line
 * on stdout. run connects to the server, checks it, pairs with the device, tries a punched UDP
 * path if asked, and sends the choice of path; the handshake then runs over QUIC or over the
 * relay. After it, Session drives three coroutines: the script queues messages, send_loop seals
 * and sends them, and recv_loop opens records and updates the watches the script waits on. The
 * choice must go out before either transport is used.
 */
#include "peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "call_steps.hpp"
#include "canvas.hpp"
#include "media_out.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/key_exchange.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/p2p/choice.hpp"
#include "telvano/core/p2p/punch.hpp"
#include "telvano/core/p2p/quic.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/runtime/watch.hpp"
#include "telvano/core/socket_addr.hpp"
#include "telvano/core/text/debug_render.hpp"
#include "telvano/core/wire/handshake.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/wire/transport.hpp"
#include "telvano/core/wire/wire.hpp"

namespace telvano::technician {

namespace {

using core::SessionMessage;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Flushes after each line, because stdout to a pipe is buffered in blocks: a test waiting for a
// line would not see it in time, and the Vanish fault leaves through std::_Exit, which need not
// flush anything.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print(f, std::forward<Args>(args)...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Accepts only a whole string of decimal digits. An empty string, a sign, trailing text as in
// "12a" and a value beyond 64 bits all give none, so callers need only check their own ranges.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Returns views into `s`, which must outlive them. There is at least one piece even for an empty
// string, so callers may read the first without a check; "a:" gives "a" and an empty second piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

std::optional<core::Key> parse_key(std::string_view name) {
    static constexpr std::pair<std::string_view, core::Key::Code> kNamed[] = {
        {"enter", core::Key::Code::Enter},         {"tab", core::Key::Code::Tab},
        {"backspace", core::Key::Code::Backspace}, {"delete", core::Key::Code::Delete},
        {"escape", core::Key::Code::Escape},       {"insert", core::Key::Code::Insert},
        {"home", core::Key::Code::Home},           {"end", core::Key::Code::End},
        {"pageup", core::Key::Code::PageUp},       {"pagedown", core::Key::Code::PageDown},
        {"left", core::Key::Code::ArrowLeft},      {"right", core::Key::Code::ArrowRight},
        {"up", core::Key::Code::ArrowUp},          {"down", core::Key::Code::ArrowDown},
        {"space", core::Key::Code::Space},
    };
    for (const auto& [n, code] : kNamed) {
        if (n == name) return core::Key::named(code);
    }
    // Needs at least two characters, so "f" alone falls through to the letter below while "f5"
    // becomes function key 5. The limit of 255 keeps the cast to one byte exact.
    if (name.size() >= 2 && name[0] == 'f') {
        if (auto n = number(name.substr(1)); n && *n <= 255)
            return core::Key::function(static_cast<std::uint8_t>(*n));
    }
    // One byte, not one letter: a character that takes two bytes in UTF-8, such as "ç", is
    // refused.
    if (name.size() == 1) return core::Key::character(std::string(name));
    return std::nullopt;
}

// "ctrl+alt+t", "shift+tab", "enter", "+": the modifiers named before the last '+', then the key.
std::optional<core::input::Key> parse_combination(std::string_view text) {
    core::Modifiers mods;
    for (;;) {
        const std::size_t plus = text.find('+');
        // A '+' at the end is the key itself: "ctrl++".
        if (plus == std::string_view::npos || plus + 1 == text.size()) break;
        // Each round takes one modifier off the front. "ctrl+alt+t" sets ctrl, then alt, and
        // leaves "t" for parse_key; a text like "+a" gives an empty name here and is refused.
        const std::string_view name = text.substr(0, plus);
        if (name == "ctrl")
            mods.ctrl = true;
        else if (name == "alt")
            mods.alt = true;
        else if (name == "shift")
            mods.shift = true;
        else if (name == "win")
            mods.win = true;
        else
            return std::nullopt;
        text.remove_prefix(plus + 1);
    }
    auto key = parse_key(text);
    if (!key) return std::nullopt;
    return core::input::Key{std::move(*key), mods};
}

std::optional<core::MouseButton> parse_button(std::string_view s) {
    if (s == "left") return core::MouseButton::Left;
    if (s == "right") return core::MouseButton::Right;
    if (s == "middle") return core::MouseButton::Middle;
    return std::nullopt;
}

// Wall-clock time, since it is sent to the other end inside pings. Deadlines in this code use
// steady_clock instead, which does not jump when the system time is set.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The capability ping as the host reads it.
constexpr std::uint64_t kCapabilityMarker = 0xFFFF'FFFF'ADA9'B3B4;
// Set together with the feature bits in the ping's second field, which otherwise holds a time:
// caps:5 sends bit 62 plus bits 2 and 0.
constexpr std::uint64_t kCapabilityFlag = std::uint64_t{1} << 62;

}  // namespace

// Removes the backslash only before a comma or another backslash, so "a\,b" becomes "a,b" while
// "a\nb" and a lone backslash at the end stay as they are.
std::string text_of(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == ',' || s[i + 1] == '\\')) ++i;
        out += s[i];
    }
    return out;
}

std::optional<Fault> parse_fault(std::string_view text) {
    static constexpr std::pair<std::string_view, Fault> kFaults[] = {
        {"none", Fault::None},
        {"wrong-password", Fault::WrongPassword},
        {"wrong-version", Fault::WrongVersion},
        {"proof-first", Fault::ProofFirst},
        {"tampered-record", Fault::TamperedRecord},
        {"replayed-counter", Fault::ReplayedCounter},
        {"abrupt-close", Fault::AbruptClose},
        {"vanish", Fault::Vanish},
        {"no-quic", Fault::NoQuic},
        {"wrong-alpn", Fault::WrongAlpn},
        {"stray-punches", Fault::StrayPunches},
    };
    for (const auto& [name, f] : kFaults) {
        if (name == text) return f;
    }
    return std::nullopt;
}

// Offers each item first to the file steps, then to the names below, and last to the call steps.
// The first item that is wrong ends the parse with its error text, and the steps gathered so far
// are dropped. One item can add more than one step, as click does.
std::variant<std::vector<Step>, std::string> parse_script(std::string_view text) {
    std::vector<Step> steps;
    if (text.empty()) return steps;
    std::uint64_t next_seq = 1;
    // File paths may hold "\," and "\:".
    for (std::string_view item : files::split_escaped(text, ',')) {
        // Three outcomes: none means the item is no file step and the search goes on, a string is
        // an error in a file step, and anything else is the parsed step.
        if (auto file = files::parse_file_step(item)) {
            if (auto* err = std::get_if<std::string>(&*file)) return *err;
            steps.push_back(step::File{std::get<files::FileStep>(std::move(*file))});
            continue;
        }
        const std::vector<std::string_view> f = split(item, ':');
        const std::string_view name = f[0];
        // A missing field and one that is no number look the same to the caller, so one test for
        // none covers both.
        const auto arg = [&](std::size_t i) -> std::optional<std::uint64_t> {
            return i < f.size() ? number(f[i]) : std::nullopt;
        };
        const auto bad = [&] { return std::string("passo inválido no roteiro: ") + std::string(item); };
        if (name == "frames") {
            const auto n = f.size() == 1 ? std::optional<std::uint64_t>(1) : arg(1);
            if (!n || *n == 0 || *n > 1'000'000) return bad();
            steps.push_back(step::Frames{static_cast<std::uint32_t>(*n)});
        } else if (name == "until-file") {
            if (f.size() < 2) return bad();
            // Cuts off the eleven characters of "until-file:" instead of using the split fields,
            // so a path that holds colons arrives whole.
            steps.push_back(step::UntilFile{std::string(item.substr(11))});
        } else if (name == "wait" || name == "hold") {
            const auto ms = arg(1);
            if (!ms || f.size() != 2) return bad();
            // hold shares the parsing of wait and differs only in this flag: wait pauses the
            // script, hold pauses the reading of records.
            steps.push_back(step::Wait{std::chrono::milliseconds(*ms), name == "hold"});
        } else if (name == "ping" && f.size() == 1) {
            // Numbers the pings 1, 2, 3 in script order. The time is left at 0 here, because it
            // must be taken when the ping is queued, not when the script is parsed.
            steps.push_back(step::Send{core::msg::Ping{next_seq++, 0}});
        } else if (name == "caps") {
            const auto features = arg(1);
            if (!features || *features > 7 || f.size() != 2) return bad();
            steps.push_back(step::Send{core::msg::Ping{kCapabilityMarker, kCapabilityFlag | *features}});
        } else if (name == "move") {
            const auto x = arg(1), y = arg(2);
            // number allows 64 bits while the event carries 32, so larger values are refused
            // instead of being cut to another position.
            if (!x || !y || f.size() != 3 || *x > UINT32_MAX || *y > UINT32_MAX) return bad();
            steps.push_back(step::Send{core::InputEvent(
                core::input::MouseMove{static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y)})});
        } else if (name == "click") {
            const auto b = parse_button(f.size() > 1 ? f[1] : "left");
            if (!b || f.size() > 2) return bad();
            // A click is two messages, press and release, and both must be queued or the host
            // would be left with a button held down.
            steps.push_back(step::Send{core::InputEvent(core::input::MouseButton{*b, true})});
            steps.push_back(step::Send{core::InputEvent(core::input::MouseButton{*b, false})});
        } else if (name == "key") {
            // Everything after the colon: "key::" is the colon key.
            auto k = f.size() >= 2 ? parse_combination(item.substr(4)) : std::nullopt;
            // A plain "key" ends here as well. The test of the field count above must come before
            // substr(4), which would throw on an item of three characters.
            if (!k) return bad();
            steps.push_back(step::Send{core::InputEvent(std::move(*k))});
        } else if (name == "text" && f.size() >= 2) {
            // Everything after the first colon.
            steps.push_back(step::Send{core::InputEvent(core::input::Text{text_of(item.substr(5))})});
        } else if (name == "full" && f.size() == 1) {
            steps.push_back(step::Send{core::msg::RequestFull{}});
        } else if (name == "save" && f.size() == 1) {
            steps.push_back(step::Save{});
        } else if (name == "bye" && f.size() == 1) {
            steps.push_back(step::Bye{});
        } else if (auto call = call_steps::parse(item, steps)) {
            // The call parser appends to `steps` itself and returns a text only to report: an
            // empty one means the item was taken, and none means it is no call step either.
            if (!call->empty()) return *call;
        } else {
            return bad();
        }
    }
    return steps;
}

namespace {

using Link = std::pair<core::relay::LinkReader, core::relay::LinkWriter>;

// Tries the resolved addresses in order and takes the first that accepts. If none does, the last
// failure is returned, so the error printed belongs to the last address tried.
asio::awaitable<core::Result<Link>> connect_server(const Options& opt) {
    // The last colon separates the port because an IPv6 address holds colons of its own:
    // "[::1]:7000" gives the host "[::1]", then "::1" without its brackets, and the port "7000".
    const std::size_t colon = opt.server.rfind(':');
    if (colon == std::string::npos)
        co_return core::fail(core::CoreError::io(core::IoError::other("sem porta")));
    std::string host = opt.server.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = opt.server.substr(colon + 1);

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, port, asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) co_return core::fail(core::CoreError::io_code(rec));
    // Stands as the error if the resolver succeeds with an empty list and the loop never runs.
    std::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(entry.endpoint(),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            last = ec;
            continue;
        }
        std::error_code ignored;
        // Small records should leave at once instead of waiting to be joined with later ones. Only
        // speed depends on it, so a failure is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        co_return core::relay::split_link(std::move(socket));
    }
    co_return core::fail(core::CoreError::io_code(last));
}

// Hello with a fresh challenge; the server must prove its key (the pinned one, when given).
asio::awaitable<core::Status> check_server(Link& link, const Options& opt) {
    core::client::Hello hello;
    // Must be new for each connection: the signature checked below covers this nonce, and with a
    // repeated one an old answer would pass again.
    core::crypto::random_bytes(hello.nonce);
    const core::ClientMessage m = hello;
    if (auto st = co_await core::relay::send_to_server(link.second, m); !st) co_return st;
    core::Result<core::ServerMessage> answer = co_await core::relay::recv_from_server(link.first);
    if (!answer) co_return core::fail(std::move(answer.error()));
    if (const auto* e = std::get_if<core::server::Error>(&*answer)) {
        co_return core::fail(core::CoreError::server(std::string(core::wire::fmt_error_code(e->code))));
    }
    const auto* sh = std::get_if<core::server::Hello>(&*answer);
    if (!sh) co_return core::fail(core::CoreError::unexpected());
    if (sh->version != core::kLinkVersion)
        co_return core::fail(core::CoreError::version(core::kLinkVersion, sh->version));
    // The signature is verified with the key the server itself sent, so alone it proves only that
    // the server owns that key. This comparison is what ties the key to the expected server.
    if (opt.server_key && *opt.server_key != sh->public_key)
        co_return core::fail(core::CoreError::server_key_mismatch());
    if (!core::id::verify_server_auth(sh->public_key, hello.nonce, core::ByteView(sh->signature))) {
        co_return core::fail(core::CoreError::crypto());
    }
    if (!opt.server_key) say("aviso: chave do servidor não fixada");
    co_return core::Status();
}

// The device's answer to Connect: the ticket of a direct path, when the server offers one.
asio::awaitable<core::Result<std::optional<core::P2pTicket>>> reach_device(Link& link, const Options& opt) {
    const core::ClientMessage m = core::client::Connect{opt.target};
    if (auto st = co_await core::relay::send_to_server(link.second, m); !st)
        co_return core::fail(std::move(st.error()));
    // Counted from the first request. With a busy wait of 0 the deadline has passed by the time an
    // answer arrives, so the first busy reply is final.
    const auto busy_until = std::chrono::steady_clock::now() + opt.busy_wait;
    for (;;) {
        core::Result<core::ServerMessage> answer = co_await core::relay::recv_from_server(link.first);
        if (!answer) co_return core::fail(std::move(answer.error()));
        if (const auto* e = std::get_if<core::server::Error>(&*answer)) {
            if (e->code == core::ErrorCode::TargetBusy && std::chrono::steady_clock::now() < busy_until) {
                // Without the pause, a busy device would have this loop send requests as fast as
                // the server can refuse them.
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                if (auto st = co_await core::relay::send_to_server(link.second, m); !st)
                    co_return core::fail(std::move(st.error()));
                continue;
            }
            co_return core::fail(core::CoreError::server(std::string(core::wire::fmt_error_code(e->code))));
        }
        if (const auto* pc = std::get_if<core::server::PeerConnected>(&*answer)) {
            // The ticket's token and nonce authenticate the direct path: not for the screen.
            say("servidor: pareado com o dispositivo ({})",
                pc->p2p ? "conexão direta oferecida" : "sem conexão direta");
            co_return pc->p2p;
        }
        say("servidor: {} (ignorado)", core::wire::debug_server_message(*answer));
    }
}

// What send_loop does with a record after sealing it: Normal sends it once, Tampered flips one
// bit, and Replayed sends the same bytes twice. The message itself is encoded and sealed the same
// way in all three.
enum class Mode { Normal, Tampered, Replayed };

struct Outgoing {
    SessionMessage message;
    Mode mode = Mode::Normal;
};

// One session after the handshake: a receiver that prints, rebuilds the screen and acknowledges
// frames, a sender that seals in order, and the script.
class Session {
public:
    // Keeps references to the transport and the options, so both must outlive the session. The
    // lambda for the file work copies out_.first, which works because out_ is declared before
    // files_ and is therefore built first.
    Session(core::SessionTransport& transport, core::session::CipherPair ciphers, const Options& opt,
            std::function<void()> close_link)
        : transport_(transport),
          close_link_(std::move(close_link)),
          sending_(std::move(ciphers.sending)),
          receiving_(std::move(ciphers.receiving)),
          opt_(opt),
          out_(core::make_queue<Outgoing>(256)),
          frames_(core::make_watch<std::uint64_t>(0)),
          ended_(core::make_watch<bool>(false)),
          heard_(core::make_watch<std::uint64_t>(0)),
          files_(std::make_shared<files::FileWork>(
              [tx = out_.first](SessionMessage m) { return queue_file(tx, std::move(m)); })) {}

    asio::awaitable<int> run() {
        // The script closes the link when it ends, which ends the other two.
        const int status = co_await (script() && send_loop() && recv_loop());
        co_return status;
    }

private:
    // Static, with a sender of its own, because transfer tasks hold the FileWork alive by a shared
    // pointer and may still call this when the Session is gone.
    static asio::awaitable<bool> queue_file(core::Sender<Outgoing> tx, SessionMessage m) {
        Outgoing o{std::move(m), Mode::Normal};
        co_return co_await tx.send(std::move(o));
    }

    // The one place where the session is shut from this side. Closing the link makes the pending
    // read in recv_loop fail, and closing the queue ends send_loop's wait; both happen whether the
    // steps succeeded or not.
    asio::awaitable<int> script() {
        const int status = co_await steps();
        close_link_();
        out_.first.close();
        co_return status;
    }

    // Runs the script in order and returns the exit status. A failed step stops the script but
    // still goes through the ending below, so the frame count, the screen and the media are
    // reported for failed runs too. AbruptClose and Vanish leave before that report.
    asio::awaitable<int> steps() {
        auto ex = co_await asio::this_coro::executor;

        // These faults send their bad record before the first step of the script, so whatever the
        // script waits for afterwards runs into the host's reaction.
        if (opt_.fault == Fault::TamperedRecord || opt_.fault == Fault::ReplayedCounter) {
            Outgoing o{core::msg::Ping{99, now_ms()},
                       opt_.fault == Fault::TamperedRecord ? Mode::Tampered : Mode::Replayed};
            co_await out_.first.send(std::move(o));
        }
        int status = kExitOk;
        bool said_bye = false;
        for (const Step& s : opt_.script) {
            if (const auto* f = std::get_if<step::Frames>(&s)) {
                // Counts from the moment the step begins: if five frames have arrived, frames:2
                // waits for the seventh. Frames received during earlier steps do not count.
                const std::uint64_t want = frames_.first.get() + f->count;
                auto seen = frames_second_.wait_for([want](std::uint64_t n) { return n >= want; });
                // Races the wait against the end of the session, as every wait on the host here
                // must; otherwise a host that left would hang the script. Index 1 means the end
                // came first.
                const auto r = co_await (std::move(seen) || ended_wait());
                if (r.index() == 1 || !std::get<0>(r)) {
                    say("fim antes de {} quadros", f->count);
                    status = kExitFailed;
                    break;
                }
            } else if (const auto* w = std::get_if<step::Wait>(&s); w && w->hold) {
                // Only sets the time that recv_loop checks before each read. The script itself
                // goes on to the next step at once, so it can queue messages while nothing is
                // being read.
                hold_until_ = std::chrono::steady_clock::now() + w->duration;
            } else if (w) {
                asio::steady_timer t(ex, w->duration);
                co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            } else if (const auto* m = std::get_if<step::Send>(&s)) {
                Outgoing o{m->message, Mode::Normal};
                // Stamps the time just before queueing. The capability ping is left alone, since
                // its second field carries flags that a time would overwrite.
                if (auto* ping = std::get_if<core::msg::Ping>(&o.message);
                    ping && ping->seq != kCapabilityMarker) {
                    ping->sent_at_ms = now_ms();
                }
                co_await out_.first.send(std::move(o));
            } else if (const auto* file = std::get_if<step::File>(&s)) {
                if (!co_await files_->run(file->step)) {
                    status = kExitFailed;
                    break;
                }
            } else if (const auto* heard = std::get_if<step::Heard>(&s)) {
                // Looks for the exact line among all lines heard so far, so one that came before
                // this step satisfies it too. This differs from frames, which counts only new
                // arrivals.
                const auto has = [&] {
                    return std::find(heard_lines_.begin(), heard_lines_.end(), heard->line) !=
                           heard_lines_.end();
                };
                if (!has()) {
                    auto seen = heard_second_.wait_for([&](std::uint64_t) { return has(); });
                    const auto r = co_await (std::move(seen) || ended_wait());
                    if (r.index() == 1 || !std::get<0>(r)) {
                        say("fim antes de: {}", heard->line);
                        status = kExitFailed;
                        break;
                    }
                }
            } else if (const auto* until = std::get_if<step::UntilFile>(&s)) {
                bool ended = false;
                // Nothing signals a new file, so this looks every 10 ms and uses the same wait to
                // notice the end of the session.
                while (!ended && !std::filesystem::exists(until->path)) {
                    asio::steady_timer t(ex, std::chrono::milliseconds(10));
                    ended = (co_await (ended_wait() ||
                                       t.async_wait(asio::experimental::as_tuple(asio::use_awaitable))))
                                .index() == 0;
                }
                if (ended) {
                    say("fim antes de: {}", until->path);
                    status = kExitFailed;
                    break;
                }
            } else if (std::holds_alternative<step::Save>(s)) {
                save();
            } else if (std::holds_alternative<step::Bye>(s)) {
                Outgoing o{core::msg::Bye{}, Mode::Normal};
                co_await out_.first.send(std::move(o));
                said_bye = true;
                // bye ends the script, so steps written after it do not run. What follows is the
                // wait for the host to close.
                break;
            }
        }
        // Returning here makes script close the link at once, without the wait for the host and
        // without the final report. A script that reached its bye ends normally even with this
        // fault.
        if (opt_.fault == Fault::AbruptClose && !said_bye) {
            say("fechando a ligação sem Bye");
            co_return status;
        }
        if (opt_.fault == Fault::Vanish) {
            say("saindo sem encerrar nada");
            // Ends the process without running destructors or exit handlers, so no code of this
            // program gets to close the session or the connection first.
            std::_Exit(status);
        }
        // The host ends the session (Bye, a fault) and tells the server it is free again; the
        // server then lets this side go.
        asio::steady_timer t(ex, opt_.end_wait);
        const auto r =
            co_await (ended_wait() || t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
            say("o host não encerrou a sessão em {} ms", opt_.end_wait.count());
            status = kExitFailed;
        }
        // Saves once more at the end, so the file shows the last screen even when a save step
        // wrote it earlier.
        if (opt_.png) save();
        say("quadros recebidos: {}", frames_.first.get());
        media_.finish();
        co_return status;
    }

    // Returns when recv_loop has set the flag. It waits on its own copy of the receiver, so the
    // member stays untouched for the next wait, including when || drops this one halfway.
    asio::awaitable<void> ended_wait() {
        auto rx = ended_second_;
        co_await rx.wait_for([](bool b) { return b; });
    }

    // Without --png there is nowhere to save, so a save step does nothing. A failed save is
    // printed but does not change the exit status.
    void save() {
        if (!opt_.png) return;
        if (auto st = canvas_.save_png(*opt_.png); !st) {
            say("não foi possível salvar a tela: {}", st.error().message());
        } else {
            say("tela salva em {} ({}x{})", opt_.png->string(), canvas_.width(), canvas_.height());
        }
    }

    // The only user of sending_, so records are sealed in the order they are sent. It takes
    // acknowledgements first, then queued messages, and sleeps on both when neither is there. It
    // ends when the queue is closed, sealing or sending fails, or the session is over.
    asio::awaitable<void> send_loop() {
        for (;;) {
            // Acknowledgements go first: the host's sending must never wait behind queued data.
            std::optional<Outgoing> o;
            if (auto ack = files_->take_urgent()) {
                o = Outgoing{std::move(*ack), Mode::Normal};
            } else if (auto queued = out_.second.try_recv()) {
                o = std::move(queued);
            } else {
                auto r = co_await (out_.second.recv() || files_->urgent_wait());
                // Index 1 only says that something urgent may be there, not what it is. Going
                // round again lets take_urgent fetch it, unless the session has ended and nothing
                // is left to send.
                if (r.index() == 1) {
                    if (ended_.first.get()) co_return;
                    continue;
                }
                o = std::move(std::get<0>(r));
            }
            if (!o) co_return;
            core::Result<core::Bytes> plain = core::wire::encode_message(o->message);
            if (!plain) {
                say("mensagem não codificável: {}", plain.error().message());
                // Nothing has been sealed yet at this point, so the message can be skipped and the
                // next one sent. A failure in sealing or sending ends the loop instead.
                continue;
            }
            core::Result<core::Bytes> record = core::session::seal(sending_, core::ByteView(*plain));
            if (!record) {
                say("falha ao selar: {}", record.error().message());
                co_return;
            }
            // Changed after sealing, so the host receives a record of the right length whose
            // content no longer matches its seal. For a record of 100 bytes this is the lowest bit
            // of byte 50.
            if (o->mode == Mode::Tampered) (*record)[record->size() / 2] ^= 0x01;
            std::optional<core::Bytes> again;
            // Copied before the send below moves the record away. Sealing a second time would give
            // a new record; the replay needs the very same bytes.
            if (o->mode == Mode::Replayed) again = *record;
            if (auto st = co_await transport_.send(std::move(*record)); !st) {
                // Once the session has ended, a last acknowledgement may find the path gone.
                if (!ended_.first.get()) say("falha ao enviar: {}", st.error().message());
                co_return;
            }
            if (again) {
                if (auto st = co_await transport_.send(std::move(*again)); !st) co_return;
            }
        }
    }

    // Reads, opens and decodes one record at a time and hands each message to the part that keeps
    // it. A record that does not open or decode ends the session, while a bad tile or audio chunk
    // is only reported or counted.
    asio::awaitable<void> recv_loop() {
        std::uint32_t tiles_in_frame = 0;
        for (;;) {
            // Checked before each read, so a record already being waited for when the hold step
            // runs is still handled, and the pause begins with the next one.
            if (const auto now = std::chrono::steady_clock::now(); now < hold_until_) {
                asio::steady_timer t(co_await asio::this_coro::executor, hold_until_ - now);
                co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            core::Result<core::Bytes> record = co_await transport_.recv();
            if (!record) {
                say("fim: {}", record.error().message());
                break;
            }
            core::Result<core::Bytes> plain = core::session::open(receiving_, core::ByteView(*record));
            if (!plain) {
                say("registro recusado: {}", plain.error().message());
                break;
            }
            core::Result<SessionMessage> m = core::wire::decode_message(core::ByteView(*plain));
            if (!m) {
                say("mensagem inválida: {}", m.error().message());
                break;
            }
            if (auto line = call_steps::print(*m)) {
                // Stored before the watch is sent, because the waiting step searches this list
                // when it wakes and would miss a line added later.
                heard_lines_.push_back(std::move(*line));
                heard_.first.send(heard_lines_.size());
                continue;
            }
            if (const auto* info = std::get_if<core::ScreenInfo>(&*m)) {
                // Sizes the canvas for the tiles that follow, and again if the host sends new
                // screen information during the session.
                canvas_.reset(*info);
                say("recebido: {}", core::debug_string(*m));
            } else if (const auto* batch = std::get_if<core::msg::TileBatch>(&*m)) {
                for (const core::EncodedTile& tile : batch->tiles) {
                    if (auto st = canvas_.apply(tile); !st)
                        say("bloco inválido em {}", core::debug_string(tile.rect));
                }
                // Counts the tiles received, including those the canvas refused, until the end of
                // the frame prints the total and resets it.
                tiles_in_frame += static_cast<std::uint32_t>(batch->tiles.size());
            } else if (files_->on_message(*m)) {
            } else if (const auto* end = std::get_if<core::msg::FrameEnd>(&*m)) {
                say("quadro {}: {} blocos", end->seq, tiles_in_frame);
                tiles_in_frame = 0;
                // Goes through the urgent queue and not through out_, where it would wait behind
                // file data. It also does not suspend, so reading continues straight away.
                files_->urgent(core::msg::FrameAck{end->seq});
                frames_.first.send(frames_.first.get() + 1);
            } else if (const auto* chunk = std::get_if<core::AudioChunk>(&*m)) {
                media_.audio(*chunk);
            } else if (const auto* picture = std::get_if<core::VideoFrame>(&*m)) {
                media_.video(*picture);
            } else {
                say("recebido: {}", core::debug_string(*m));
            }
        }
        // The flag is set first because send_loop and the script read it when they wake. Then the
        // file work lets go of its waiting transfers, and closing the queue ends what still waits
        // on it.
        ended_.first.send(true);
        files_->session_ended();
        out_.first.close();
    }

    core::SessionTransport& transport_;
    std::function<void()> close_link_;
    // Each cipher belongs to one loop: sending_ to send_loop and receiving_ to recv_loop. Using
    // one from elsewhere would break the order of its records.
    core::SessionCipher sending_;
    core::SessionCipher receiving_;
    const Options& opt_;
    std::pair<core::Sender<Outgoing>, core::Receiver<Outgoing>> out_;
    std::pair<core::WatchSender<std::uint64_t>, core::WatchReceiver<std::uint64_t>> frames_;
    // A reference into the pair above, so it must stay declared after frames_. The same holds for
    // the other two receivers below.
    core::WatchReceiver<std::uint64_t>& frames_second_ = frames_.second;
    std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> ended_;
    core::WatchReceiver<bool>& ended_second_ = ended_.second;
    // The host's call lines so far, and their count as a watch.
    std::vector<std::string> heard_lines_;
    std::pair<core::WatchSender<std::uint64_t>, core::WatchReceiver<std::uint64_t>> heard_;
    core::WatchReceiver<std::uint64_t>& heard_second_ = heard_.second;
    std::shared_ptr<files::FileWork> files_;
    // Starts at the clock's epoch, which lies in the past and so means no hold.
    std::chrono::steady_clock::time_point hold_until_{};
    Canvas canvas_;
    // Built from opt_, which must stay declared before it.
    MediaOut media_{opt_.audio_out, opt_.camera_png};
};

// Sends one handshake message the host does not expect and reports how the attempt ends.
asio::awaitable<int> out_of_order(core::SessionTransport& transport, Fault fault) {
    core::HandshakeMessage m;
    if (fault == Fault::WrongVersion) {
        core::handshake::Hello hello;
        hello.version = 2;
        core::crypto::random_bytes(hello.public_key);
        core::crypto::random_bytes(hello.nonce);
        m = hello;
    } else {
        core::handshake::Proof proof;
        core::crypto::random_bytes(proof.tag);
        m = proof;
    }
    if (auto st = co_await core::session::send_handshake(transport, m); !st) {
        say("falha ao enviar: {}", st.error().message());
        co_return kExitFailed;
    }
    core::Result<core::HandshakeMessage> reply = co_await core::session::recv_handshake(transport);
    if (reply) {
        say("host respondeu: mensagem {} do handshake", reply->index());
        co_return kExitFailed;
    }
    say("fim: {}", reply.error().message());
    co_return kExitOk;
}

// Closing the socket also ends a read that is waiting on it, which is how the loops learn that the
// link is gone. The error is ignored because the link may already be closed when this runs.
void close_link(Link& link) {
    std::error_code ignored;
    link.first.stream().socket().close(ignored);
}

// The handshake on the chosen transport, then the scripted session; `close` ends the transport.
asio::awaitable<int> authenticate_and_run(core::SessionTransport& transport, bool direct, const Options& opt,
                                          std::function<void()> close) {
    if (opt.fault == Fault::WrongVersion || opt.fault == Fault::ProofFirst) {
        co_return co_await out_of_order(transport, opt.fault);
    }
    // The prefix makes the password differ from the real one whatever that is, so the host must
    // refuse it.
    std::string password = opt.fault == Fault::WrongPassword ? "errada-" + opt.password : opt.password;
    core::session::PasswordText text(std::move(password), opt.target);
    // A host that went quiet (it gave the attempt up, its close lost) must not hold the tool.
    asio::steady_timer limit(co_await asio::this_coro::executor, opt.end_wait);
    auto handshake = core::session::handshake(transport, core::session::Role::Technician, std::move(text));
    // Whichever finishes first cancels the other. If the timer wins, there is no handshake result
    // to read, so index 1 is handled before std::get<0>.
    auto first = co_await (std::move(handshake) ||
                           limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        say("handshake falhou: o host não respondeu em {} ms", opt.end_wait.count());
        co_return kExitFailed;
    }
    core::Result<core::session::CipherPair>& ciphers = std::get<0>(first);
    if (!ciphers) {
        // A refused password has an exit code of its own, so a test can tell it from a handshake
        // that broke for another reason.
        if (ciphers.error().is(core::CoreError::Kind::BadPassword)) {
            say("recusado: {}", ciphers.error().message());
            co_return kExitRejected;
        }
        say("handshake falhou: {}", ciphers.error().message());
        co_return kExitFailed;
    }
    say("sessão autenticada ({})", direct ? "conexão direta" : "via relay");
    say("transporte: {}", direct ? "direto" : "relay");
    Session session(transport, std::move(*ciphers), opt, std::move(close));
    co_return co_await session.run();
}

// A punched path to the host: the session socket and the host's address that answered.
struct DirectPath {
    asio::ip::udp::socket socket;
    core::SocketAddr host;
    // From the first punch to the host's answer: at least one round trip.
    std::chrono::steady_clock::duration answered_after;
};

// The host's punching reads the socket until the choice reaches it over the server, so the first
// QUIC packet can be lost there; the round trip the punches measured (rather than QUIC's 333 ms
// default) makes it go again soon.
std::chrono::nanoseconds initial_rtt(std::chrono::steady_clock::duration answered_after) {
    // The bounds at work: an answer after 3 ms gives 10 ms, one after 80 ms stays 80 ms, and one
    // after 900 ms gives 333 ms.
    return std::clamp<std::chrono::nanoseconds>(answered_after, std::chrono::milliseconds(10),
                                                std::chrono::milliseconds(333));
}

// Candidates out, the host's candidates in, then punching until the host answers; none when
// any step gives no path.
asio::awaitable<std::optional<DirectPath>> open_direct(Link& link, const core::SocketAddr& server,
                                                       const core::P2pTicket& ticket, const Options& opt) {
    core::Result<asio::ip::udp::socket> opened =
        core::punch::open_session_socket(co_await asio::this_coro::executor, server);
    if (!opened) {
        say("sem socket UDP: {}", opened.error().message());
        co_return std::nullopt;
    }
    asio::ip::udp::socket socket = std::move(*opened);
    core::Result<core::punch::CandidateWait> waited = co_await core::punch::exchange_candidates(
        socket, ticket, server, link.first, link.second, opt.candidate_wait);
    if (!waited) {
        say("falha ao enviar os candidatos: {}", waited.error().message());
        co_return std::nullopt;
    }
    // The wait has three outcomes: a message or an error from the server, a failed UDP probe, or
    // time running out. Only the first is this type; the other two lead to the relay with a line
    // saying which it was.
    auto* message = std::get_if<core::Result<core::ServerMessage>>(&*waited);
    if (!message) {
        say("sem candidatos do host ({})", std::holds_alternative<core::punch::ProbeFailed>(*waited)
                                               ? "a sonda UDP falhou"
                                               : "tempo esgotado");
        co_return std::nullopt;
    }
    if (!*message) {
        say("ligação com o servidor falhou: {}", message->error().message());
        co_return std::nullopt;
    }
    const auto* peer = std::get_if<core::server::PeerCandidates>(&**message);
    if (!peer) {
        say("esperava candidatos, veio {}", core::wire::debug_server_message(**message));
        co_return std::nullopt;
    }
    const std::vector<core::SocketAddr> candidates = core::punch::peer_candidates(*peer);
    say("candidatos do host: {}", core::debug_string(candidates));
    if (candidates.empty()) co_return std::nullopt;
    // Taken right before the first punch, since the measured time becomes QUIC's first guess of
    // the round trip; including the exchange of candidates would inflate it.
    const auto punch_start = std::chrono::steady_clock::now();
    core::punch::PunchOutcome outcome =
        co_await core::punch::punch_until_answered(socket, candidates, ticket.nonce, opt.punch_wait);
    const auto answered_after = std::chrono::steady_clock::now() - punch_start;
    for (const core::punch::Arrival& a : outcome.arrivals) {
        say("{} de {}", a.kind == core::PunchPacket::Kind::Punch ? "punch" : "resposta", a.from.to_string());
    }
    if (!outcome.answered_by) {
        say("o host não respondeu aos punches");
        co_return std::nullopt;
    }
    say("caminho direto: {}", outcome.answered_by->to_string());
    // The same socket goes on to QUIC. The way opened through a NAT belongs to its local port, so
    // a new socket would have to be punched again.
    co_return DirectPath{std::move(socket), *outcome.answered_by, answered_after};
}

// Punch packets, valid and not, toward the host from another socket until dropped.
asio::awaitable<void> stray_punches(core::SocketAddr host, core::P2pTicket ticket) {
    // By default a co_await throws once the coroutine has been cancelled. Turned off, the loop
    // below can look at the cancellation state itself and return quietly.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    const asio::ip::udp::endpoint to = core::punch::to_endpoint(host);
    // A socket of its own, so these packets reach the host from another port than the session's.
    asio::ip::udp::socket socket(ex, to.protocol());
    const std::array<std::array<std::uint8_t, 20>, 3> packets = {
        core::PunchPacket{core::PunchPacket::Kind::Punch, ticket.nonce}.encode(),
        core::PunchPacket{core::PunchPacket::Kind::Reply, ticket.nonce}.encode(),
        core::PunchPacket{core::PunchPacket::Kind::Probe, ticket.token}.encode(),
    };
    asio::steady_timer timer(ex);
    for (std::size_t i = 0;; ++i) {
        // Goes through the three packets in turn, one about every 10 ms: i = 0, 1, 2 sends punch,
        // reply and probe, and i = 3 starts again. Other send errors are passed over and the loop
        // carries on.
        auto [sent, n] = co_await socket.async_send_to(asio::buffer(packets[i % packets.size()]), to,
                                                       core::wire::detail::kNoThrow);
        // A drop that lands on the send aborts only the send: the loop must see it too.
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (sent == asio::error::operation_aborted || cs.cancelled() != asio::cancellation_type::none)
            co_return;
        timer.expires_after(std::chrono::milliseconds(10));
        auto [ec] = co_await timer.async_wait(core::wire::detail::kNoThrow);
        if (ec) co_return;
    }
}

// The session on the punched path: the QUIC connection to the host, then the handshake on it.
asio::awaitable<int> run_direct(Link& link, DirectPath path, const core::P2pTicket& ticket,
                                const Options& opt) {
    if (opt.fault == Fault::NoQuic) {
        // Gives up the punched path and listens on the server link instead. A message or the end
        // of that link within the limit counts as success, because it shows the host did not wait
        // forever for QUIC.
        path.socket.close();
        say("sem conectar por QUIC");
        asio::steady_timer t(co_await asio::this_coro::executor, opt.end_wait);
        auto r = co_await (core::relay::recv(link.first) ||
                           t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (r.index() == 0 && !std::get<0>(r)) say("fim: {}", std::get<0>(r).error().message());
        close_link(link);
        co_return r.index() == 0 ? kExitOk : kExitFailed;
    }
    core::quic::EndpointOptions options;
    if (opt.fault == Fault::WrongAlpn) options.alpn = "telvano/0";
    options.initial_rtt = initial_rtt(path.answered_after);
    // Takes over the punched socket. The endpoint lives in this coroutine's frame and must outlast
    // the channel and the transport made from it.
    core::Result<core::quic::Endpoint> endpoint = core::quic::make_endpoint(std::move(path.socket), options);
    if (!endpoint) {
        say("QUIC falhou: {}", endpoint.error().message());
        co_return kExitFailed;
    }
    core::Result<core::quic::QuicChannel> channel = co_await core::quic::connect(
        *endpoint, core::punch::to_endpoint(path.host), core::quic::kAcceptLimit);
    if (!channel) {
        say("QUIC falhou: {}", channel.error().message());
        close_link(link);
        co_return kExitFailed;
    }
    say("QUIC conectado a {}", path.host.to_string());
    std::unique_ptr<core::SessionTransport> transport = core::quic::make_transport(std::move(*channel));
    // Ends both connections, the one to the server and the QUIC one. It captures by reference,
    // which holds because the session that calls it is awaited within this frame.
    auto close = [&link, &endpoint] {
        close_link(link);
        endpoint->close();
    };
    if (opt.fault != Fault::StrayPunches)
        co_return co_await authenticate_and_run(*transport, true, opt, close);
    auto session = authenticate_and_run(*transport, true, opt, close);
    auto strays = stray_punches(path.host, ticket);
    // The stray packets have no end of their own, so the session normally finishes first and ||
    // then cancels them. Its status is the one returned.
    auto r = co_await (std::move(session) || std::move(strays));
    co_return r.index() == 0 ? std::get<0>(r) : kExitFailed;
}

}  // namespace

// Takes the options by value: they live in this coroutine's frame, and everything started from
// here refers to them until it returns. Each stage prints its own failure and ends the run, except
// the direct path, whose failure only leads to the relay.
asio::awaitable<int> run(Options opt) {
    core::Result<Link> link = co_await connect_server(opt);
    if (!link) {
        say("não foi possível conectar a {}: {}", opt.server, link.error().message());
        co_return kExitFailed;
    }
    if (auto st = co_await check_server(*link, opt); !st) {
        say("servidor não confere: {}", st.error().message());
        co_return kExitFailed;
    }
    say("servidor verificado");
    core::Result<std::optional<core::P2pTicket>> ticket = co_await reach_device(*link, opt);
    if (!ticket) {
        say("conexão recusada: {}", ticket.error().message());
        co_return kExitFailed;
    }
    std::optional<DirectPath> path;
    if (opt.direct && !*ticket) say("servidor não ofereceu conexão direta");
    if (opt.direct && *ticket) {
        std::error_code ec;
        // The address the TCP connection actually reached, not the name given, so the UDP probe
        // goes to the same server when the name resolves to more than one.
        const auto server = link->first.stream().socket().remote_endpoint(ec);
        if (!ec) path = co_await open_direct(*link, core::endpoint_addr(server), **ticket, opt);
    }
    if (opt.direct && !path) say("seguindo pelo relay");
    // Sent in every case, also when no direct path was asked for: the host learns from it whether
    // to expect QUIC or records through the relay. It is true only when a punch was answered.
    core::Bytes choice = core::p2p::encode_choice(core::P2pChoice{path.has_value()});
    if (auto st = co_await core::relay::send(link->second, std::move(choice)); !st) {
        say("falha ao enviar a escolha: {}", st.error().message());
        co_return kExitFailed;
    }
    if (path) co_return co_await run_direct(*link, std::move(*path), **ticket, opt);

    // Records move without a trip through the event loop whenever the socket is ready.
    link->first.stream().take_at_once(true);
    link->second.stream().take_at_once(true);
    core::RelayTransport transport(link->first, link->second);
    // The transport only refers to the two halves of the link, so `link` must stay in this frame
    // until the session has returned.
    co_return co_await authenticate_and_run(transport, false, opt, [&link] { close_link(*link); });
}

}  // namespace telvano::technician
