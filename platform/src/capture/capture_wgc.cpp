// The WGC back-end on X, the default: the damage-driven engine of the DXGI back-end on a thread
// that start() waits for and stop() joins. The cursor is composited into every picture and a
// cursor move or shape change delivers a picture of its own. The loss of the display ends the
// capture and closes the slot.

#include <memory>
#include <optional>
#include <string>

#include "telvano/core/error.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"

// Xlib last: its macros clash with the project's headers.
#include "capture/capture_x11.hpp"

namespace telvano::platform::capture {
namespace detail {
namespace {

namespace screen = core::screen;
using Event = DamageCapture::Event;

constexpr const char* kTarget = "telvano_platform::wgc";

std::shared_ptr<spdlog::logger> wgc_log() {
    return core::log::get(kTarget);
}

// The capture thread's picture handling.
class Handler {
public:
    Handler(screen::SlotRef slot, spdlog::logger& log) : slot_(std::move(slot)), log_(log) {}

    // Turns the grabbed area into a picture with the cursor and delivers it, numbered with the
    // refresh request it answers.
    Expected<void> on_frame(DamageCapture& source, std::uint64_t refresh) {
        if (source.incremental()) {
            Display* dpy = source.connection().display();
            auto blacked = marked_window_rects(dpy, source.area());
            screen::Frame frame = assembler_.build(picture_view(source), *slot_,
                                                   read_cursor(source.connection()), std::move(blacked));
            frame.refresh = refresh;
            screen::publish_frame(*slot_, std::move(frame));
            return {};
        }
        auto pixels = to_bgra(source.image());
        if (!pixels) return std::unexpected(std::move(pixels.error()));
        black_out_marked_windows(source.connection().display(), source.area(), *pixels);
        if (auto c = read_cursor(source.connection())) draw_cursor(*pixels, source.area(), *c);
        auto frame = screen::frame_new(source.area().width, source.area().height, std::move(*pixels));
        if (!frame) {
            log_.warn("quadro capturado com tamanho inesperado: {}", frame.error().message());
            return {};
        }
        frame->refresh = refresh;
        screen::publish_frame(*slot_, std::move(*frame));
        return {};
    }

    void on_closed() {
        log_.info("captura de tela encerrada pelo sistema");
        screen::close_slot(*slot_);
    }

    bool slot_closed() const { return slot_->is_closed(); }

private:
    screen::SlotRef slot_;
    spdlog::logger& log_;
    FrameAssembler assembler_;
};

// The capture loop: returns what the capture ended with (nothing for a normal end).
std::optional<std::string> capture(DamageCapture& source, Handler& handler, const ThreadControl& control,
                                   RefreshRequests& refresh, std::chrono::milliseconds wait) {
    for (;;) {
        // Clears the wake-up first, so that a halt after the check below still ends the wait.
        refresh.before_wait(source);
        // A closed slot means the stream has ended: stop without delivering anything more.
        if (control.halt.load(std::memory_order_acquire) || handler.slot_closed() || x11::process_exiting())
            return std::nullopt;
        switch (source.wait(wait, refresh.wake_fd())) {
            case Event::Timeout:
            case Event::Woken: continue;
            case Event::Lost: handler.on_closed(); return std::nullopt;
            case Event::Resized:
                if (auto r = source.recreate(); !r) {
                    if (source.lost()) {
                        handler.on_closed();
                        return std::nullopt;
                    }
                    return r.error();
                }
                continue;
            case Event::Changed:
                if (handler.slot_closed()) return std::nullopt;
                if (auto r = source.take(); !r) {
                    if (source.lost()) {
                        handler.on_closed();
                        return std::nullopt;
                    }
                    if (source.resize_pending()) continue;  // the next wait reports it
                    return r.error();
                }
                if (auto r = handler.on_frame(source, refresh.after_take(source)); !r) return r.error();
                continue;
        }
    }
}

class WgcBackend final : public screen::CaptureBackend {
public:
    explicit WgcBackend(CaptureSettings settings) : settings_(std::move(settings)) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        const auto capture_error = [](std::string text) {
            return core::fail(core::CoreError::capture(std::move(text)));
        };
        auto conn = x11::Connection::open(settings_.display);
        if (!conn) return capture_error(std::move(conn.error()));
        auto area = find_area((*conn)->display(), settings_.monitor);
        if (!area) return capture_error(std::move(area.error()));
        if (auto log = wgc_log(); log->should_log(spdlog::level::info))
            log->info("iniciando captura de tela (WGC){}{}{}",
                      core::log::field("monitor", monitor_name((*conn)->display(), *area)),
                      core::log::field("width", area->width), core::log::field("height", area->height));

        auto wake = RefreshRequests::create();
        if (!wake) return capture_error(std::move(wake.error()));
        std::shared_ptr<RefreshRequests> refresh = std::move(*wake);
        auto control = std::make_shared<ThreadControl>();
        control->wake = [r = refresh] { return r->wake(); };
        const DamageOptions options{
            .monitor = settings_.monitor, .track_cursor = true, .min_interval = settings_.min_interval};
        CaptureOpen open = [control, refresh, conn = std::move(*conn), options, wait = settings_.wait,
                            slot]() mutable -> std::expected<CaptureRun, std::string> {
            auto opened = DamageCapture::attach(std::move(conn), options);
            if (!opened) return std::unexpected(std::move(opened.error()));
            return
                [control, refresh, source = std::move(*opened), wait, slot]() -> std::optional<std::string> {
                    auto log = wgc_log();
                    Handler handler(slot, *log);
                    return capture(*source, handler, *control, *refresh, wait);
                };
        };
        auto joined = start_joined_capture(control, slot, std::move(open), "WGC", kTarget);
        if (!joined) return capture_error(std::move(joined.error()));
        return screen::CaptureHandle([j = std::move(*joined)]() mutable { j->stop(); },
                                     [r = std::move(refresh)](std::uint64_t n) {
                                         r->ask(n);
                                         return true;
                                     });
    }

private:
    CaptureSettings settings_;
};

}  // namespace
}  // namespace detail

BackendBox wgc_backend(CaptureSettings settings) {
    return std::make_unique<detail::WgcBackend>(std::move(settings));
}

}  // namespace telvano::platform::capture
