/*
 * Captures a PipeWire video node as raw 32-bit pictures, driven by the thread that calls it.
 * Connecting first makes sure that the node exists, then asks for it; PipeWire's callbacks, run
 * while the loop is iterated, record phases and flags in one shared state that waiting turns into
 * events. Taking the newest picture drains the queued buffers and keeps the last one held, so its
 * pixels last until the release, the next take or a format change. The first cause that ends a
 * stream is kept and decides what is reported afterwards. A separate short-lived connection asks
 * the server which instance it is.
 */
#include "wayland/pipewire_stream.hpp"

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvano::platform::pipewire {
namespace {

// Bigger pictures than this are refused before anything is allocated for them.
constexpr std::uint32_t kMaxSide = 16384;
// Damage rectangles asked per buffer; more damage comes as fewer, larger ones.
constexpr int kMaxRegions = 32;
// How long a stream may stream without its first picture before it is nudged.
constexpr std::chrono::milliseconds kFirstPictureWait{1000};

// A table of PipeWire callbacks of `version`: those `set` fills in, no others.
template <class Events, class Set>
constexpr Events listeners(std::uint32_t version, Set set) {
    // Value-initialised, so callbacks that `set` leaves alone are null, which PipeWire skips when
    // it emits an event.
    Events e{};
    e.version = version;
    set(e);
    return e;
}

// Both ways into PipeWire call this before anything else; call_once also makes a second thread
// wait until pw_init has finished.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The fallback matters because the result goes to fmt::format, which does not accept a null
// string.
const char* format_name(std::uint32_t format) {
    const char* name = spa_debug_type_find_short_name(spa_type_video_format, format);
    return name ? name : "?";
}

}  // namespace

// Its address is the `data` of every callback and its hooks are linked into PipeWire's lists, so
// it must stay where it was allocated; moving a reader moves the pointer alone.
struct StreamReader::Impl {
    std::uint32_t node = 0;
    pw_loop* loop = nullptr;
    // Tells the destructor whether a pw_loop_leave is owed.
    bool entered = false;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook core_listener{};
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};
    struct Link {
        pw_link* proxy = nullptr;
        spa_hook hook{};
    };
    // Held by pointer because a hook is a node of PipeWire's listener list: growth of the vector
    // must not move it.
    std::vector<std::unique_ptr<Link>> links;
    spa_source* wake_source = nullptr;

    // Where the stream is: one state, with the reason when it ended.
    enum class Phase {
        Syncing,       // connect() waits for the server to list its nodes
        Linking,       // the stream asked for the node
        Linked,        // the stream is connected, no format agreed on yet
        Formatted,     // a format is agreed on: pictures can be read
        Reformatting,  // the format was taken back after one had been agreed on
        Ended,         // `reason` says why, `ended_by` by whom
    };
    enum class EndedBy {
        Refusal,     // what the stream sent was refused
        Producer,    // the producer took it away (the node went)
        ServerLost,  // the connection to the PipeWire server was lost
    };
    // Goes Syncing, Linking, Linked, Formatted, then back and forth between Formatted and
    // Reformatting as formats change. Any phase can go to Ended, and nothing leaves it.
    Phase phase = Phase::Syncing;
    EndedBy ended_by = EndedBy::Refusal;
    std::string reason;

    // The number of our own round trip, so that a `done` for another one does not end Syncing.
    int sync_seq = -1;
    bool node_present = false;
    // Events between two waits.
    bool woken = false;
    // Set by on_process and cleared by newest(), not by wait(): until the pictures are taken,
    // wait() for a picture returns at once.
    bool picture_pending = false;
    // The first picture: when it started streaming without one, for the nudge.
    bool pictures_seen = false;
    // Absent before streaming and after a nudge; each entry into the streaming state sets it
    // again.
    std::optional<std::chrono::steady_clock::time_point> streaming_since;

    // The size last agreed on; damage is clipped to it and buffers are measured against it.
    std::uint32_t width = 0, height = 0;
    bool whole_next = true;  // the next picture says nothing of what changed
    // The buffer that the last picture handed out points into, not yet given back to the stream.
    pw_buffer* held = nullptr;

    bool ended() const { return phase == Phase::Ended; }

    // Takes things down in the reverse of their dependence: stream, links and registry before the
    // core, the core before the context, the loop last. Every step is conditional because
    // connect() can return early with just part of it built.
    ~Impl() {
        if (stream) {
            if (held) pw_stream_queue_buffer(stream, held);
            // The hook goes first because destroying the stream changes its state, and on_state
            // must not run on an object being destroyed.
            spa_hook_remove(&stream_listener);
            pw_stream_destroy(stream);
        }
        for (auto& l : links) {
            spa_hook_remove(&l->hook);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(l->proxy));
        }
        if (registry) {
            spa_hook_remove(&registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&core_listener);
            pw_core_disconnect(core);
        }
        if (context) destroy_context(context);
        // The source belongs to the loop, so it has to go while the loop still exists.
        if (wake_source) pw_loop_destroy_source(loop, wake_source);
        if (loop) {
            if (entered) pw_loop_leave(loop);
            pw_loop_destroy(loop);
        }
    }

    // The first cause wins. When the node is removed and the stream is then disconnected, the
    // reason stays the removal, and gone() stays true.
    void end(std::string why, EndedBy by = EndedBy::Refusal) {
        if (ended()) return;
        phase = Phase::Ended;
        ended_by = by;
        reason = std::move(why);
    }

    // --- PipeWire's callbacks, all on the capture thread inside pw_loop_iterate ---

    static void on_core_done(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        // The server answers in order, so by this `done` the nodes that existed at the time of the
        // sync have gone through on_global and `node_present` can be relied on.
        if (id == PW_ID_CORE && seq == self->sync_seq && self->phase == Phase::Syncing)
            self->phase = Phase::Linking;
    }

    static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        // An -EPIPE on the core is the lost connection. Other core errors end the stream as a
        // refusal, and errors on other objects are left aside here. `res` is a negative errno,
        // hence the sign change for strerror.
        if (id == PW_ID_CORE && res == -EPIPE)
            self->end("conexão com o PipeWire perdida", EndedBy::ServerLost);
        else if (id == PW_ID_CORE)
            self->end(fmt::format("PipeWire: {}", message ? message : std::strerror(-res)));
    }

    static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        // Ids are shared by all kinds of objects, so the type is compared as well as the number.
        if (id == self->node && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) self->node_present = true;
        // A link into this stream: its state tells whether the two sides agreed on a format.
        if (self->stream == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == nullptr)
            return;
        const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
        // The property is decimal text, so the stream's own id is turned into text to compare: 57
        // matches "57".
        if (input == nullptr || std::to_string(pw_stream_get_node_id(self->stream)) != input) return;
        auto* link = static_cast<pw_link*>(
            pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
        if (link == nullptr) return;
        auto& watched = self->links.emplace_back(std::make_unique<Link>());
        watched->proxy = link;
        // Binding alone reports nothing here; the listener is what brings on_link_info the link's
        // states. The entry is kept until the reader is destroyed.
        pw_link_add_listener(link, &watched->hook, &kLinkEvents, self);
    }

    static void on_link_info(void* data, const pw_link_info* info) {
        auto* self = static_cast<Impl*>(data);
        // `state` counts as news only when the change mask names it; other updates of the link are
        // passed over.
        if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) && info->state == PW_LINK_STATE_ERROR)
            self->end(fmt::format("transmissão PipeWire: a ligação falhou: {}",
                                  info->error ? info->error : "erro"));
    }

    static void on_global_remove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        // Marked as the producer's doing, so that gone() tells it apart from a stream that was
        // refused.
        if (id == self->node)
            self->end("a transmissão de tela do compositor foi removida", EndedBy::Producer);
    }

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        // Being unconnected is normal in Linking, where the stream starts, and is ignored there.
        // In Linked it means that no format was ever agreed on; in later phases it is a plain
        // disconnection. After Ended, end() ignores it.
        if (state == PW_STREAM_STATE_ERROR) {
            self->end(fmt::format("transmissão PipeWire: {}", error ? error : "erro"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && self->phase != Phase::Linking) {
            // The session manager drops a stream whose link failed. Its owner taking the node
            // away has ended the stream already.
            self->end(self->phase == Phase::Linked
                          ? "transmissão PipeWire: nenhum formato em comum com a transmissão"
                          : "transmissão PipeWire desconectada");
        } else if (state != PW_STREAM_STATE_UNCONNECTED && self->phase == Phase::Linking) {
            self->phase = Phase::Linked;
        }
        // Later entries set the clock too, without effect once a picture has come, since
        // nudge_if_silent() looks at `pictures_seen` first.
        if (state == PW_STREAM_STATE_STREAMING) self->streaming_since = std::chrono::steady_clock::now();
    }

    static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format) return;
        // The stream has cleared its buffers before it tells of the format: the one held went
        // with them, and giving it back later would hand over a buffer of the new set.
        self->held = nullptr;
        // Tested after `held` is dropped: an ended reader must not give back a cleared buffer
        // either, in release() or in its destructor.
        if (self->ended()) return;
        if (param == nullptr) {
            // A null format takes the current one away, and newest() yields nothing until another
            // comes. A stream still in Linked stays there, so a later disconnection is still
            // reported as no common format.
            if (self->phase == Phase::Formatted) self->phase = Phase::Reformatting;
            return;
        }
        std::uint32_t media_type = 0, media_subtype = 0;
        spa_video_info_raw info{};
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
            self->end("formato de transmissão não pedido (não é vídeo sem compressão)");
            return;
        }
        // Both accepted formats take four bytes a pixel, which picture_in() counts on when it
        // computes a row.
        if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
            self->end(fmt::format("formato de pixel não pedido: {}", format_name(info.format)));
            return;
        }
        if (info.size.width == 0 || info.size.height == 0 || info.size.width > kMaxSide ||
            info.size.height > kMaxSide) {
            self->end(fmt::format("tamanho de imagem não pedido: {}x{}", info.size.width, info.size.height));
            return;
        }
        self->width = info.size.width;
        self->height = info.size.height;
        self->phase = Phase::Formatted;
        // Damage is relative to the picture before, and none of the new format has been handed
        // out, so the next one must count as changed everywhere.
        self->whole_next = true;

        std::uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[3];
        // Asks for 8 buffers, accepting 2 to 16, each with a single block: this is why datas[0] is
        // the one block read. The memory types are the two that check() accepts, so the lists must
        // change together.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // The header carries the corrupted flag that empty_buffer() looks at.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Room for 32 regions is preferred, but the producer may settle for as little as one.
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMaxRegions, sizeof(spa_meta_region),
                                     sizeof(spa_meta_region) * kMaxRegions)));
        pw_stream_update_params(self->stream, params, 3);
    }

    // Buffers are left queued here; several calls between two waits come to one pending event, and
    // newest() then drains them all.
    static void on_process(void* data) {
        auto* self = static_cast<Impl*>(data);
        self->picture_pending = true;
        self->pictures_seen = true;
    }

    // A stream's first picture goes to the readers linked when it starts, and now and then the
    // link is late for it: nothing then comes until the screen changes. Until the first picture
    // has come, the stream is paused and resumed now and then, which has the producer send it
    // again.
    void nudge_if_silent() {
        if (pictures_seen || !streaming_since || ended()) return;
        if (std::chrono::steady_clock::now() - *streaming_since < kFirstPictureWait) return;
        // Cleared before the pause and resume, so that the streaming state that follows starts a
        // new wait. Nudges are thus at least a second apart.
        streaming_since.reset();
        pw_stream_set_active(stream, false);
        pw_stream_set_active(stream, true);
    }

    static void on_wake(void* data, int fd, std::uint32_t) {
        std::uint64_t ignored = 0;
        // Reads until nothing is left, or the loop would find the descriptor readable again at
        // once. The descriptor must be non-blocking, since the last read finds it empty.
        while (::read(fd, &ignored, sizeof ignored) > 0) {
        }
        static_cast<Impl*>(data)->woken = true;
    }

    // These tables are static because PipeWire keeps a pointer to the table for as long as the
    // listener is registered.
    static constexpr auto kCoreEvents = listeners<pw_core_events>(PW_VERSION_CORE_EVENTS, [](auto& e) {
        e.done = on_core_done;
        e.error = on_core_error;
    });
    static constexpr auto kRegistryEvents =
        listeners<pw_registry_events>(PW_VERSION_REGISTRY_EVENTS, [](auto& e) {
            e.global = on_global;
            e.global_remove = on_global_remove;
        });
    static constexpr auto kLinkEvents =
        listeners<pw_link_events>(PW_VERSION_LINK_EVENTS, [](auto& e) { e.info = on_link_info; });
    static constexpr auto kStreamEvents = listeners<pw_stream_events>(PW_VERSION_STREAM_EVENTS, [](auto& e) {
        e.state_changed = on_state;
        e.param_changed = on_param;
        e.process = on_process;
    });

    // The damage of `b` added to `acc`; `acc` becomes absent (everything) when `b` has none.
    void add_damage(pw_buffer* b, std::optional<std::vector<core::Rect>>& acc) const {
        // Once one buffer's changes are unknown, the sum stays unknown, whatever later buffers
        // say.
        if (!acc) return;
        auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage);
        std::size_t found = 0;
        if (meta != nullptr) {
            spa_meta_region* region;
            spa_meta_for_each(region, meta) {
                // An invalid region, one without width or height, marks the end of the list.
                if (!spa_meta_region_is_valid(region)) break;
                const auto& r = region->region;
                // Corners are clipped rather than sizes. In a picture 1920 wide, a region at x -10
                // of width 50 gives 0 to 40, and one at 1900 of width 50 gives 1900 to 1920, so
                // width 20.
                const long x0 = std::clamp<long>(r.position.x, 0, width),
                           y0 = std::clamp<long>(r.position.y, 0, height);
                const long x1 = std::clamp<long>(long{r.position.x} + r.size.width, 0, width);
                const long y1 = std::clamp<long>(long{r.position.y} + r.size.height, 0, height);
                // Counted before the clipped size is tested: a region wholly outside the picture
                // adds no rectangle, but still shows that the producer reported its damage.
                ++found;
                if (x1 > x0 && y1 > y0)
                    acc->push_back(core::Rect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                                              static_cast<std::uint32_t>(x1 - x0),
                                              static_cast<std::uint32_t>(y1 - y0)});
            }
        }
        if (found == 0) acc.reset();
    }

    // True for a buffer that carries no usable picture. It must be asked before check(), which
    // reads datas[0] and its chunk without testing that they are there.
    static bool empty_buffer(pw_buffer* b) {
        spa_buffer* buf = b->buffer;
        if (buf->n_datas < 1) return true;
        if (auto* h = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
            h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            return true;
        const spa_chunk* c = buf->datas[0].chunk;
        return c == nullptr || c->size == 0 || (c->flags & SPA_CHUNK_FLAG_CORRUPTED);
    }

    // The buffer's picture, or why it cannot be read as one.
    Expected<Picture> check(pw_buffer* b) const {
        const spa_data& d = b->buffer->datas[0];
        if (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr)
            return std::unexpected(fmt::format("tipo de buffer não pedido: {}",
                                               spa_debug_type_find_short_name(spa_type_data_type, d.type)));
        return picture_in(BufferMemory{static_cast<const std::uint8_t*>(d.data), d.maxsize, d.chunk->offset,
                                       d.chunk->size, d.chunk->stride},
                          width, height);
    }
};

