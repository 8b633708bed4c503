// The capture back-ends on GNOME's Wayland session: pictures from the compositor's screen-cast
// stream of the primary monitor, read from shared memory straight into the picture that leaves,
// only what changed since the spare picture it is written over. When the compositor does not say
// what changed (GNOME 43 does not), each picture is compared with the last one to find out. Our
// windows (GLFW under Xwayland, marked as on X) are painted black in each one.
//
// Each start takes the remote-desktop session from the share (the injector's, while it is
// held), so a compositor without the interfaces fails the start with a line that names them.
// DXGI and GDI then run on detached threads that end at their stop flag; WGC's thread is joined.
//
// A stream can end under a running capture. New monitors: a new session carries on at once. The
// PipeWire server went away (the compositor's streams with it): a new session once it is back,
// tried every second, a full picture asked for meanwhile answered by the first new picture. The
// person at this computer stopped the sharing (the compositor closed the session of its own,
// nothing else changed): the slot closes saying so, and the session ends.

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "telvano/core/error.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland/pipewire_stream.hpp"

// Xlib last: its macros clash with the project's headers.
#include "capture/capture_x11.hpp"

namespace telvano::platform::capture {
namespace detail {

std::vector<core::Rect> to_picture(const std::vector<core::Rect>& rects, const remote_desktop::Rect& monitor,
                                   std::uint32_t w, std::uint32_t h) {
    const double sx = double(w) / monitor.width, sy = double(h) / monitor.height;
    std::vector<core::Rect> out;
    for (const core::Rect& r : rects) {
        const auto x0 = static_cast<std::uint32_t>(std::clamp(std::floor(r.x * sx), 0.0, double(w)));
        const auto y0 = static_cast<std::uint32_t>(std::clamp(std::floor(r.y * sy), 0.0, double(h)));
        const auto x1 =
            static_cast<std::uint32_t>(std::clamp(std::ceil((r.x + double(r.w)) * sx), 0.0, double(w)));
        const auto y1 =
            static_cast<std::uint32_t>(std::clamp(std::ceil((r.y + double(r.h)) * sy), 0.0, double(h)));
        if (x1 > x0 && y1 > y0) out.push_back(core::Rect{x0, y0, x1 - x0, y1 - y0});
    }
    return out;
}

namespace {

namespace screen = core::screen;
namespace rd = remote_desktop;
using pipewire::StreamReader;

// The full pictures the stream asks for while the capture is renewed: pictures pause then, and the
// first new one answers them. Shared by a capture thread and its handle.
class Pause {
public:
    // The stream's request `n`; whether it waits for the first new picture.
    bool ask(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        asked_ = std::max(asked_, n);
        return renewing_;
    }
    void begin() {
        std::lock_guard lock(mutex_);
        renewing_ = true;
    }
    // For a picture about to be published, which ends the pause: the requests it answers.
    std::uint64_t picture() {
        std::lock_guard lock(mutex_);
        renewing_ = false;
        return asked_;
    }

private:
    std::mutex mutex_;
    bool renewing_ = false;
    std::uint64_t asked_ = 0;
};

// What ended a stream under a running capture.
enum class Ending {
    Renewable,    // the monitors changed: a new session and stream carry on
    ServerLost,   // the PipeWire server went away: a new session and stream once it is back
    StoppedHere,  // the person at this computer stopped the sharing
    BySystem,     // the compositor took the stream away for a reason of its own (it went away)
    Failed,       // what the stream sent was refused
};

// Waits at most `limit` for the eventfd and clears it.
void pause_on(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(limit.count())) > 0) {
        eventfd_t ignored = 0;
        (void)eventfd_read(fd, &ignored);
    }
}

// What a capture thread reads from: the session (held while the thread runs), the stream's
// reader and Xwayland, where our windows are.
class Source {
public:
    // `interval`: the shortest time between two pictures the capture takes.
    static Expected<std::unique_ptr<Source>> open(std::shared_ptr<rd::SessionShare> share,
                                                  std::shared_ptr<rd::Session> session,
                                                  const std::optional<std::string>& display, const char* name,
                                                  std::chrono::microseconds interval, int wake_fd,
                                                  std::shared_ptr<Pause> pause) {
        auto reader = StreamReader::connect(session->node_id(), name, wake_fd, interval);
        if (!reader) return std::unexpected(std::move(reader.error()));
        std::unique_ptr<Source> s(new Source(std::move(share), std::move(session), std::move(*reader),
                                             display, name, interval, wake_fd, std::move(pause)));
        s->open_x();
        return s;
    }

