#include "telvano/core/screen/stream.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <system_error>

#include "telvano/core/log.hpp"
#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/screen/tiles.hpp"

namespace telvano::core::screen::stream {

namespace {

constexpr const char* kTarget = "telvano_core::screen::stream";

// Closes the slot, then stops the source, on every way out of the task: returns, errors, cancellation, and
// the task's frame being destroyed with its runtime. Stopping may join a capture thread that is waiting on
// its display server, so it runs on the blocking pool: a hung server must not hold up the runtime's thread
// (and with it the link, the session loop and the wait for this task's end).
struct EndOfStream {
    SlotRef slot;
    CaptureHandle capture;

    EndOfStream(SlotRef s, CaptureHandle c) : slot(std::move(s)), capture(std::move(c)) {}
    EndOfStream(const EndOfStream&) = delete;
    EndOfStream& operator=(const EndOfStream&) = delete;
    ~EndOfStream() {
        close_slot(*slot);
        try {
            core::detail::run_blocking([c = std::move(capture)]() mutable { c.stop(); });
        } catch (...) {
            // Not queued: the handle goes unstopped, and the source ends on the closed slot.
        }
    }
};

bool is_cancellation(const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

// What one turn of the loop brought: a control item or the end of the control queue, and a picture or the end
// of the slot. Both sides can arrive in the same turn.
struct Events {
    std::optional<StreamControl> item;
    bool control_closed = false;
    std::optional<Frame> frame;
    bool slot_closed = false;
};

using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<Events> next_events(Receiver<StreamControl>& control, const SlotRef& slot, bool frames_wanted,
                                    std::minstd_rand& rng, const Strand& strand) {
    Events ev;
    if (!frames_wanted) {
        ev.item = co_await control.recv();
        ev.control_closed = !ev.item;
        co_return ev;
    }

    // Whatever is ready is taken without racing; with both ready, a fresh coin decides.
    const bool control_ready = control.size() > 0;
    const bool frame_ready = slot->ready();
    if (control_ready && (!frame_ready || rng() % 2 == 0)) {
        ev.item = control.try_recv();
        co_return ev;
    }
    if (frame_ready) {
        ev.frame = co_await next_frame(slot);
        ev.slot_closed = !ev.frame;
        co_return ev;
    }

    // Neither: race the two waits. They run on one strand, so the loser's cancellation cannot overlap its
    // completion; whatever the loser still delivered is kept.
    auto receive = asio::co_spawn(strand, control.recv(), asio::experimental::deferred);
    auto take = asio::co_spawn(strand, next_frame(slot), asio::experimental::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(take));
    auto [order, control_error, item, frame_error, frame] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (control_error) std::rethrow_exception(control_error);
        ev.item = std::move(item);
        ev.control_closed = !ev.item;  // it won, so no cancellation emptied it
        if (!frame_error) {
            ev.frame = std::move(frame);
            ev.slot_closed = !ev.frame;
        }
    } else {
        if (frame_error) std::rethrow_exception(frame_error);
        ev.frame = std::move(frame);
        ev.slot_closed = !ev.frame;
        // An empty result of the cancelled receive says nothing: the next turn asks again.
        if (!control_error) ev.item = std::move(item);
    }
    co_return ev;
}

}  // namespace

asio::awaitable<Outcome> run(StreamConfig config) {
    auto log = log::get(kTarget);
    if (!config.backend) co_return fail(CoreError::capture("nenhuma fonte de captura"));

    SlotRef slot = new_slot();
    Result<CaptureHandle> started = std::move(*config.backend).start(slot);
    config.backend.reset();
    if (!started) co_return fail(std::move(started.error()));
    EndOfStream end(std::move(slot), std::move(*started));

    // Declared after `end`, so they are released before the slot closes.
    Sender<SessionMessage> out = std::move(config.out);
    Receiver<StreamControl> control = std::move(config.control);
    const std::size_t budget = config.budget;
    const bool lossy = config.lossy;
    std::optional<Frame> prev;
    std::uint64_t seq = 0;
    std::optional<std::uint64_t> in_flight;
    bool force_full = true;
    // The source's whole-area grab asked for by the last RequestFull and not yet come in.
    std::uint64_t refreshes = 0;
    std::optional<std::uint64_t> refresh_due;
    std::minstd_rand rng(std::random_device{}());
    const Strand strand = asio::make_strand(co_await asio::this_coro::executor);

    for (;;) {
        Events ev = co_await next_events(control, end.slot, !in_flight, rng, strand);

        if (ev.control_closed) co_return Ended::Done;
        if (ev.item) {
            if (const auto* ack = std::get_if<control::Ack>(&*ev.item)) {
                if (in_flight == ack->seq) in_flight.reset();
            } else {
                force_full = true;
                // A source that grabs only where damage was reported may hold pixels that changed
                // unreported; the answer waits for its fresh grab of the whole area.
                if (end.capture.refresh(refreshes + 1)) refresh_due = ++refreshes;
            }
        }
        if (ev.slot_closed) co_return end.slot->sharing_stopped() ? Ended::SharingStopped : Ended::Done;
        if (!ev.frame) {
            // A source that publishes only on change may stay silent for good: a full picture asked
            // for is answered from the last one, which is still what the screen shows.
            if (!force_full || in_flight || !prev || prev->width == 0 || refresh_due) continue;
            ev.frame = *prev;
        }
        if (refresh_due) {
            if (ev.frame->refresh < *refresh_due) {
                // Grabbed before the request: the fresh grab follows and shows all of it.
                recycle_frame(*end.slot, std::move(*ev.frame));
                continue;
            }
            refresh_due.reset();
        }

        FrameJob job;
        try {
            auto work = [frame = std::move(*ev.frame), prev = std::move(prev), force_full, lossy]() mutable {
                return encode_frame_job(std::move(frame), std::move(prev), force_full, lossy);
            };
            job = co_await spawn_blocking(std::move(work));
        } catch (const std::system_error& e) {
            if (is_cancellation(e)) throw;
            co_return fail(CoreError::capture(fmt::format("codificação falhou: {}", e.what())));
        } catch (const std::exception& e) {
            co_return fail(CoreError::capture(fmt::format("codificação falhou: {}", e.what())));
        } catch (...) {
            co_return fail(CoreError::capture("codificação falhou: erro desconhecido"));
        }
        force_full = false;

        if (job.spent) recycle_frame(*end.slot, std::move(*job.spent));
        if (job.tiles.empty()) {
            // An unchanged picture sends nothing and uses up no number.
            prev = std::move(job.frame);
            continue;
        }
        ++seq;
        const std::uint32_t width = job.frame.width;
        const std::uint32_t height = job.frame.height;
        if (job.new_geometry) {
            log->debug("tela (re)configurada width={} height={}", width, height);
            // Messages are named before the co_await: g++ 12 destroys a temporary built inside a
            // co_await expression twice.
            SessionMessage info{ScreenInfo{width, height, kTileSize}};
            Status sent = co_await send_or_stop(out, std::move(info));
            if (!sent) co_return fail(std::move(sent.error()));
        }
        std::size_t bytes = 0;
        for (const auto& t : job.tiles) bytes += t.data.size();
        log->debug("quadro enviado seq={} blocos={} bytes={}", seq, job.tiles.size(), bytes);
        std::vector<std::vector<EncodedTile>> batches = split_batches(std::move(job.tiles), budget);
        for (auto& batch : batches) {
            SessionMessage tiles{msg::TileBatch{seq, std::move(batch)}};
            Status sent = co_await send_or_stop(out, std::move(tiles));
            if (!sent) co_return fail(std::move(sent.error()));
        }
        SessionMessage end_of_frame{msg::FrameEnd{seq}};
        Status sent = co_await send_or_stop(out, std::move(end_of_frame));
        if (!sent) co_return fail(std::move(sent.error()));
        in_flight = seq;
        prev = std::move(job.frame);
    }
}

asio::awaitable<Status> send_or_stop(const Sender<SessionMessage>& out, SessionMessage message) {
    // Not folded into the if: g++ 12 miscompiles a co_await in a condition followed by co_return.
    const bool queued = co_await out.send(std::move(message));
    if (!queued) {
        log::get(kTarget)->warn("canal de saída fechado; encerrando transmissão de tela");
        co_return fail(CoreError::closed());
    }
    co_return Status{};
}

FrameJob encode_frame_job(Frame frame, std::optional<Frame> prev, bool force_full, bool lossy) {
    const bool new_geometry = !prev || prev->width != frame.width || prev->height != frame.height;
    const std::vector<Rect> rects =
        new_geometry || force_full ? tile_grid(frame) : changed_tiles(&*prev, frame);
    std::vector<EncodedTile> tiles = encode_tiles(frame, rects, lossy);
    return FrameJob{std::move(frame), std::move(tiles), new_geometry, std::move(prev)};
}

std::vector<std::vector<EncodedTile>> split_batches(std::vector<EncodedTile> tiles, std::size_t budget) {
    std::vector<std::vector<EncodedTile>> batches;
    std::vector<EncodedTile> current;
    std::size_t sum = 0;
    for (auto& tile : tiles) {
        const std::size_t len = tile.data.size();
        if (!current.empty() && sum + len > budget) {
            batches.push_back(std::move(current));
            current.clear();
            sum = 0;
        }
        current.push_back(std::move(tile));
        sum += len;
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

}  // namespace telvano::core::screen::stream