// Validates the layout without reading a pixel. The result points into `m`, so it lasts no longer
// than that memory.
Expected<Picture> picture_in(const BufferMemory& m, std::uint32_t width, std::uint32_t height) {
    if (m.data == nullptr) return std::unexpected("buffer sem memória mapeada");
    const std::size_t row = std::size_t(width) * 4;
    // The negative case comes first because the cast to an unsigned type would turn it into a huge
    // stride that passes the second test.
    if (m.stride < 0 || std::size_t(m.stride) < row || m.stride % 4 != 0)
        return std::unexpected(
            fmt::format("passo de linha não pedido: {} bytes para {} pixels", m.stride, width));
    // Written as a subtraction so that no sum can overflow; the first half guarantees that the
    // difference does not wrap.
    if (m.offset > m.maxsize || m.size > m.maxsize - m.offset)
        return std::unexpected(fmt::format("buffer com dados fora da memória: {} bytes a partir de {} em {}",
                                           m.size, m.offset, m.maxsize));
    // The last row needs its pixels but not its padding: 100x3 with stride 512 needs 512 * 2 + 400
    // = 1424 bytes, not 1536. Height 0 is tested first because `height - 1` would wrap.
    if (height == 0 || std::uint64_t(m.stride) * (height - 1) + row > m.size)
        return std::unexpected(fmt::format("buffer menor que a imagem: {} bytes para {}x{} com passo {}",
                                           m.size, width, height, m.stride));
    Picture p;
    p.pixels = m.data + m.offset;
    p.stride = std::size_t(m.stride);
    p.width = width;
    p.height = height;
    return p;
}

