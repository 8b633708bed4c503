/*
 * Keeps the state of a chat and call session and passes it between the session loop, the window
 * and the media callbacks. begin_session installs fresh queues and returns their receiving ends;
 * end_session takes the queues, recorder and devices out again. In between, send and media_sender
 * work on copies of the queue senders, while view and the take functions copy state out for
 * drawing. Queues, devices and the repaint callback are taken out under a lock but released or
 * called after it, so that their code may lock again.
 */
#include "call/call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/text/chat_text.hpp"
#include "telvano/platform/folders.hpp"

namespace telvano::app::call {

namespace {

namespace rec = core::recording;

// The logger is looked up on the first call and kept; initialising a local static is thread-safe.
std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_app::call");
    return log;
}

std::shared_ptr<core::audio::JitterStreams> one_stream() {
    auto j = std::make_shared<core::audio::JitterStreams>();
    j->streams.emplace_back();
    return j;
}

void reset_streams(core::audio::JitterStreams& jitter) {
    std::lock_guard lk(jitter.mutex);
    for (auto& s : jitter.streams) s.reset();
}

// Compares the counter with the last value this caller saw. An empty picture reports cleared even
// when the counter has not moved, because begin_session and end_session drop pictures without
// advancing it.
template <class Counter>
VideoUpdate take_video(CallState& state, const Counter& counter, std::optional<Picture> CallState::*picture,
                       std::uint64_t& last_seen) {
    // Read before the lock: if the counter advances in between, last_seen keeps the older value
    // and the next call delivers again instead of missing a picture.
    const std::uint64_t now = counter.load();
    std::lock_guard lk(state.mutex);
    const std::optional<Picture>& held = state.*picture;
    if (now == last_seen) {
        if (held) return VideoUnchanged{};
        return VideoCleared{};
    }
    last_seen = now;
    if (!held) return VideoCleared{};
    return *held;
}

}  // namespace

// The parts held by shared_ptr can be given to media callbacks one by one, as media_sender does,
// without handing over the whole state.
CallState::CallState(std::shared_ptr<core::media::MediaDevices> provider, bool customer_side)
    : devices(std::move(provider)),
      customer(customer_side),
      mic_level(std::make_shared<std::atomic<std::uint32_t>>(0)),
      local_counter(std::make_shared<std::atomic<std::uint64_t>>(0)),
      drops(std::make_shared<std::atomic<std::uint64_t>>(0)),
      recorder_slot(std::make_shared<rec::RecorderSlot>()),
      jitter(one_stream()) {}

std::shared_ptr<CallState> new_state(std::shared_ptr<core::media::MediaDevices> devices, bool customer) {
    return std::make_shared<CallState>(std::move(devices), customer);
}

std::shared_ptr<CallState> new_state_without_devices(bool customer) {
    return new_state(core::media::deviceless_devices(), customer);
}

std::string_view peer_name(const CallState& state) {
    return state.customer ? "o suporte" : "o cliente";
}

