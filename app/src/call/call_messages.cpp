// The peer's call messages: chat lines, its media state, invitations, audio, camera pictures and
// recording announcements.

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "call/call.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/media/adpcm.hpp"
#include "telvano/core/media/video_decode.hpp"
#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/text/chat_text.hpp"

namespace telvano::app::call {

namespace {

namespace rec = core::recording;
namespace msg = core::msg;

inline constexpr std::size_t kMaxAudioBytes = 2'006;
inline constexpr std::size_t kMaxAudioSamples = 4'000;

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_app::call");
    return log;
}

std::string_view on_off(bool on) {
    return on ? "ligou" : "desligou";
}

void on_chat(CallState& state, const msg::Chat& chat) {
    std::optional<std::string> cleaned = core::session::sanitize_chat(chat.text);
    if (!cleaned) return;
    record_event(*state.recorder_slot, rec::event::Chat{*cleaned, true});
    {
        std::lock_guard lk(state.mutex);
        push_entry(state.chat, ChatKind::Peer, std::move(*cleaned), now_unix_ms());
    }
    request_repaint(state);
}

void on_media_state(CallState& state, const msg::MediaState& ms) {
    bool old_mic = false, old_cam = false;
    {
        std::lock_guard lk(state.mutex);
        old_mic = std::exchange(state.peer_mic, ms.mic);
        old_cam = std::exchange(state.peer_camera, ms.cam);
        if (!ms.cam) {
            state.remote_picture.reset();
            ++state.camera_epoch;
        }
        // Stops the speaker here, under the lock: its thread never takes the state mutex.
        if (!ms.mic) state.speaker.reset();
    }
    if (ms.mic != old_mic)
        push_notice(state, fmt::format("{} {} o microfone", peer_name(state), on_off(ms.mic)));
    if (ms.cam != old_cam)
        push_notice(state, fmt::format("{} {} a câmera", peer_name(state), on_off(ms.cam)));
    if (!ms.mic) {
        std::lock_guard lk(state.jitter->mutex);
        for (auto& s : state.jitter->streams) s.reset();
    }
}

void on_invite(CallState& state, const msg::CallInvite& invite) {
    if (!state.customer || (!invite.audio && !invite.video)) return;
    {
        std::lock_guard lk(state.mutex);
        state.invitation = Invitation{invite.audio, invite.video};
    }
    const char* text = invite.audio && invite.video ? "o suporte convidou para ligar o microfone e a câmera"
                       : invite.audio               ? "o suporte convidou para ligar o microfone"
                                                    : "o suporte convidou para ligar a câmera";
    push_notice_text(state, text);
}

void on_recording(CallState& state, const msg::Recording& r) {
    if (!state.customer) return;
    {
        std::lock_guard lk(state.mutex);
        state.recording = r.active ? RecordingScope(r.mode) : std::nullopt;
    }
    if (r.active) {
        push_notice(state, fmt::format("o suporte começou a gravar ({})", r.mode == core::RecordingMode::Full
                                                                              ? "sessão completa"
                                                                              : "áudio e vídeo da chamada"));
    } else {
        push_notice_text(state, "o suporte parou de gravar");
    }
}

core::Result<Picture> decode_jpeg(const core::VideoFrame& frame) {
    core::Result<core::video::Picture> p = core::video::decode_frame(frame);
    if (!p) return core::fail(std::move(p.error()));
    return Picture{std::move(p->data), p->width, p->height};
}

// Decodes and shows one picture, unless its session ended or the peer's camera went off since
// it came in. The recorder gets every valid picture of the session.
void show_picture(CallState& state, PendingPicture pending) {
    core::Result<Picture> picture =
        state.decode_picture ? state.decode_picture(pending.frame) : decode_jpeg(pending.frame);
    if (!picture) {
        logger()->warn("quadro de câmera inválido descartado");
        return;
    }
    {
        std::lock_guard lk(state.mutex);
        if (state.generation != pending.generation) return;
    }
    record_event(*state.recorder_slot, rec::event::Video{std::move(pending.frame), !state.customer});
    {
        std::lock_guard lk(state.mutex);
        if (state.generation != pending.generation || state.camera_epoch != pending.camera_epoch) return;
        state.peer_camera = true;
        state.remote_picture = std::move(*picture);
    }
    state.remote_counter.fetch_add(1);
    request_repaint(state);
}

// On the blocking pool until no picture waits; only one such job runs, which keeps the order.
void decode_pictures(const std::shared_ptr<CallState>& state) {
    for (;;) {
        std::optional<PendingPicture> next;
        {
            std::lock_guard lk(state->mutex);
            if (state->pictures.empty()) {
                state->decoding = false;
                return;
            }
            next.emplace(std::move(state->pictures.front()));
            state->pictures.pop_front();
            if (next->generation != state->generation) continue;  // an ended session's
        }
        try {
            show_picture(*state, std::move(*next));
        } catch (const std::exception&) {
            // An allocation that failed: the job must go on, or no later picture would be shown.
            logger()->warn("quadro de câmera inválido descartado");
        }
    }
}

// A picture can take the decoder far longer than a message takes to arrive: it is decoded off
// the session's task, so that input, the screen stream and the commands go on meanwhile.
void on_video(const std::shared_ptr<CallState>& state, core::VideoFrame frame) {
    std::optional<PendingPicture> dropped;
    bool start = false;
    {
        std::lock_guard lk(state->mutex);
        if (state->pictures.size() >= kMaxPendingPictures) {
            dropped.emplace(std::move(state->pictures.front()));
            state->pictures.pop_front();
        }
        state->pictures.push_back(PendingPicture{std::move(frame), state->generation, state->camera_epoch});
        start = !std::exchange(state->decoding, true);
    }
    dropped.reset();
    if (start) core::spawn_blocking_detached([state] { decode_pictures(state); });
}

// Device rates the feed accepts: outside them (a rate of 0 would be taken as 1), sizing the
// source for one buffer could ask for millions of samples.
inline constexpr std::uint32_t kMinSpeakerRate = 8'000;
inline constexpr std::uint32_t kMaxSpeakerRate = 384'000;

// The speaker callback: the feed, and silence after the one warning should it ever throw or the
// device report a rate it cannot have.
struct GuardedSpeaker {
    core::audio::SpeakerFeed feed;
    bool failed = false;