StreamReader::StreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
StreamReader::~StreamReader() = default;

// Blocks for up to about ten seconds while the server lists its nodes. Any early return destroys
// `impl`, which undoes the steps taken so far.
Expected<std::unique_ptr<StreamReader>> StreamReader::connect(std::uint32_t node, const std::string& name,
                                                              int wake_fd,
                                                              std::chrono::microseconds interval) {
    init_once();
    auto impl = std::make_unique<Impl>();
    Impl& s = *impl;
    s.node = node;
    s.loop = pw_loop_new(nullptr);
    if (s.loop == nullptr)
        return std::unexpected(fmt::format("PipeWire: pw_loop_new: {}", std::strerror(errno)));
    // The loop now belongs to the calling thread, which must also be the one that waits on the
    // reader and destroys it.
    pw_loop_enter(s.loop);
    s.entered = true;
    // The `false` leaves closing the descriptor to the caller. A negative one means that there is
    // no way to wake the reader.
    if (wake_fd >= 0) s.wake_source = pw_loop_add_io(s.loop, wake_fd, SPA_IO_IN, false, Impl::on_wake, &s);
    s.context = pw_context_new(s.loop, nullptr, 0);
    if (s.context == nullptr)
        return std::unexpected(fmt::format("PipeWire: pw_context_new: {}", std::strerror(errno)));
    s.core = pw_context_connect(s.context, nullptr, 0);
    if (s.core == nullptr)
        return std::unexpected(fmt::format("sem o servidor PipeWire desta sessão: {}", std::strerror(errno)));
    pw_core_add_listener(s.core, &s.core_listener, &Impl::kCoreEvents, &s);
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(s.registry, &s.registry_listener, &Impl::kRegistryEvents, &s);

    // The node must be there before the stream asks for it: a missing target would be replaced
    // by any other video source.
    s.sync_seq = pw_core_sync(s.core, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.phase == Impl::Phase::Syncing && std::chrono::steady_clock::now() < deadline)
        pw_loop_iterate(s.loop, 100);
    if (s.ended()) return std::unexpected(s.reason);
    if (s.phase == Impl::Phase::Syncing) return std::unexpected("o servidor PipeWire não respondeu");
    if (!s.node_present)
        return std::unexpected(fmt::format("o nó PipeWire {} da transmissão não existe", node));

    s.stream = pw_stream_new(s.core, name.c_str(),
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (s.stream == nullptr)
        return std::unexpected(fmt::format("PipeWire: pw_stream_new: {}", std::strerror(errno)));
    // Added before the stream connects, so that the first state change, which takes the phase out
    // of Linking, is not missed.
    pw_stream_add_listener(s.stream, &s.stream_listener, &Impl::kStreamEvents, &s);

    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle def{1280, 720}, min{1, 1}, max{kMaxSide, kMaxSide};
    // The most pictures a second the reader takes, as a fraction the producer can hold to
    // exactly (12.5 a second is 25/2); never above 60, nor below 1.
    const std::int64_t us = std::clamp<std::int64_t>(interval.count(), 16'667, 1'000'000);
    // Counts half pictures per second, rounded: 80,000 us gives 2,040,000 / 80,000 = 25, so 25/2;
    // the lower clamp, 16,667, gives 120/2. The 0/1 in `rate` stands for a variable frame rate.
    const spa_fraction rate{0, 1}, max_rate{static_cast<std::uint32_t>((2'000'000 + us / 2) / us), 2},
        min_rate{1, 1};
    // In an enum choice the first value is the preferred one and the alternatives follow, so BGRx
    // appears twice and the count is 3.
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_rate, &max_rate)));
    // MAP_BUFFERS provides the pointers that check() reads, and DONT_RECONNECT keeps the stream
    // from moving to another source when the node goes. Without the RT_PROCESS flag, on_process
    // runs from this loop and not on the data thread, so the plain flags need no lock.
    const int r = pw_stream_connect(
        s.stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_DONT_RECONNECT),
        &format, 1);
    if (r < 0) return std::unexpected(fmt::format("PipeWire: pw_stream_connect: {}", std::strerror(-r)));
    // Success means that the stream has been asked for; the format is agreed on later, while
    // wait() iterates the loop.
    return std::unique_ptr<StreamReader>(new StreamReader(std::move(impl)));
}