    // Why the stream ended. The compositor closes the session too, soon after it takes the
    // stream away; of its own, when the person stopped the sharing.
    Ending ending() {
        if (reader_->server_lost()) return Ending::ServerLost;
        if (!reader_->gone()) return Ending::Failed;
        if (!session_->wait_closed(std::chrono::seconds(2))) return Ending::BySystem;
        switch (session_->ending()) {
            case rd::Ending::Renewable: return Ending::Renewable;
            case rd::Ending::StoppedHere: return Ending::StoppedHere;
            case rd::Ending::BySystem: break;
        }
        return Ending::BySystem;
    }

    // After the PipeWire server went away: a new session and stream once it is back, tried at
    // once and then every `every` (a wake-up cuts a wait short) until `stopping()`. Whether the
    // capture carries on.
    template <class Stopping>
    bool outlast_server(std::chrono::milliseconds every, Stopping stopping, spdlog::logger& log) {
        pause_->begin();
        log.warn("captura de tela interrompida: {}; retomando quando o PipeWire voltar", reader_->why());
        for (;;) {
            if (stopping()) return false;
            auto r = renew();
            if (r) break;
            log.debug("captura de tela ainda sem o PipeWire: {}", r.error());
            pause_on(wake_fd_, every);
        }
        log.info("captura de tela retomada");
        return true;
    }

    // A new session and stream; the next picture may have another size.
    Expected<void> renew() {
        reader_.reset();
        auto next = share_->acquire_for_capture();
        if (!next) return std::unexpected(std::move(next.error()));
        session_ = std::move(*next);
        auto reader = StreamReader::connect(session_->node_id(), name_, wake_fd_, interval_);
        if (!reader) return std::unexpected(std::move(reader.error()));
        reader_ = std::move(*reader);
        return {};
    }

    StreamReader& reader() { return *reader_; }
    rd::Session& session() { return *session_; }

    // The newest picture, our windows black; none when nothing new came.
    std::optional<screen::Frame> frame(screen::FrameSlot& slot) {
        if (!reader_) return std::nullopt;
        auto picture = reader_->newest();
        if (!picture) return std::nullopt;
        if (picture->width != width_ || picture->height != height_) {
            width_ = picture->width;
            height_ = picture->height;
            session_->note_picture_size(static_cast<int>(width_), static_cast<int>(height_));
        }
        const Area area{0, 0, width_, height_};
        screen::Frame f =
            assembler_.build(PictureView{picture->pixels, picture->stride, area, std::move(picture->changed)},
                             slot, std::nullopt, our_windows());
        reader_->release();
        f.refresh = pause_->picture();
        return f;
    }

    // Why the stream ended: the compositor's reason when it closed the session.
    std::string why() const {
        return session_->closed() || !reader_ ? session_->closed_reason() : reader_->why();
    }

private:
    Source(std::shared_ptr<rd::SessionShare> share, std::shared_ptr<rd::Session> session,
           std::unique_ptr<StreamReader> reader, std::optional<std::string> display, const char* name,
           std::chrono::microseconds interval, int wake_fd, std::shared_ptr<Pause> pause)
        : share_(std::move(share)),
          session_(std::move(session)),
          reader_(std::move(reader)),
          display_(std::move(display)),
          name_(name),
          interval_(interval),
          wake_fd_(wake_fd),
          pause_(std::move(pause)) {}

    void open_x() {
        last_x_try_ = std::chrono::steady_clock::now();
        if (!display_ && std::getenv("DISPLAY") == nullptr) return;
        if (auto c = x11::Connection::open(display_)) x_ = std::move(*c);
    }

    std::vector<core::Rect> our_windows() {
        // Xwayland may come later than the capture (it starts on demand): looked for again now
        // and then.
        if ((!x_ || x_->lost()) && std::chrono::steady_clock::now() - last_x_try_ > std::chrono::seconds(1)) {
            x_.reset();
            open_x();
        }
        if (!x_ || x_->lost()) return {};
        rd::Rect m = session_->monitor();
        if (m.width <= 0 || m.height <= 0) m = rd::Rect{0, 0, int(width_), int(height_)};
        const Area logical{m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height)};
        return to_picture(marked_window_rects(x_->display(), logical), m, width_, height_);
    }

