// The capture back-ends on GNOME's Wayland session: pictures from the compositor's screen-cast
// stream of the primary monitor, read from shared memory straight into the picture that leaves,
// only what changed since the spare picture it is written over. When the compositor does not say
// what changed (GNOME 43 does not), each picture is compared with the last one to find out. Our
// windows (GLFW under Xwayland, marked as on X) are painted black in each one.
//
// Each start takes the remote-desktop session from the share (the injector's, while it is
// held), so a compositor without the interfaces fails the start with a line that names them.
// DXGI and GDI then run on detached threads that end at their stop flag; WGC's thread is joined.

#include <fmt/format.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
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

// What a capture thread reads from: the session (held while the thread runs), the stream's
// reader and Xwayland, where our windows are.
class Source {
public:
    static Expected<std::unique_ptr<Source>> open(std::shared_ptr<rd::SessionShare> share,
                                                  std::shared_ptr<rd::Session> session,
                                                  const std::optional<std::string>& display, const char* name,
                                                  int wake_fd) {
        auto reader = StreamReader::connect(session->node_id(), name, wake_fd);
        if (!reader) return std::unexpected(std::move(reader.error()));
        std::unique_ptr<Source> s(
            new Source(std::move(share), std::move(session), std::move(*reader), display, name, wake_fd));
        s->open_x();
        return s;
    }

    // Whether the stream ended because the monitors changed: the compositor then closes the
    // session too, soon after it takes the stream away.
    bool ended_for_new_monitors() {
        return reader_->gone() && session_->renewable() && session_->wait_closed(std::chrono::seconds(2));
    }

    // A new session and stream after the monitors changed; the next picture has the new size.
    Expected<void> renew() {
        reader_.reset();
        auto next = share_->acquire_for_capture();
        if (!next) return std::unexpected(std::move(next.error()));
        session_ = std::move(*next);
        auto reader = StreamReader::connect(session_->node_id(), name_, wake_fd_);
        if (!reader) return std::unexpected(std::move(reader.error()));
        reader_ = std::move(*reader);
        return {};
    }

    StreamReader& reader() { return *reader_; }
    rd::Session& session() { return *session_; }

    // The newest picture, our windows black; none when nothing new came.
    std::optional<screen::Frame> frame(screen::FrameSlot& slot) {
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
        return f;
    }