// When several things hold, the end goes before a wake, and a wake before a picture. With a zero
// timeout it reports what is already recorded, without running the loop.
StreamReader::Event StreamReader::wait(std::chrono::milliseconds timeout, bool until_picture) {
    Impl& s = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (s.ended()) return Event::Ended;
        if (s.woken) {
            s.woken = false;
            return Event::Woken;
        }
        if (until_picture && s.picture_pending) return Event::Picture;
        s.nudge_if_silent();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Event::Timeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Awake for the nudge while the first picture is awaited.
        const std::int64_t cap = s.pictures_seen ? 60'000 : kFirstPictureWait.count() / 4;
        // Rounded up plus one, so that a rest below a millisecond sleeps instead of spinning.
        // Until the first picture the sleep is at most 250 ms, so the nudge comes soon after its
        // second is over; later the cap is a minute.
        pw_loop_iterate(s.loop, static_cast<int>(std::min<std::int64_t>(left.count() + 1, cap)));
    }
}

// Older queued pictures are skipped, but not their changes: with three buffers queued, the third
// is returned with the rectangles of all three.
std::optional<Picture> StreamReader::newest() {
    Impl& s = *impl_;
    // Ends the life of the previous picture's pixels, even when no new picture follows.
    release();
    s.picture_pending = false;
    if (s.phase != Impl::Phase::Formatted) return std::nullopt;
    std::optional<std::vector<core::Rect>> changed;
    // An empty list means no change known so far, an absent one means that everything may have
    // changed.
    if (!s.whole_next) changed.emplace();
    pw_buffer* last = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(s.stream)) {
        if (Impl::empty_buffer(b)) {
            pw_stream_queue_buffer(s.stream, b);
            continue;
        }
        // The older picture goes back to the producer once a newer usable one is in hand, so at
        // most one buffer stays out of the queue.
        if (last) pw_stream_queue_buffer(s.stream, last);
        s.add_damage(b, changed);
        last = b;
    }
    // `whole_next` is left as it was, so a first picture that comes later is still reported as
    // wholly changed.
    if (last == nullptr) return std::nullopt;
    auto picture = s.check(last);
    if (!picture) {
        pw_stream_queue_buffer(s.stream, last);
        // One unreadable buffer ends the stream for good; the next wait() returns Ended and why()
        // gives the message.
        s.end(std::move(picture.error()));
        return std::nullopt;
    }
    s.held = last;
    s.whole_next = false;
    picture->changed = std::move(changed);
    return std::move(*picture);
}