std::uint64_t now_unix_ms() {
    // The system clock is CLOCK_REALTIME here; before 1970 reads as 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

CallQueues begin_session(CallState& state) {
    auto [control_tx, control_rx] = core::make_queue<core::SessionMessage>(kControlQueueCapacity);
    auto [media_tx, media_rx] = core::make_queue<core::SessionMessage>(kMediaQueueCapacity);
    std::optional<CallQueueSenders> old;
    // Filled by a swap under the lock and destroyed on return, so the old frames are not freed
    // while others wait for the mutex.
    std::deque<PendingPicture> stale_pictures;
    {
        std::lock_guard lk(state.mutex);
        // Marks work started for an earlier session as stale: a device opened under generation 1
        // no longer matches once this makes it 2.
        ++state.generation;
        old = std::exchange(state.queues, CallQueueSenders{std::move(control_tx), std::move(media_tx)});
        stale_pictures.swap(state.pictures);
        state.chat.entries.clear();
        state.chat.unread = 0;
        // Clearing counts as a change, so a reader comparing this counter notices that the list
        // was emptied.
        ++state.chat.changes;
        state.peer_mic = false;
        state.peer_camera = false;
        state.remote_picture.reset();
        state.invitation.reset();
        state.recording.reset();
        state.error.reset();
    }
    old.reset();  // outside the lock: the last sender wakes the old session's sending side
    reset_streams(*state.jitter);
    state.features.store(0);
    // Must come before session_active is set, or check_feature could judge the new session by the
    // features of the previous peer.
    state.features_known.store(false);
    state.session_active.store(true);
    request_repaint(state);
    return CallQueues{std::move(control_rx), std::move(media_rx)};
}

// Works in stages: refuse new use, finish the recorder, then take out and release queues and
// devices. A second call finds no recorder or queues left to close. The error text is left alone,
// so the window can still show why a session ended.
void end_session(CallState& state) {
    state.session_active.store(false);

    std::optional<rec::Recorder> recorder;
    {
        std::lock_guard lk(state.recorder_slot->mutex);
        // Emptying the slot under its own lock lets the recorder be finished without holding that
        // lock, which the media side shares.
        recorder = std::exchange(state.recorder_slot->recorder, std::nullopt);
    }
    if (recorder) {
        if (auto summary = rec::finish(*recorder)) {
            logger()->info("gravação salva{}{}", core::log::field("path", summary->path.string()),
                           core::log::field("bytes", summary->bytes));
        } else {
            logger()->warn("gravação terminou com erro: {}", summary.error().message());
        }
        recorder.reset();
    }

    std::optional<CallQueueSenders> queues;
    core::media::DeviceHandlePtr microphone, camera, speaker;
    std::deque<PendingPicture> pictures;
    {
        std::lock_guard lk(state.mutex);
        // Advanced here as well as in begin_session, so a device whose opening finishes between
        // two sessions is not stored.
        ++state.generation;
        queues = std::exchange(state.queues, std::nullopt);
        pictures.swap(state.pictures);
        microphone = std::move(state.microphone);
        camera = std::move(state.camera);
        speaker = std::move(state.speaker);
        state.peer_mic = false;
        state.peer_camera = false;
        state.remote_picture.reset();
        state.local_preview.reset();
        state.invitation.reset();
        state.recording.reset();
    }
    queues.reset();
    // Worked out before the handles are reset. The speaker is left out because the log line speaks
    // of the microphone and camera.
    const bool had_devices = microphone || camera;
    microphone.reset();
    camera.reset();
    speaker.reset();
    if (had_devices) logger()->info("sessão encerrada: microfone e câmera desligados");

    // Follows the release of the microphone; zeroing earlier would let a last chunk put a level
    // back.
    state.mic_level->store(0);
    request_repaint(state);
}

// Calls a copy of the callback with the lock released, so the callback may itself call
// set_repaint. Callers here also let go of the state mutex first.
void request_repaint(CallState& state) {
    std::function<void()> repaint;
    {
        std::lock_guard lk(state.repaint_mutex);
        repaint = state.repaint;
    }
    if (repaint) repaint();
}

void set_repaint(CallState& state, std::function<void()> callback) {
    // Declared outside the block so that the old callback, with whatever it captured, is destroyed
    // after the lock is released.
    std::function<void()> old;
    {
        std::lock_guard lk(state.repaint_mutex);
        old = std::exchange(state.repaint, std::move(callback));
    }
}

// Notices raise neither unread nor messages. With 2,000 entries held, one more drops the oldest,
// but the counters do not go down.
void push_entry(ChatLog& chat, ChatKind kind, std::string text, std::uint64_t time_ms) {
    if (kind == ChatKind::Peer) ++chat.unread;
    if (kind != ChatKind::Notice) ++chat.messages;
    chat.entries.push_back(ChatEntry{std::move(text), time_ms, kind});
    while (chat.entries.size() > kMaxChatEntries) chat.entries.pop_front();
    ++chat.changes;
}

bool unsaved_messages(const ChatLog& chat) {
    // The counters alone are not enough, as begin_session clears the entries but not messages or
    // saved: with 5 and 3 and an empty list there is nothing left to save.
    return chat.messages != chat.saved &&
           std::any_of(chat.entries.begin(), chat.entries.end(),
                       [](const ChatEntry& e) { return e.kind != ChatKind::Notice; });
}

void push_notice(CallState& state, std::string text) {
    // Must run before the text is moved into the chat below.
    record_event(*state.recorder_slot, rec::event::Notice{text});
    {
        std::lock_guard lk(state.mutex);
        push_entry(state.chat, ChatKind::Notice, std::move(text), now_unix_ms());
    }
    request_repaint(state);
}

void push_notice_text(CallState& state, std::string_view text) {
    push_notice(state, std::string(text));
}

bool send(CallState& state, core::SessionMessage message) {
    // The sender is copied under the lock and used after it, so a concurrent end_session can drop
    // the queues without invalidating this one.
    std::optional<core::Sender<core::SessionMessage>> control;
    {
        std::lock_guard lk(state.mutex);
        if (state.queues) control = state.queues->control;
    }
    if (!control) return false;
    return control->try_send(std::move(message)) == core::TrySend::Sent;
}

std::optional<MediaSender> media_sender(CallState& state) {
    std::lock_guard lk(state.mutex);
    if (!state.queues) return std::nullopt;
    return MediaSender{state.queues->media, state.drops, state.recorder_slot};
}

// Separates three cases: no session, features not announced yet, and features announced. For
// example, announced features of 1 tested against kFeatureCall (2) give 0, so the call is refused,
// while 3 gives 2 and passes.
std::expected<void, std::string> check_feature(CallState& state, std::uint64_t bit) {
    if (!state.session_active.load()) return std::unexpected(std::string("sem sessão ativa"));
    if (state.features_known.load()) {
        if ((state.features.load() & bit) != 0) return {};
        return std::unexpected(
            fmt::format("{} usa uma versão antiga do Velmora, sem este recurso", peer_name(state)));
    }
    return std::unexpected(std::string("aguardando o outro lado responder; tente de novo em instantes"));
}

void send_media_state(CallState& state) {
    if (!check_feature(state, kFeatureCall)) return;
    core::msg::MediaState ms;
    {
        std::lock_guard lk(state.mutex);
        ms.mic = state.microphone != nullptr;
        ms.cam = state.camera != nullptr;
    }
    // Stays outside the block above: send locks the same mutex, which is not recursive.
    send(state, ms);
}

// The message is queued before it is recorded or listed, so one that could not be sent leaves no
// trace in the chat or the recording.
std::expected<void, std::string> send_chat(CallState& state, std::string_view text) {
    std::optional<std::string> cleaned = core::session::sanitize_chat(text);
    if (!cleaned) return std::unexpected(std::string("mensagem vazia"));
    if (auto ok = check_feature(state, kFeatureChat); !ok) return ok;
    if (!send(state, core::msg::Chat{*cleaned, now_unix_ms()})) {
        return std::unexpected(std::string("sem sessão ativa"));
    }
    record_event(*state.recorder_slot, rec::event::Chat{*cleaned, false});
    {
        std::lock_guard lk(state.mutex);
        push_entry(state.chat, ChatKind::Own, std::move(*cleaned), now_unix_ms());
    }
    request_repaint(state);
    return {};
}

CallView view(CallState& state) {
    CallView v;
    if (state.features_known.load()) v.features = state.features.load();
    std::uint32_t bits = state.mic_level->load();
    // Copies the bits instead of converting the number: 0x3f000000 becomes 0.5, not about a
    // billion.
    std::memcpy(&v.mic_level, &bits, sizeof bits);
    // One lock covers the fields below, so they belong to the same moment; the atomics above may
    // be slightly older.
    std::lock_guard lk(state.mutex);
    v.error = state.error;
    v.unread = state.chat.unread;
    v.invitation = state.invitation;
    v.in_session = state.queues.has_value();
    v.mic_on = state.microphone != nullptr;
    v.camera_on = state.camera != nullptr;
    v.peer_mic = state.peer_mic;
    v.peer_camera = state.peer_camera;
    v.recording = state.recording;
    return v;
}

void dismiss_error(CallState& state) {
    std::lock_guard lk(state.mutex);
    state.error.reset();
}

// last_seen belongs to the caller, so two viewers with their own values do not take pictures from
// each other.
VideoUpdate take_remote_video(CallState& state, std::uint64_t& last_seen) {
    return take_video(state, state.remote_counter, &CallState::remote_picture, last_seen);
}

VideoUpdate take_local_video(CallState& state, std::uint64_t& last_seen) {
    return take_video(state, *state.local_counter, &CallState::local_preview, last_seen);
}

// While the caller holds this lock it must not call send, view, push_notice or others that take
// the state mutex, or it deadlocks.
std::unique_lock<std::mutex> lock_state(CallState& state) {
    return std::unique_lock(state.mutex);
}

std::string device_error_text(const core::CoreError& error) {
    if (error.is(core::CoreError::Kind::Capture)) return error.text();
    return error.message();
}

std::filesystem::path recordings_dir() {
    std::filesystem::path base;
    if (auto docs = platform::documents_dir()) {
        base = *docs;
    } else {
        // No home folder: the per-user runtime folder (0700), never the shared temporary one.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // An unset variable gives an empty path, which is not absolute, so it leads to the current
        // folder just as a relative value does.
        std::filesystem::path p = runtime ? std::filesystem::path(runtime) : std::filesystem::path();
        std::error_code ec;
        // With an error code, a failure yields an empty path instead of an exception, and the
        // result is then relative.
        base = p.is_absolute() ? p : std::filesystem::current_path(ec);
    }
    return base / "Velmora" / "Gravações";
}

}  // namespace telvano::app::call