    void operator()(std::span<float> out, std::uint32_t rate, std::uint16_t channels) {
        if (!failed && (rate < kMinSpeakerRate || rate > kMaxSpeakerRate)) {
            logger()->warn("taxa de amostragem inválida no alto-falante: {} Hz; tocando silêncio", rate);
            failed = true;
        }
        if (!failed) {
            try {
                core::audio::speaker_fill(feed, out, rate, channels);
                return;
            } catch (const std::exception& e) {
                logger()->warn("alto-falante parou: {}", e.what());
            } catch (...) {
                logger()->warn("alto-falante parou: {}", "exceção desconhecida");
            }
            failed = true;
        }
        std::fill(out.begin(), out.end(), 0.0f);
    }
};

// A decoded chunk and what remains to be done for it.
struct AudioStep {
    std::vector<std::int16_t> samples;
    bool open_speaker = false;
    std::uint64_t generation = 0;
};

std::optional<AudioStep> accept_audio(CallState& state, core::AudioChunk chunk) {
    AudioStep step;
    if (chunk.data.size() > kMaxAudioBytes ||
        !core::adpcm::decode_into(core::ByteView(chunk.data), kMaxAudioSamples, step.samples)) {
        logger()->warn("pedaço de áudio inválido descartado");
        return std::nullopt;
    }
    record_event(*state.recorder_slot, rec::event::Audio{std::move(chunk), !state.customer});
    std::lock_guard lk(state.mutex);
    step.open_speaker = !state.speaker && state.queues.has_value();
    step.generation = state.generation;
    return step;
}

core::Result<core::media::DeviceHandlePtr> open_speaker(
    const std::shared_ptr<core::media::MediaDevices>& devices,
    std::shared_ptr<core::audio::JitterStreams> jitter) {
    try {
        return devices->open_speaker(GuardedSpeaker{core::audio::SpeakerFeed(std::move(jitter))});
    } catch (const std::exception& e) {
        return core::fail(core::CoreError::capture(e.what()));
    } catch (...) {
        return core::fail(core::CoreError::capture("exceção desconhecida"));
    }
}

// Stores what the open gave, unless the session it was opened for has ended meanwhile.
void store_speaker(CallState& state, std::uint64_t generation,
                   core::Result<core::media::DeviceHandlePtr> opened) {
    core::media::DeviceHandlePtr released;
    std::optional<std::string> failure;
    {
        std::lock_guard lk(state.mutex);
        if (state.generation != generation || !state.queues) {
            if (opened) released = std::move(*opened);
        } else if (opened) {
            released = std::exchange(state.speaker, std::move(*opened));
        } else {
            const std::string cause = device_error_text(opened.error());
            if (!state.error) {
                failure = cause;
                state.error = fmt::format("alto-falante: {}", cause);
            }
            released = std::exchange(state.speaker, core::media::placeholder_handle());
        }
    }
    released.reset();
    if (failure) {
        logger()->warn("sem alto-falante: {}", *failure);
        request_repaint(state);
    }
}

void append_audio(CallState& state, const std::vector<std::int16_t>& samples) {
    std::lock_guard lk(state.jitter->mutex);
    if (!state.jitter->streams.empty()) core::audio::push_samples(state.jitter->streams.front(), samples);
}

asio::awaitable<void> on_audio(std::shared_ptr<CallState> state, core::AudioChunk chunk) {
    std::optional<AudioStep> step = accept_audio(*state, std::move(chunk));
    if (!step) co_return;
    if (step->open_speaker) {
        // Opening a device may take seconds: off the session's strand, which the screen stream
        // shares. The session reads its next message only after this one, so order holds.
        auto job = [devices = state->devices, jitter = state->jitter] {
            return open_speaker(devices, jitter);
        };
        core::Result<core::media::DeviceHandlePtr> opened = co_await core::spawn_blocking(std::move(job));
        store_speaker(*state, step->generation, std::move(opened));
    }
    append_audio(*state, step->samples);
}

}  // namespace

asio::awaitable<void> handle_message(std::shared_ptr<CallState> state, core::SessionMessage message) {
    CallState& s = *state;
    if (auto* chat = std::get_if<msg::Chat>(&message)) {
        on_chat(s, *chat);
    } else if (auto* ms = std::get_if<msg::MediaState>(&message)) {
        on_media_state(s, *ms);
    } else if (auto* invite = std::get_if<msg::CallInvite>(&message)) {
        on_invite(s, *invite);
    } else if (auto* rec_msg = std::get_if<msg::Recording>(&message)) {
        on_recording(s, *rec_msg);
    } else if (auto* frame = std::get_if<core::VideoFrame>(&message)) {
        on_video(state, std::move(*frame));
    } else if (auto* chunk = std::get_if<core::AudioChunk>(&message)) {
        core::AudioChunk c = std::move(*chunk);
        co_await on_audio(state, std::move(c));
    }
}

}  // namespace telvano::app::call