    // Why the stream ended: the compositor's reason when it closed the session.
    std::string why() const { return session_->closed() ? session_->closed_reason() : reader_->why(); }

private:
    Source(std::shared_ptr<rd::SessionShare> share, std::shared_ptr<rd::Session> session,
           std::unique_ptr<StreamReader> reader, std::optional<std::string> display, const char* name,
           int wake_fd)
        : share_(std::move(share)),
          session_(std::move(session)),
          reader_(std::move(reader)),
          display_(std::move(display)),
          name_(name),
          wake_fd_(wake_fd) {}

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
    int wake_fd_;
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

// --- DXGI: every picture as it arrives, no cursor ---

void run_dxgi(const CaptureSettings& settings, std::shared_ptr<rd::Session> session, screen::FrameSlot& slot,
              const std::atomic<bool>& stop, int wake_fd, spdlog::logger& log) {
    auto source =
        Source::open(settings.remote_desktop, std::move(session), settings.display, "telvano-dxgi", wake_fd);
    if (!source) {
        log.warn("não foi possível iniciar a captura DXGI: {}", source.error());
        screen::close_slot(slot);
        return;
    }
    log.info("captura DXGI iniciada");
    while (!stopping(stop, slot)) {
        const auto event = (*source)->reader().wait(settings.wait);
        if (event == StreamReader::Event::Ended) {
            if (stopping(stop, slot)) break;
            if ((*source)->ended_for_new_monitors()) {
                log.info("acesso à duplicação perdido; recriando");
                if (auto r = (*source)->renew(); !r) {
                    log.warn("não foi possível reabrir a captura DXGI: {}", r.error());
                    break;
                }
                continue;
            }
            log.warn("erro na captura DXGI: {}", (*source)->why());
            break;
        }
        if (event != StreamReader::Event::Picture) continue;
        if (auto frame = (*source)->frame(slot)) screen::publish_frame(slot, std::move(*frame));
    }
    source->reset();
    screen::close_slot(slot);
    log.info("captura DXGI encerrada");
}

// --- GDI: the newest picture every period, cursor drawn in ---

void run_gdi(const CaptureSettings& settings, std::shared_ptr<rd::Session> session, screen::FrameSlot& slot,
             const std::atomic<bool>& stop, int wake_fd, spdlog::logger& log) {
    auto source =
        Source::open(settings.remote_desktop, std::move(session), settings.display, "telvano-gdi", wake_fd);
    if (!source) {
        log.warn("captura GDI: {}", source.error());
        screen::close_slot(slot);
        return;
    }
    log.info("captura GDI iniciada");
    while (!stopping(stop, slot)) {
        const auto due = std::chrono::steady_clock::now() + settings.period;
        if (auto frame = (*source)->frame(slot)) screen::publish_frame(slot, std::move(*frame));
        // Pictures wait in the stream until the next pass takes the newest. The wait is up to a
        // deadline: what is left, rounded up, so that a wait shorter than a millisecond still waits.
        StreamReader::Event event = StreamReader::Event::Timeout;
        while (!stopping(stop, slot)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            event = (*source)->reader().wait(left, false);
            if (event == StreamReader::Event::Ended) break;
        }
        if (event == StreamReader::Event::Ended) {
            if (stopping(stop, slot)) break;
            if ((*source)->ended_for_new_monitors()) {
                if (auto r = (*source)->renew(); !r) {
                    log.warn("captura GDI: {}", r.error());
                    break;
                }
                continue;
            }
            log.warn("captura GDI: {}", (*source)->why());
            break;
        }
    }
    source->reset();
    screen::close_slot(slot);
    log.info("captura GDI encerrada");
}

using Run = void (*)(const CaptureSettings&, std::shared_ptr<rd::Session>, screen::FrameSlot&,
                     const std::atomic<bool>&, int, spdlog::logger&);

// What tells the DXGI and the GDI stand-ins apart on their detached threads.
struct Detached {
    Run run;
    const char* name;    // "DXGI", "GDI"
    const char* thread;  // "captura-dxgi", ...
    const char* target;  // "telvano_platform::dxgi", ...
};

constexpr Detached kDxgi{run_dxgi, "DXGI", "captura-dxgi", "telvano_platform::dxgi"};
constexpr Detached kGdi{run_gdi, "GDI", "captura-gdi", "telvano_platform::gdi"};

void detached_loop(Detached kind, CaptureSettings settings, std::shared_ptr<rd::Session> session,
                   screen::SlotRef slot, screen::StopFlag stop, std::shared_ptr<RefreshRequests> waker) {
    pthread_setname_np(pthread_self(), kind.thread);
    block_sigpipe();
    auto log = core::log::get(kind.target);
    try {
        kind.run(settings, std::move(session), *slot, *stop, waker->wake_fd(), *log);
    } catch (const std::exception& e) {
        // Out of memory for a picture, most likely: the stream must not wait for pictures that
        // will never come.
        log->error("captura {} falhou: {}", kind.name, e.what());
        screen::close_slot(*slot);
    }
}

// DXGI and GDI: a detached thread; the handle sets the flag and wakes the thread, never waits.
class DetachedBackend final : public screen::CaptureBackend {
public:
    DetachedBackend(CaptureSettings settings, Detached kind) : settings_(std::move(settings)), kind_(kind) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        auto session = take_session(settings_);
        if (!session) return core::fail(std::move(session.error()));
        auto waker = RefreshRequests::create();
        if (!waker) return core::fail(core::CoreError::capture(std::move(waker.error())));
        auto stop = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread(detached_loop, kind_, std::move(settings_), std::move(*session), std::move(slot),
                        stop, *waker)
                .detach();
        } catch (const std::system_error& e) {
            return core::fail(core::CoreError::capture(
                fmt::format("thread de captura {}: {}", kind_.name, e.code().message())));
        }
        return screen::CaptureHandle([stop = std::move(stop), w = std::move(*waker)]() mutable {
            stop->store(true, std::memory_order_release);
            (void)w->wake();
            stop.reset();
            w.reset();
        });
    }

private:
    CaptureSettings settings_;
    Detached kind_;
};

// --- WGC: every picture as it arrives, cursor drawn in; start waits, stop joins ---