    std::shared_ptr<rd::SessionShare> share_;
    std::shared_ptr<rd::Session> session_;
    std::unique_ptr<StreamReader> reader_;
    std::optional<std::string> display_;
    const char* name_;
    std::chrono::microseconds interval_;
    int wake_fd_;
    std::shared_ptr<Pause> pause_;
    std::unique_ptr<x11::Connection> x_;
    std::chrono::steady_clock::time_point last_x_try_{};
    FrameAssembler assembler_;
    std::uint32_t width_ = 0, height_ = 0;
};

// The session a start hands to its thread, or the start's error.
core::Result<std::shared_ptr<rd::Session>> take_session(const CaptureSettings& settings) {
    auto session = settings.remote_desktop->acquire_for_capture();
    if (!session) return core::fail(core::CoreError::capture(std::move(session.error())));
    return std::move(*session);
}

bool stopping(const std::atomic<bool>& stop, const screen::FrameSlot& slot) {
    return stop.load(std::memory_order_acquire) || slot.is_closed() || x11::process_exiting();
}

// What a thread needs to run: the session its start took, the wake-up and the pause it shares
// with its handle.
struct Thread {
    std::shared_ptr<rd::Session> session;
    int wake_fd = -1;
    std::shared_ptr<Pause> pause;
};

// What a detached capture says when its stream ends: before a new session for new monitors
// (none: nothing), and before why it could not renew or why the stream failed.
struct EndWords {
    const char* renewing;
    const char* renew_failed;
    const char* failed;
};

// After the stream ended under a detached capture: whether it carries on with a new one. It
// does not close the slot, but when the person at this computer stopped the sharing.
template <class Stopping>
bool carry_on(Source& source, const CaptureSettings& settings, Stopping stopped, screen::FrameSlot& slot,
              spdlog::logger& log, const EndWords& words) {
    switch (source.ending()) {
        case Ending::ServerLost: return source.outlast_server(settings.renew_every, stopped, log);
        case Ending::Renewable:
            if (words.renewing) log.info("{}", words.renewing);
            if (auto r = source.renew(); !r) {
                log.warn("{}{}", words.renew_failed, r.error());
                return false;
            }
            return true;
        case Ending::StoppedHere: screen::stop_sharing(slot); return false;
        case Ending::BySystem:
        case Ending::Failed: break;
    }
    log.warn("{}{}", words.failed, source.why());
    return false;
}

// --- every picture as it arrives ---

void run_every_picture(const CaptureSettings& settings, Thread thread, screen::FrameSlot& slot,
                       const std::atomic<bool>& stop, spdlog::logger& log) {
    constexpr EndWords kEnd{"os monitores mudaram; abrindo outra transmissão de tela",
                            "não foi possível reabrir a captura DXGI: ", "erro na captura DXGI: "};
    auto source =
        Source::open(settings.remote_desktop, std::move(thread.session), settings.display,
                     "telvano-every-picture", settings.min_interval, thread.wake_fd, std::move(thread.pause));
    if (!source) {
        log.warn("não foi possível iniciar a captura DXGI: {}", source.error());
        screen::close_slot(slot);
        return;
    }
    log.info("captura DXGI iniciada");
    const auto stopped = [&] { return stopping(stop, slot); };
    while (!stopped()) {
        const auto event = (*source)->reader().wait(settings.wait);
        if (event == StreamReader::Event::Ended) {
            if (stopped() || !carry_on(**source, settings, stopped, slot, log, kEnd)) break;
            continue;
        }
        if (event != StreamReader::Event::Picture) continue;
        if (auto frame = (*source)->frame(slot)) screen::publish_frame(slot, std::move(*frame));
    }
    source->reset();
    screen::close_slot(slot);
    log.info("captura DXGI encerrada");
}

// --- the newest picture every period ---

