#pragma once
// The chat and call state shared by the session loop, the window and the media threads. One
// object per process; sessions come and go inside it. Its per-session part sits behind the state
// mutex; the recorder slot, the playback streams and the repaint callback have locks of their
// own, and no code holds two of these locks at once.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "telvano/core/error.hpp"
#include "telvano/core/media/devices.hpp"
#include "telvano/core/media/mixer.hpp"
#include "telvano/core/recording/recorder.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::app::call {

// Room in the session's two call queues: control and chat, then audio and video.
inline constexpr std::size_t kControlQueueCapacity = 64;
inline constexpr std::size_t kMediaQueueCapacity = 12;

inline constexpr std::size_t kMaxChatEntries = 2'000;

// Received camera pictures waiting for the decoder; when more come, the oldest goes.
inline constexpr std::size_t kMaxPendingPictures = 4;

// Features the peer announces in its capability ping.
inline constexpr std::uint64_t kFeatureChat = 1;
inline constexpr std::uint64_t kFeatureCall = 2;
inline constexpr std::uint64_t kFeatureMask = 7;

enum class ChatKind : std::uint8_t { Own = 0, Peer = 1, Notice = 2 };

struct ChatEntry {
    std::string text;
    std::uint64_t time = 0;  // Unix milliseconds
    ChatKind kind = ChatKind::Notice;
    bool operator==(const ChatEntry&) const = default;
};

// The chat list with its counters, part of the state guarded by the state mutex.
struct ChatLog {
    std::deque<ChatEntry> entries;  // oldest first, at most 2,000
    std::uint64_t unread = 0;       // Peer entries since the session began or the window looked
    std::uint64_t changes = 0;      // bumped on every append and clear
    std::uint64_t messages = 0;     // own and peer entries ever added
    std::uint64_t saved = 0;        // `messages` as the chat was last saved
};

// Whether the chat holds a message, own or the peer's, that no save has written.
bool unsaved_messages(const ChatLog& chat);

// A picture for the window: 32-bit BGRA, stride width * 4.
struct Picture {
    core::Bytes data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Picture&) const = default;
};

// Decodes a received camera picture.
using PictureDecoder = std::function<core::Result<Picture>(const core::VideoFrame&)>;

struct Invitation {
    bool audio = false;
    bool video = false;
    bool operator==(const Invitation&) const = default;
};

// The peer's announced recording scope; none when it does not record.
using RecordingScope = std::optional<core::RecordingMode>;

// A received camera picture waiting for the decoder, with the session and the camera period
// (up to the peer's camera going off) it came in.
struct PendingPicture {
    core::VideoFrame frame;
    std::uint64_t generation = 0;
    std::uint64_t camera_epoch = 0;
};

struct CallQueueSenders {
    core::Sender<core::SessionMessage> control;
    core::Sender<core::SessionMessage> media;
};

struct CallState : std::enable_shared_from_this<CallState> {
    // Use new_state / new_state_without_devices: the senders keep weak references.
    CallState(std::shared_ptr<core::media::MediaDevices> provider, bool customer_side);

    // Set once, read without locking.
    const std::shared_ptr<core::media::MediaDevices> devices;
    const bool customer;  // this side is the customer: "o suporte" is the peer
    // Empty for the JPEG decoder; tests put in one that waits. Set before the first session,
    // read without locking.
    PictureDecoder decode_picture;

    std::mutex mutex;  // the state mutex; guards everything down to `generation`
    ChatLog chat;
    std::optional<Picture> remote_picture;
    std::optional<Picture> local_preview;
    std::optional<std::string> error;        // shown by the call window until dismissed
    std::optional<CallQueueSenders> queues;  // present exactly while a session runs
    core::media::DeviceHandlePtr microphone;
    core::media::DeviceHandlePtr camera;
    core::media::DeviceHandlePtr speaker;
    std::optional<Invitation> invitation;
    bool peer_mic = false;
    bool peer_camera = false;
    RecordingScope recording;
    // Camera pictures in arrival order, decoded one at a time on the blocking pool while
    // `decoding` is set, so that none holds up the session's task.
    std::deque<PendingPicture> pictures;
    bool decoding = false;
    // Advanced when the peer turns its camera off: a picture that came before is no longer
    // shown.
    std::uint64_t camera_epoch = 0;
    // Advanced by begin_session and end_session. A device opened without the lock is stored
    // only when the generation is still the one read before the open; otherwise it belongs to
    // a session that has ended and is released.
    std::uint64_t generation = 0;

