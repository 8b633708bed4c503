#pragma once
// PipeWire clients of the test's own on the session's PipeWire server: one that destroys a node
// (as the server does when the stream goes away), and a video source that sends pictures in a
// layout of the test's choosing, stride and format included.

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wayland/pipewire_stream.hpp"

namespace telvano::test {

// 0xRRGGBB at (x, y) of BGRx rows `stride` bytes apart.
inline std::uint32_t rgb_at_bgra(const std::uint8_t* pixels, std::size_t stride, std::uint32_t x,
                                 std::uint32_t y) {
    const std::uint8_t* p = pixels + y * stride + std::size_t(x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

inline void pipewire_init() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A thread loop with a connection to the server, for one test.
class PipeWirePeer {
public:
    PipeWirePeer() {
        pipewire_init();
        loop_ = pw_thread_loop_new("pw-test", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!loop_ || !context_ || pw_thread_loop_start(loop_) < 0) throw std::runtime_error("pipewire loop");
        Lock lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) throw std::runtime_error("no PipeWire server");
    }
    ~PipeWirePeer() {
        if (loop_) pw_thread_loop_stop(loop_);
        if (core_) pw_core_disconnect(core_);
        if (context_) platform::pipewire::destroy_context(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
    }
    PipeWirePeer(const PipeWirePeer&) = delete;
    PipeWirePeer& operator=(const PipeWirePeer&) = delete;

    // Destroys the node with global id `id`, as its owner going away would; true when the server
    // took the request.
    bool destroy_node(std::uint32_t id) {
        Lock lock(loop_);
        pw_registry* registry = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        pw_registry_destroy(registry, id);
        const bool done = sync_locked();
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        return done;
    }

protected:
    struct Lock {
        explicit Lock(pw_thread_loop* l) : loop(l) { pw_thread_loop_lock(loop); }
        ~Lock() { pw_thread_loop_unlock(loop); }
        pw_thread_loop* loop;
    };

    // A round trip to the server, with the loop locked.
    bool sync_locked() {
        struct Waiter {
            pw_thread_loop* loop;
            int seq = -1;
            bool done = false;
        } w{loop_};
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void* data, std::uint32_t id, int seq) {
                auto* w = static_cast<Waiter*>(data);
                if (id == PW_ID_CORE && seq == w->seq) {
                    w->done = true;
                    pw_thread_loop_signal(w->loop, false);
                }
            };
            return e;
        }();
        spa_hook hook{};
        pw_core_add_listener(core_, &hook, &events, &w);
        w.seq = pw_core_sync(core_, PW_ID_CORE, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!w.done && std::chrono::steady_clock::now() < deadline) pw_thread_loop_timed_wait(loop_, 1);
        spa_hook_remove(&hook);
        return w.done;
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
};

// A video source node that sends pictures of one colour in `format`, with `stride` bytes per row
// (written into each buffer's chunk as it is), as `sending` says. `damaged`: from the second
// picture on, only the square kDamaged changes (its colour counts the pictures), and each picture
// says so in its damage metadata.
class VideoSource : public PipeWirePeer {
public:
    static constexpr spa_point kDamagedAt{8, 8};
    static constexpr spa_rectangle kDamagedSize{8, 8};

    enum class Sending {
        Steadily,   // a picture every 20 ms
        LateFirst,  // as a compositor's stream whose first picture went out before the reader's
                    // link was there: one each time it starts streaming again, none the first time
        OnDemand,   // one at each send(), all of colour 0xIINNNN: the id of the buffer it is in
                    // and its number
    };

    VideoSource(spa_video_format format, std::uint32_t width, std::uint32_t height, std::int32_t stride,
                std::uint32_t rgb, Sending sending = Sending::Steadily, bool damaged = false)
        : format_(format),
          width_(width),
          height_(height),
          stride_(stride),
          rgb_(rgb),
          sending_(sending),
          damaged_(damaged) {
        Lock lock(loop_);
        stream_ = pw_stream_new(core_, "telvano-test-source",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = on_param;
            e.process = on_process;
            e.state_changed = on_state;
            e.add_buffer = on_add_buffer;
            e.remove_buffer = on_remove_buffer;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t storage[1024];
        const spa_pod* param = enum_format(storage, sizeof storage);
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          &param, 1);
        timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), on_timer, this);
        timespec every{0, 20'000'000};
        if (sending_ == Sending::Steadily)
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &every, &every, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (node_ == SPA_ID_INVALID && std::chrono::steady_clock::now() < deadline)
            pw_thread_loop_timed_wait(loop_, 1);
        if (node_ == SPA_ID_INVALID) throw std::runtime_error("the test's video source has no node");
    }
    ~VideoSource() {
        Lock lock(loop_);
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
    }

    std::uint32_t node_id() const { return node_; }

    // OnDemand: the next picture into the next free buffer, if there is one, and a cycle of the
    // graph, which also gives the reader's spent buffers back. The picture's number, or nothing
    // when no buffer was free.
    std::optional<std::uint32_t> send() {
        Lock lock(loop_);
        std::optional<std::uint32_t> sent;
        if (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
            sent = pictures_;
            fill(b);
        }
        pw_stream_trigger_process(stream_);
        return sent;
    }