void run_periodic(const CaptureSettings& settings, Thread thread, screen::FrameSlot& slot,
                  const std::atomic<bool>& stop, spdlog::logger& log) {
    constexpr EndWords kEnd{nullptr, "captura GDI: ", "captura GDI: "};
    auto source = Source::open(settings.remote_desktop, std::move(thread.session), settings.display,
                               "telvano-periodic", settings.period, thread.wake_fd, std::move(thread.pause));
    if (!source) {
        log.warn("captura GDI: {}", source.error());
        screen::close_slot(slot);
        return;
    }
    log.info("captura GDI iniciada");
    const auto stopped = [&] { return stopping(stop, slot); };
    while (!stopped()) {
        const auto due = std::chrono::steady_clock::now() + settings.period;
        if (auto frame = (*source)->frame(slot)) screen::publish_frame(slot, std::move(*frame));
        // Pictures wait in the stream until the next pass takes the newest. The wait is up to a
        // deadline: what is left, rounded up, so that a wait shorter than a millisecond still waits.
        StreamReader::Event event = StreamReader::Event::Timeout;
        while (!stopped()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            event = (*source)->reader().wait(left, false);
            if (event == StreamReader::Event::Ended) break;
        }
        if (event == StreamReader::Event::Ended) {
            if (stopped() || !carry_on(**source, settings, stopped, slot, log, kEnd)) break;
            continue;
        }
    }
    source->reset();
    screen::close_slot(slot);
    log.info("captura GDI encerrada");
}

using Run = void (*)(const CaptureSettings&, Thread, screen::FrameSlot&, const std::atomic<bool>&,
                     spdlog::logger&);

// What tells the detached captures apart: how they take pictures, and the capture choice they
// stand for in their logs.
struct Detached {
    Run run;
    const char* name;    // the capture choice: "DXGI", "GDI"
    const char* thread;  // "captura-dxgi", ...
    const char* target;  // "telvano_platform::dxgi", ...
};

constexpr Detached kEveryPicture{run_every_picture, "DXGI", "captura-dxgi", "telvano_platform::dxgi"};
constexpr Detached kPeriodic{run_periodic, "GDI", "captura-gdi", "telvano_platform::gdi"};

void detached_loop(Detached kind, CaptureSettings settings, std::shared_ptr<rd::Session> session,
                   screen::SlotRef slot, screen::StopFlag stop, std::shared_ptr<RefreshRequests> waker,
                   std::shared_ptr<Pause> pause) {
    pthread_setname_np(pthread_self(), kind.thread);
    block_sigpipe();
    auto log = core::log::get(kind.target);
    try {
        kind.run(settings, Thread{std::move(session), waker->wake_fd(), std::move(pause)}, *slot, *stop,
                 *log);
    } catch (const std::exception& e) {
        // Out of memory for a picture, most likely: the stream must not wait for pictures that
        // will never come.
        log->error("captura {} falhou: {}", kind.name, e.what());
        screen::close_slot(*slot);
    }
}

// The handle's refresh: a full picture asked for while the capture is renewed waits for it.
screen::CaptureHandle::Refresh answer_after_pause(std::shared_ptr<Pause> pause) {
    return [p = std::move(pause)](std::uint64_t n) { return p->ask(n); };
}

// A detached thread; the handle sets the flag and wakes the thread, never waits.
class DetachedBackend final : public screen::CaptureBackend {
public:
    DetachedBackend(CaptureSettings settings, Detached kind) : settings_(std::move(settings)), kind_(kind) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        auto session = take_session(settings_);
        if (!session) return core::fail(std::move(session.error()));
        auto waker = RefreshRequests::create();
        if (!waker) return core::fail(core::CoreError::capture(std::move(waker.error())));
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto pause = std::make_shared<Pause>();
        try {
            std::thread(detached_loop, kind_, std::move(settings_), std::move(*session), std::move(slot),
                        stop, *waker, pause)
                .detach();
        } catch (const std::system_error& e) {
            return core::fail(core::CoreError::capture(
                fmt::format("thread de captura {}: {}", kind_.name, e.code().message())));
        }
        return screen::CaptureHandle(
            [stop = std::move(stop), w = std::move(*waker)]() mutable {
                stop->store(true, std::memory_order_release);
                (void)w->wake();
                stop.reset();
                w.reset();
            },
            answer_after_pause(std::move(pause)));
    }

private:
    CaptureSettings settings_;
    Detached kind_;
};

// --- every picture as it arrives, the cursor drawn in by the compositor; start waits, stop joins ---