void StreamReader::release() {
    // Calling it twice, or with nothing held, does nothing.
    Impl& s = *impl_;
    if (s.held) pw_stream_queue_buffer(s.stream, s.held);
    s.held = nullptr;
}

// Empty until the stream has ended.
const std::string& StreamReader::why() const {
    return impl_->reason;
}

bool StreamReader::gone() const {
    // True when the node went or the server was lost, false when the stream itself was refused or
    // failed.
    return impl_->ended() && impl_->ended_by != Impl::EndedBy::Refusal;
}

bool StreamReader::server_lost() const {
    return impl_->ended() && impl_->ended_by == Impl::EndedBy::ServerLost;
}

void destroy_context(pw_context* context) {
    pw_data_loop* data = pw_context_get_data_loop(context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Runs here while the data thread has not entered its loop, there (waited for) once it
        // has. A thread not in its loop after the deadline is stopped as PipeWire does.
        pthread_t ran_on = pthread_self();
        // The blocking flag makes the call wait for the function, which writes into `ran_on` on
        // this stack.
        pw_data_loop_invoke(
            data,
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* on) {
                *static_cast<pthread_t*>(on) = pthread_self();
                return 0;
            },
            SPA_ID_INVALID, nullptr, 0, true, &ran_on);
        // Another thread's id proves that the data thread is in its loop. Our own id means that
        // the function ran here, so it is tried again a millisecond later, for five seconds at
        // most.
        if (!pthread_equal(ran_on, pthread_self()) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pw_context_destroy(context);
}

// Uses a connection of its own and returns the server's cookie, which differs between instances,
// so comparing two results shows a restart. Empty on any failure or once `limit` has passed.
std::optional<std::uint32_t> server_instance(std::chrono::milliseconds limit) {
    init_once();
    struct Probe {
        pw_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        spa_hook listener{};
        std::optional<std::uint32_t> cookie;
        int seq = -1;
        bool done = false, failed = false;
        // The loop is entered right after it is created, so a loop that exists always has a leave
        // due and needs no flag.
        ~Probe() {
            if (core) {
                spa_hook_remove(&listener);
                pw_core_disconnect(core);
            }
            if (context) destroy_context(context);
            if (loop) {
                pw_loop_leave(loop);
                pw_loop_destroy(loop);
            }
        }
    } p;
    static constexpr auto kEvents = listeners<pw_core_events>(PW_VERSION_CORE_EVENTS, [](auto& e) {
        e.info = [](void* data, const pw_core_info* info) {
            if (info) static_cast<Probe*>(data)->cookie = info->cookie;
        };
        e.done = [](void* data, std::uint32_t id, int seq) {
            auto* self = static_cast<Probe*>(data);
            // The server's info comes ahead of this answer, so the cookie is there by the time the
            // loop below stops on `done`.
            if (id == PW_ID_CORE && seq == self->seq) self->done = true;
        };
        e.error = [](void* data, std::uint32_t id, int, int, const char*) {
            if (id == PW_ID_CORE) static_cast<Probe*>(data)->failed = true;
        };
    });
    if ((p.loop = pw_loop_new(nullptr)) == nullptr) return std::nullopt;
    pw_loop_enter(p.loop);
    if ((p.context = pw_context_new(p.loop, nullptr, 0)) == nullptr) return std::nullopt;
    if ((p.core = pw_context_connect(p.context, nullptr, 0)) == nullptr) return std::nullopt;
    pw_core_add_listener(p.core, &p.listener, &kEvents, &p);
    p.seq = pw_core_sync(p.core, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!p.done && !p.failed) {
        // Rounded up, so a remaining fraction of a millisecond still gets one iteration and zero
        // is reached at the deadline, not before it.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pw_loop_iterate(p.loop, static_cast<int>(left.count()));
    }
    if (!p.done) return std::nullopt;
    return p.cookie;
}

}  // namespace telvano::platform::pipewire