void wgc_thread(std::shared_ptr<WgcControl> control, CaptureSettings settings,
                std::shared_ptr<rd::Session> session, screen::SlotRef slot,
                std::promise<Expected<void>> started) {
    block_sigpipe();
    auto log = core::log::get("telvano_platform::wgc");
    Expected<std::unique_ptr<Source>> source = std::unexpected(std::string());
    try {
        source = Source::open(settings.remote_desktop, std::move(session), settings.display, "telvano-wgc",
                              control->wake->wake_fd());
    } catch (const std::exception& e) {
        source = std::unexpected(std::string(e.what()));
    }
    if (!source) {
        started.set_value(std::unexpected(std::move(source.error())));
        return;
    }
    started.set_value({});
    std::optional<std::string> error;
    try {
        while (!control->halt.load(std::memory_order_acquire) && !slot->is_closed() &&
               !x11::process_exiting()) {
            const auto event = (*source)->reader().wait(settings.wait);
            if (event == StreamReader::Event::Ended) {
                if (control->halt.load(std::memory_order_acquire) || slot->is_closed()) break;
                std::string why = (*source)->why();
                // The compositor took the stream away (closed the session, went away): the system
                // closed the capture. Anything else is an error of the capture.
                const bool by_system = (*source)->session().closed() || (*source)->reader().gone();
                if ((*source)->ended_for_new_monitors()) {
                    auto renewed = (*source)->renew();
                    if (renewed) continue;
                    why = std::move(renewed.error());
                }
                if (by_system) {
                    log->info("captura de tela encerrada pelo sistema{}", core::log::field("motivo", why));
                } else {
                    error = why;
                }
                screen::close_slot(*slot);
                break;
            }
            if (event != StreamReader::Event::Picture) continue;
            if (slot->is_closed()) break;
            if (auto frame = (*source)->frame(*slot)) screen::publish_frame(*slot, std::move(*frame));
        }
    } catch (const std::exception& e) {
        error = e.what();
        screen::close_slot(*slot);
    }
    source->reset();
    std::lock_guard lock(control->mutex);
    control->error = std::move(error);
}

class WgcBackend final : public screen::CaptureBackend {
public:
    explicit WgcBackend(CaptureSettings settings) : settings_(std::move(settings)) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        auto session = take_session(settings_);
        if (!session) return core::fail(std::move(session.error()));
        if (auto log = core::log::get("telvano_platform::wgc"); log->should_log(spdlog::level::info)) {
            const rd::Rect m = (*session)->monitor();
            log->info("iniciando captura de tela (WGC){}{}{}",
                      core::log::field("monitor", settings_.remote_desktop->options().connector),
                      core::log::field("width", m.width), core::log::field("height", m.height));
        }
        auto control = std::make_shared<WgcControl>();
        auto waker = RefreshRequests::create();
        if (!waker) return core::fail(core::CoreError::capture(std::move(waker.error())));
        control->wake = std::move(*waker);
        std::promise<Expected<void>> started;
        auto report = started.get_future();
        std::thread thread;
        try {
            thread = std::thread(wgc_thread, control, settings_, std::move(*session), std::move(slot),
                                 std::move(started));
        } catch (const std::system_error& e) {
            return core::fail(
                core::CoreError::capture(fmt::format("thread de captura WGC: {}", e.code().message())));
        }
        if (auto r = report.get(); !r) {
            thread.join();
            return core::fail(core::CoreError::capture(std::move(r.error())));
        }
        auto stopper = std::make_unique<WgcStopper>(std::move(control), std::move(thread));
        return screen::CaptureHandle([s = std::move(stopper)]() mutable { s->stop(); });
    }

private:
    CaptureSettings settings_;
};

}  // namespace
}  // namespace detail

BackendBox wayland_gdi_backend(CaptureSettings settings) {
    return std::make_unique<detail::DetachedBackend>(std::move(settings), detail::kGdi);
}

BackendBox wayland_dxgi_backend(CaptureSettings settings) {
    return std::make_unique<detail::DetachedBackend>(std::move(settings), detail::kDxgi);
}

BackendBox wayland_wgc_backend(CaptureSettings settings) {
    return std::make_unique<detail::WgcBackend>(std::move(settings));
}

}  // namespace telvano::platform::capture