constexpr const char* kJoinedTarget = "telvano_platform::wgc";

// The joined capture's loop: the error it ended with, if any.
std::optional<std::string> run_joined(Source& source, const CaptureSettings& settings,
                                      const ThreadControl& control, screen::FrameSlot& slot,
                                      spdlog::logger& log) {
    const auto halted = [&] {
        return control.halt.load(std::memory_order_acquire) || slot.is_closed() || x11::process_exiting();
    };
    while (!halted()) {
        const auto event = source.reader().wait(settings.wait);
        if (event == StreamReader::Event::Ended) {
            if (control.halt.load(std::memory_order_acquire) || slot.is_closed()) break;
            const Ending ending = source.ending();
            if (ending == Ending::ServerLost) {
                if (source.outlast_server(settings.renew_every, halted, log)) continue;
                screen::close_slot(slot);
                break;
            }
            if (ending == Ending::StoppedHere) {
                screen::stop_sharing(slot);
                break;
            }
            std::string why = source.why();
            if (ending == Ending::Renewable) {
                auto renewed = source.renew();
                if (renewed) continue;
                why = std::move(renewed.error());
            }
            // The compositor took the stream away (closed the session, went away): the system
            // closed the capture. Anything else is an error of the capture.
            screen::close_slot(slot);
            if (ending == Ending::Failed && !source.session().closed()) return why;
            log.info("captura de tela encerrada pelo sistema{}", core::log::field("motivo", why));
            break;
        }
        if (event != StreamReader::Event::Picture) continue;
        if (slot.is_closed()) break;
        if (auto frame = source.frame(slot)) screen::publish_frame(slot, std::move(*frame));
    }
    return std::nullopt;
}

class JoinedBackend final : public screen::CaptureBackend {
public:
    explicit JoinedBackend(CaptureSettings settings) : settings_(std::move(settings)) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        auto session = take_session(settings_);
        if (!session) return core::fail(std::move(session.error()));
        if (auto log = core::log::get(kJoinedTarget); log->should_log(spdlog::level::info)) {
            const rd::Rect m = (*session)->monitor();
            log->info("iniciando captura de tela (WGC){}{}{}",
                      core::log::field("monitor", settings_.remote_desktop->options().connector),
                      core::log::field("width", m.width), core::log::field("height", m.height));
        }
        auto waker = RefreshRequests::create();
        if (!waker) return core::fail(core::CoreError::capture(std::move(waker.error())));
        std::shared_ptr<RefreshRequests> wake = std::move(*waker);
        auto control = std::make_shared<ThreadControl>();
        control->wake = [wake] { return wake->wake(); };
        auto pause = std::make_shared<Pause>();
        CaptureOpen open = [control, wake, settings = settings_, session = std::move(*session), slot,
                            pause]() mutable -> std::expected<CaptureRun, std::string> {
            auto source =
                Source::open(settings.remote_desktop, std::move(session), settings.display,
                             "telvano-cursor-drawn-in", settings.min_interval, wake->wake_fd(), pause);
            if (!source) return std::unexpected(std::move(source.error()));
            return [control, wake, settings = std::move(settings), source = std::move(*source),
                    slot]() -> std::optional<std::string> {
                auto log = core::log::get(kJoinedTarget);
                return run_joined(*source, settings, *control, *slot, *log);
            };
        };
        auto joined = start_joined_capture(control, slot, std::move(open), "WGC", kJoinedTarget);
        if (!joined) return core::fail(core::CoreError::capture(std::move(joined.error())));
        return screen::CaptureHandle([j = std::move(*joined)]() mutable { j->stop(); },
                                     answer_after_pause(std::move(pause)));
    }

private:
    CaptureSettings settings_;
};

}  // namespace
}  // namespace detail

BackendBox wayland_gdi_backend(CaptureSettings settings) {
    return std::make_unique<detail::DetachedBackend>(std::move(settings), detail::kPeriodic);
}

BackendBox wayland_dxgi_backend(CaptureSettings settings) {
    return std::make_unique<detail::DetachedBackend>(std::move(settings), detail::kEveryPicture);
}

BackendBox wayland_wgc_backend(CaptureSettings settings) {
    return std::make_unique<detail::JoinedBackend>(std::move(settings));
}

}  // namespace telvano::platform::capture
