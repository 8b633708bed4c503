// The DXGI back-end on X: a detached thread that grabs the screen over MIT-SHM only when XDamage
// reports a change. A size change recreates the segment in place; a lost display is reopened
// once. The pictures are published as the server delivers them, without the cursor.

#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "telvano/core/error.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"

// Xlib last: its macros clash with the project's headers.
#include "capture/capture_x11.hpp"

namespace telvano::platform::capture {
namespace detail {
namespace {

namespace screen = core::screen;
using Event = DamageCapture::Event;

void run_dxgi(const CaptureSettings& settings, screen::FrameSlot& slot, const std::atomic<bool>& stop,
              RefreshRequests& refresh, spdlog::logger& log) {
    const DamageOptions options{
        .monitor = settings.monitor, .track_cursor = false, .min_interval = settings.min_interval};
    auto opened = DamageCapture::open(settings.display, options);
    if (!opened) {
        log.warn("não foi possível iniciar a captura DXGI: {}", opened.error());
        screen::close_slot(slot);
        return;
    }
    log.info("captura DXGI iniciada");
    std::unique_ptr<DamageCapture> source = std::move(*opened);
    FrameAssembler assembler;

    // A stopped capture neither recreates nor reopens: once stopped, the thread only closes its display.
    const auto stopped = [&] {
        return stop.load(std::memory_order_acquire) || slot.is_closed() || x11::process_exiting();
    };
    while (!stopped()) {
        refresh.before_wait(*source);
        const Event event = source->wait(settings.wait, refresh.wake_fd());
        if (event == Event::Timeout || event == Event::Woken) continue;
        if (event == Event::Changed) {
            if (auto r = source->take(); !r) {
                log.warn("falha ao mapear quadro DXGI: {}", r.error());
                continue;
            }
            const std::uint64_t answered = refresh.after_take(*source);
            if (source->incremental()) {
                auto blacked = marked_window_rects(source->connection().display(), source->area());
                screen::Frame frame =
                    assembler.build(picture_view(*source), slot, std::nullopt, std::move(blacked));
                frame.refresh = answered;
                screen::publish_frame(slot, std::move(frame));
                continue;
            }
            const XImage& image = source->image();
            // Published as delivered: a screen of another pixel size is not converted.
            if (image.bits_per_pixel != 32) {
                log.warn("quadro DXGI com tamanho inesperado: {}", core::CoreError::malformed().message());
                continue;
            }
            const Area& area = source->area();
            core::Bytes pixels = packed_rows(image);
            black_out_marked_windows(source->connection().display(), area, pixels);
            screen::Frame frame{std::move(pixels), area.width, area.height};
            frame.refresh = answered;
            screen::publish_frame(slot, std::move(frame));
            continue;
        }

        // Resized or lost: the segment no longer fits the screen, or the connection is gone.
        if (stopped()) break;
        log.info("acesso à duplicação perdido; recriando");
        auto recreated = source->recreate();
        if (recreated) continue;
        log.warn("recriação direta falhou ({}); tentando reabrir", recreated.error());
        std::this_thread::sleep_for(settings.reopen_delay);
        if (stopped()) break;
        auto reopened = DamageCapture::open(settings.display, options);
        if (!reopened) {
            log.warn("não foi possível reabrir a captura DXGI: {}", reopened.error());
            break;
        }
        source = std::move(*reopened);
    }
    screen::close_slot(slot);
    log.info("captura DXGI encerrada");
}

class DxgiBackend final : public screen::CaptureBackend {
public:
    explicit DxgiBackend(CaptureSettings settings) : settings_(std::move(settings)) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto refresh = RefreshRequests::create();
        if (!refresh) return core::fail(core::CoreError::capture(std::move(refresh.error())));
        try {
            std::thread(dxgi_capture_loop, std::move(settings_), std::move(slot), stop, *refresh).detach();
        } catch (const std::system_error& e) {
            return core::fail(
                core::CoreError::capture(fmt::format("thread de captura DXGI: {}", e.code().message())));
        }
        return screen::CaptureHandle([s = screen::stop_flag_closure(std::move(stop))]() mutable { s.stop(); },
                                     [r = std::move(*refresh)](std::uint64_t n) {
                                         r->ask(n);
                                         return true;
                                     });
    }

private:
    CaptureSettings settings_;
};

}  // namespace

void dxgi_capture_loop(CaptureSettings settings, core::screen::SlotRef slot, core::screen::StopFlag stop,
                       std::shared_ptr<RefreshRequests> refresh) {
    pthread_setname_np(pthread_self(), "captura-dxgi");
    block_sigpipe();
    auto log = core::log::get("telvano_platform::dxgi");
    try {
        run_dxgi(settings, *slot, *stop, *refresh, *log);
    } catch (const std::exception& e) {
        log->error("captura DXGI falhou: {}", e.what());
        core::screen::close_slot(*slot);
    }
}

}  // namespace detail

BackendBox dxgi_backend(CaptureSettings settings) {
    return std::make_unique<detail::DxgiBackend>(std::move(settings));
}

}  // namespace telvano::platform::capture