    // Offers only pictures of width x height from now on, as a compositor does when its monitor
    // changes: the link agrees on that format and a new set of buffers.
    void resize(std::uint32_t width, std::uint32_t height) {
        Lock lock(loop_);
        width_ = width;
        height_ = height;
        stride_ = std::int32_t(width) * 4;
        buffers_.clear();
        std::uint8_t storage[1024];
        const spa_pod* param = enum_format(storage, sizeof storage);
        pw_stream_update_params(stream_, &param, 1);
    }

    // Whether it streams with a set of buffers for pictures of width x height.
    bool streams_at(std::uint32_t width, std::uint32_t height) {
        Lock lock(loop_);
        return streaming_ && !buffers_.empty() && width_ == width && height_ == height;
    }

private:
    const spa_pod* enum_format(std::uint8_t* storage, std::size_t size) const {
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, static_cast<std::uint32_t>(size));
        const spa_rectangle picture{width_, height_};
        const spa_fraction rate{0, 1}, max_rate{30, 1}, min_rate{1, 1};
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(format_), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&picture),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_rate, &max_rate)));
    }

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<VideoSource*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node_ = pw_stream_get_node_id(self->stream_);
            pw_thread_loop_signal(self->loop_, false);
        }
        self->streaming_ = state == PW_STREAM_STATE_STREAMING;
        if (state == PW_STREAM_STATE_STREAMING && self->sending_ == Sending::LateFirst && self->starts_++ > 0)
            pw_stream_trigger_process(self->stream_);
    }

    // The stream adds a set's buffers in the order of their ids, and removes the whole set.
    static void on_add_buffer(void* data, pw_buffer* b) {
        static_cast<VideoSource*>(data)->buffers_.push_back(b);
    }
    static void on_remove_buffer(void* data, pw_buffer*) {
        static_cast<VideoSource*>(data)->buffers_.clear();
    }

    std::uint32_t buffer_id(pw_buffer* b) const {
        return static_cast<std::uint32_t>(std::find(buffers_.begin(), buffers_.end(), b) - buffers_.begin());
    }

    static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<VideoSource*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        std::uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const std::int32_t row = std::max<std::int32_t>(self->stride_, std::int32_t(self->width_) * 4);
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(row * std::int32_t(self->height_)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(row),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        const spa_pod* damage = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region) * 4)));
        const spa_pod* params[2] = {buffers, damage};
        pw_stream_update_params(self->stream_, params, self->damaged_ ? 2 : 1);
    }

    static void on_timer(void* data, std::uint64_t) {
        pw_stream_trigger_process(static_cast<VideoSource*>(data)->stream_);
    }

    static void on_process(void* data) {
        auto* self = static_cast<VideoSource*>(data);
        if (self->sending_ == Sending::OnDemand) return;  // send() fills the buffer before the cycle
        if (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) self->fill(b);
    }

    // The next picture into `b`, which then goes out.
    void fill(pw_buffer* b) {
        spa_data& d = b->buffer->datas[0];
        const std::size_t row = std::max<std::size_t>(std::size_t(std::max(stride_, 0)), width_ * 4);
        const std::uint32_t colour =
            sending_ == Sending::OnDemand ? buffer_id(b) << 16 | (pictures_ & 0xffff) : rgb_;
        if (d.data != nullptr) {
            auto* bytes = static_cast<std::uint8_t*>(d.data);
            for (std::uint32_t y = 0; y < height_ && (y + 1) * row <= d.maxsize; ++y) {
                std::memset(bytes + y * row, 0xee, row);  // padding a reader must skip
                for (std::uint32_t x = 0; x < width_; ++x) {
                    const bool square = damaged_ && std::int32_t(x) >= kDamagedAt.x &&
                                        std::int32_t(x) < kDamagedAt.x + std::int32_t(kDamagedSize.width) &&
                                        std::int32_t(y) >= kDamagedAt.y &&
                                        std::int32_t(y) < kDamagedAt.y + std::int32_t(kDamagedSize.height);
                    const std::uint32_t rgb = square ? pictures_ * 0x010203u : colour;
                    std::uint8_t* p = bytes + y * row + x * 4;
                    p[0] = rgb & 0xff;
                    p[1] = rgb >> 8 & 0xff;
                    p[2] = rgb >> 16 & 0xff;
                    p[3] = 0xff;
                }
            }
        }
        if (auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage); meta && damaged_) {
            auto* regions = static_cast<spa_meta_region*>(meta->data);
            const std::size_t room = meta->size / sizeof(spa_meta_region);
            // The first picture is all new: a region as large as the picture.
            regions[0].region =
                pictures_ == 0 ? spa_region{{0, 0}, {width_, height_}} : spa_region{kDamagedAt, kDamagedSize};
            if (room > 1) regions[1].region = spa_region{{0, 0}, {0, 0}};
        }
        ++pictures_;
        d.chunk->offset = 0;
        d.chunk->stride = stride_;
        d.chunk->size = static_cast<std::uint32_t>(row * height_);
        d.chunk->flags = 0;
        pw_stream_queue_buffer(stream_, b);
    }

    spa_video_format format_;
    std::uint32_t width_, height_;
    std::int32_t stride_;
    std::uint32_t rgb_;
    Sending sending_;
    bool damaged_;
    int starts_ = 0;
    bool streaming_ = false;
    std::vector<pw_buffer*> buffers_;
    std::uint32_t pictures_ = 0;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    std::uint32_t node_ = SPA_ID_INVALID;
};

}  // namespace telvano::test
