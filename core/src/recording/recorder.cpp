/*
 * Hands recording events through a bounded queue to a writer running on its own thread, and
 * collects that writer's totals at the end. start() launches the thread, push() stamps each event
 * with the milliseconds since then and never waits for room, and finish() queues an end marker,
 * closes the queue and joins the thread. The writer's result comes back through a promise.
 * Destroying or overwriting a recorder that is still running finishes it first, so both can block
 * until the writer is done.
 */
#include "telvano/core/recording/recorder.hpp"

#include <system_error>

#include "telvano/core/log.hpp"

namespace telvano::core::recording {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_core::recording::writer");
    return log;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Fails only when the thread cannot be started; an error inside the writer surfaces later, from
// finish().
Result<Recorder> Recorder::start(RecordingMode mode, std::filesystem::path path, std::size_t capacity,
                                 Writer writer) {
    auto [tx, rx] = make_queue<Record>(capacity);
    std::promise<std::optional<Result<WriterTotals>>> promise;
    auto future = promise.get_future();
    Recorder r;
    r.start_ = std::chrono::steady_clock::now();
    r.mode_ = mode;
    r.path_ = std::move(path);
    r.lost_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    r.lost_important_ = std::make_shared<std::atomic<bool>>(false);
    try {
        r.writer_.emplace(
            [writer = std::move(writer), rx = std::move(rx), promise = std::move(promise)]() mutable {
                // Nothing the writer throws leaves its thread: it becomes an empty outcome.
                std::optional<Result<WriterTotals>> outcome;
                try {
                    outcome.emplace(writer(std::move(rx)));
                } catch (...) {
                    // finish() turns the empty outcome into an error. The promise is fulfilled on
                    // this path too, so its get() has a value to return.
                    outcome.reset();
                }
                promise.set_value(std::move(outcome));
            });
    } catch (const std::system_error& e) {
        return fail(CoreError::io_code(e.code()));
    }
    r.events_.emplace(std::move(tx));
    r.outcome_.emplace(std::move(future));
    return r;
}

Recorder::Recorder(Recorder&& other) noexcept {
    *this = std::move(other);
}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        release();
        events_ = std::move(other.events_);
        start_ = other.start_;
        mode_ = other.mode_;
        path_ = std::move(other.path_);
        lost_ = std::move(other.lost_);
        lost_important_ = std::move(other.lost_important_);
        writer_ = std::move(other.writer_);
        outcome_ = std::move(other.outcome_);
        // A moved-from optional still holds a value. Without these resets the other recorder's
        // destructor would try to finish a thread it no longer owns.
        other.writer_.reset();
        other.outcome_.reset();
        other.events_.reset();
    }
    return *this;
}

Recorder::~Recorder() {
    release();
}

void Recorder::release() {
    if (writer_) {
        if (auto r = finish(*this); !r) {
            logger()->warn("gravação encerrada com erro: {}", r.error().message());
        }
    }
    events_.reset();
}

void push(Recorder& recorder, RecordingEvent event) {
    // Chat left out by the mode is not counted as lost.
    if (recorder.mode_ == RecordingMode::CallOnly && std::holds_alternative<event::Chat>(event)) return;
    if (!recorder.events_) {
        // After finish() late events still count as lost; a moved-from recorder has no counter and
        // ignores them.
        if (recorder.lost_) ++*recorder.lost_;
        return;
    }
    Record record{std::move(event), ms_since(recorder.start_)};
    if (recorder.events_->try_send(std::move(record)) != TrySend::Sent) ++*recorder.lost_;
}

Result<RecordingSummary> finish(Recorder& recorder) {
    // Taken before the blocking send, so time spent waiting for room does not lengthen the
    // recording.
    const std::uint64_t elapsed = ms_since(recorder.start_);
    if (recorder.events_) {
        // The writer is a plain thread, so waiting for room here is fine; a writer that has
        // gone refuses the send and that is all.
        recorder.events_->send_blocking(Record{event::End{}, elapsed});
        recorder.events_->close();
        recorder.events_.reset();
    }
    const std::uint64_t lost = recorder.lost();
    // Reached when the recorder was already finished or never started: no writer, hence no bytes
    // to report.
    if (!recorder.writer_) return RecordingSummary{recorder.path_, elapsed, 0, lost};

    // Taken out of the recorder before joining, so release() does not finish it a second time.
    std::thread writer = std::move(*recorder.writer_);
    recorder.writer_.reset();
    writer.join();
    std::optional<Result<WriterTotals>> outcome = recorder.outcome_->get();
    recorder.outcome_.reset();
    if (!outcome) return fail(CoreError::files("a gravação falhou"));
    if (!*outcome) return fail(std::move(outcome->error()));
    return RecordingSummary{recorder.path_, (*outcome)->duration_ms, (*outcome)->bytes, lost};
}

// The slot's mutex keeps the recorder in place for the whole push; with no recorder the event is
// dropped uncounted.
void record_event(RecorderSlot& slot, RecordingEvent event) {
    std::lock_guard lk(slot.mutex);
    if (slot.recorder) push(*slot.recorder, std::move(event));
}

}  // namespace telvano::core::recording
