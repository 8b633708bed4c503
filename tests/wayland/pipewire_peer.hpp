#pragma once
// PipeWire clients of the test's own on the session's PipeWire server: one that destroys a node
// (as the server does when the stream goes away), and a video source that sends pictures in a
// layout of the test's choosing, stride and format included.

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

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
        if (context_) pw_context_destroy(context_);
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

// A video source node that sends a picture of one colour every 20 ms, in `format`, with
// `stride` bytes per row (written into each buffer's chunk as it is). `late_first`: as a
// compositor's stream whose first picture went out before the reader's link was there, it sends
// one picture each time it starts streaming again, none the first time. `damaged`: from the
// second picture on, only the square kDamaged changes (its colour counts the pictures), and each
// picture says so in its damage metadata.
class VideoSource : public PipeWirePeer {
public:
    static constexpr spa_point kDamagedAt{8, 8};
    static constexpr spa_rectangle kDamagedSize{8, 8};

    VideoSource(spa_video_format format, std::uint32_t width, std::uint32_t height, std::int32_t stride,
                std::uint32_t rgb, bool late_first = false, bool damaged = false)
        : format_(format),
          width_(width),
          height_(height),
          stride_(stride),
          rgb_(rgb),
          late_first_(late_first),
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
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_rectangle size{width, height};
        const spa_fraction rate{0, 1}, max_rate{30, 1}, min_rate{1, 1};
        const spa_pod* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_rate, &max_rate)));
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          &param, 1);
        timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), on_timer, this);
        timespec every{0, 20'000'000};
        if (!late_first_) pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &every, &every, false);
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

private:
    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<VideoSource*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node_ = pw_stream_get_node_id(self->stream_);
            pw_thread_loop_signal(self->loop_, false);
        }
        if (state == PW_STREAM_STATE_STREAMING && self->late_first_ && self->starts_++ > 0)
            pw_stream_trigger_process(self->stream_);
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
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (b == nullptr) return;
        spa_data& d = b->buffer->datas[0];
        const std::size_t row =
            std::max<std::size_t>(std::size_t(std::max(self->stride_, 0)), self->width_ * 4);
        if (d.data != nullptr) {
            auto* bytes = static_cast<std::uint8_t*>(d.data);
            for (std::uint32_t y = 0; y < self->height_ && (y + 1) * row <= d.maxsize; ++y) {
                std::memset(bytes + y * row, 0xee, row);  // padding a reader must skip
                for (std::uint32_t x = 0; x < self->width_; ++x) {
                    const bool square = self->damaged_ && std::int32_t(x) >= kDamagedAt.x &&
                                        std::int32_t(x) < kDamagedAt.x + std::int32_t(kDamagedSize.width) &&
                                        std::int32_t(y) >= kDamagedAt.y &&
                                        std::int32_t(y) < kDamagedAt.y + std::int32_t(kDamagedSize.height);
                    const std::uint32_t rgb = square ? self->pictures_ * 0x010203u : self->rgb_;
                    std::uint8_t* p = bytes + y * row + x * 4;
                    p[0] = rgb & 0xff;
                    p[1] = rgb >> 8 & 0xff;
                    p[2] = rgb >> 16 & 0xff;
                    p[3] = 0xff;
                }
            }
        }
        if (auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage); meta && self->damaged_) {
            auto* regions = static_cast<spa_meta_region*>(meta->data);
            const std::size_t room = meta->size / sizeof(spa_meta_region);
            // The first picture is all new: a region as large as the picture.
            regions[0].region = self->pictures_ == 0 ? spa_region{{0, 0}, {self->width_, self->height_}}
                                                     : spa_region{kDamagedAt, kDamagedSize};
            if (room > 1) regions[1].region = spa_region{{0, 0}, {0, 0}};
        }
        ++self->pictures_;
        d.chunk->offset = 0;
        d.chunk->stride = self->stride_;
        d.chunk->size = static_cast<std::uint32_t>(row * self->height_);
        d.chunk->flags = 0;
        pw_stream_queue_buffer(self->stream_, b);
    }

    spa_video_format format_;
    std::uint32_t width_, height_;
    std::int32_t stride_;
    std::uint32_t rgb_;
    bool late_first_;
    bool damaged_;
    int starts_ = 0;
    std::uint32_t pictures_ = 0;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    std::uint32_t node_ = SPA_ID_INVALID;
};

}  // namespace telvano::test