    std::atomic<std::uint64_t> remote_counter{0};
    std::atomic<std::uint64_t> features{0};
    std::atomic<bool> features_known{false};
    std::atomic<bool> session_active{false};
    // The peak of the last microphone chunk, as the bits of an f32.
    const std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
    const std::shared_ptr<std::atomic<std::uint64_t>> local_counter;
    // Media messages dropped because the media queue was full or closed.
    const std::shared_ptr<std::atomic<std::uint64_t>> drops;
    const std::shared_ptr<core::recording::RecorderSlot> recorder_slot;
    const std::shared_ptr<core::audio::JitterStreams> jitter;  // created with one stream

    std::mutex repaint_mutex;  // guards repaint
    std::function<void()> repaint;
};

// What call::view copies out for the window.
struct CallView {
    std::optional<std::uint64_t> features;  // present once the peer announced them
    std::optional<std::string> error;
    std::uint64_t unread = 0;
    float mic_level = 0.0f;
    std::optional<Invitation> invitation;
    bool in_session = false;
    bool mic_on = false;
    bool camera_on = false;
    bool peer_mic = false;
    bool peer_camera = false;
    RecordingScope recording;
};

struct VideoUnchanged {};
struct VideoCleared {};
using VideoUpdate = std::variant<VideoUnchanged, VideoCleared, Picture>;

// What a media callback needs to send.
struct MediaSender {
    core::Sender<core::SessionMessage> media;
    std::shared_ptr<std::atomic<std::uint64_t>> drops;
    std::shared_ptr<core::recording::RecorderSlot> recorder_slot;
};

struct CallQueues {
    core::Receiver<core::SessionMessage> control;
    core::Receiver<core::SessionMessage> media;
};

std::shared_ptr<CallState> new_state(std::shared_ptr<core::media::MediaDevices> devices, bool customer);
std::shared_ptr<CallState> new_state_without_devices(bool customer);

// "o suporte" on the customer's side, else "o cliente".
std::string_view peer_name(const CallState& state);

// Starts the call part of a session: new queues (the old senders released), the chat cleared,
// the peer's media, picture, invitation, scope and error reset, the playback streams emptied,
// the features unannounced; returns the receivers the session loop forwards to the peer.
CallQueues begin_session(CallState& state);
// Ends it: the recorder finished, the queue senders and the devices released (outside the
// lock), pictures, invitation and scope cleared. The chat list stays. Safe to call twice.
void end_session(CallState& state);

void request_repaint(CallState& state);
void set_repaint(CallState& state, std::function<void()> callback);

// Appends with the state mutex held: counts unread peer lines, keeps the newest 2,000.
void push_entry(ChatLog& chat, ChatKind kind, std::string text, std::uint64_t time_ms);
// Adds a notice stamped now (offered to the recorder first) and repaints.
void push_notice(CallState& state, std::string text);
void push_notice_text(CallState& state, std::string_view text);
// Hands an event to the slot's recorder, if any.
using core::recording::record_event;
// The speaker callback's state and the callback itself.
using core::audio::speaker_fill;
using core::audio::SpeakerFeed;

// Queues a control message without waiting; false without a session or when the queue is full
// or closed (the message is dropped).
bool send(CallState& state, core::SessionMessage message);
std::optional<MediaSender> media_sender(CallState& state);
// Ok, or the text telling the user why the feature cannot be used now.
std::expected<void, std::string> check_feature(CallState& state, std::uint64_t bit);
// Tells the peer whether this side's microphone and camera are on (when it has calls).
void send_media_state(CallState& state);
std::expected<void, std::string> send_chat(CallState& state, std::string_view text);

CallView view(CallState& state);
void dismiss_error(CallState& state);
VideoUpdate take_remote_video(CallState& state, std::uint64_t& last_seen);
VideoUpdate take_local_video(CallState& state, std::uint64_t& last_seen);
std::unique_lock<std::mutex> lock_state(CallState& state);

// A device error as the user sees it: its own text, without the "captura de tela: " that the
// capture error kind's display puts in front.
std::string device_error_text(const core::CoreError& error);

// Acts on one of the peer's call messages (Chat, MediaState, CallInvite, Audio, Video,
// Recording); any other message is dropped. Runs on the session's task and awaits the opening
// of the speaker on the blocking pool, so the strand keeps running meanwhile. Camera pictures
// are queued for the decoder, which shows them in order once decoded.
asio::awaitable<void> handle_message(std::shared_ptr<CallState> state, core::SessionMessage message);

// "Velmora/Gravações" under the user's Documents folder, or under a private per-user folder
// when there is none. Not created here.
std::filesystem::path recordings_dir();

// Unix time in milliseconds.
std::uint64_t now_unix_ms();

}  // namespace telvano::app::call
