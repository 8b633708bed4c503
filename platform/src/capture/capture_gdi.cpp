// The GDI back-end on X: a detached thread that copies the whole screen with XGetImage once per
// period and blends the XFixes cursor in. It needs nothing but the core protocol, so it works on
// any server, a remote one too.

#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "telvano/core/log.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"

// Xlib last: its macros clash with the project's headers.
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include "capture/capture_x11.hpp"

namespace telvano::platform::capture {
namespace detail {
namespace {

namespace screen = core::screen;

void run_gdi(const CaptureSettings& settings, screen::FrameSlot& slot, const std::atomic<bool>& stop,
             spdlog::logger& log) {
    auto conn = x11::Connection::open(settings.display);
    if (!conn) {
        log.warn("captura GDI: {}", conn.error());
        screen::close_slot(slot);
        return;
    }
    Display* dpy = (*conn)->display();
    const Window root = DefaultRootWindow(dpy);
    int fixes_event = 0, fixes_error = 0;
    const bool cursor = has_extension(dpy, "XFIXES") && XFixesQueryExtension(dpy, &fixes_event, &fixes_error);
    log.info("captura GDI iniciada");
    struct DestroyImage {
        void operator()(XImage* i) const { XDestroyImage(i); }
    };
    std::unique_ptr<XImage, DestroyImage> image;

    const auto stopped = [&] { return stop.load(std::memory_order_acquire); };
    while (!stopped()) {
        if (slot.is_closed()) break;
        const auto started = std::chrono::steady_clock::now();
        auto area = find_area(dpy, std::nullopt);
        if ((*conn)->lost()) {
            log.warn("captura GDI: conexão com o servidor X perdida");
            break;
        }
        if (!area || area->width < 1 || area->height < 1) {
            std::this_thread::sleep_for(settings.period);
            continue;
        }

        // One image, reused while the size holds: Xlib would allocate a new one every pass.
        if (image && (unsigned(image->width) != area->width || unsigned(image->height) != area->height))
            image.reset();
        XImage* got = image ? XGetSubImage(dpy, root, 0, 0, area->width, area->height, AllPlanes, ZPixmap,
                                           image.get(), 0, 0)
                            : XGetImage(dpy, root, 0, 0, area->width, area->height, AllPlanes, ZPixmap);
        if (got == nullptr) {
            image.reset();
            auto r = (*conn)->sync();
            if ((*conn)->lost()) {
                log.warn("captura GDI: conexão com o servidor X perdida");
                break;
            }
            // A size change between reading the size and the copy lands here once.
            log.warn("captura GDI: XGetImage falhou{}", r ? std::string() : ": " + r.error());
        } else {
            if (!image) image.reset(got);
            core::Bytes pixels;
            if (auto spare = screen::take_recycled(slot)) pixels = std::move(spare->data);
            if (auto r = to_bgra_into(*image, pixels); !r) {
                log.warn("captura GDI: {}", r.error());
            } else {
                black_out_marked_windows(dpy, *area, pixels);
                if (cursor) {
                    if (auto c = read_cursor(**conn)) draw_cursor(pixels, *area, *c);
                }
                if (auto frame = screen::frame_new(area->width, area->height, std::move(pixels)))
                    screen::publish_frame(slot, std::move(*frame));
            }
        }

        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed < settings.period) std::this_thread::sleep_for(settings.period - elapsed);
    }
    screen::close_slot(slot);
    log.info("captura GDI encerrada");
}

class GdiBackend final : public screen::CaptureBackend {
public:
    explicit GdiBackend(CaptureSettings settings) : settings_(std::move(settings)) {}

    core::Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread(gdi_capture_loop, std::move(settings_), std::move(slot), stop).detach();
        } catch (const std::system_error& e) {
            return core::fail(
                core::CoreError::capture(fmt::format("thread de captura GDI: {}", e.code().message())));
        }
        return screen::stop_flag_closure(std::move(stop));
    }

private:
    CaptureSettings settings_;
};

}  // namespace

void gdi_capture_loop(CaptureSettings settings, core::screen::SlotRef slot, core::screen::StopFlag stop) {
    pthread_setname_np(pthread_self(), "captura-gdi");
    block_sigpipe();
    auto log = core::log::get("telvano_platform::gdi");
    try {
        run_gdi(settings, *slot, *stop, *log);
    } catch (const std::exception& e) {
        // Out of memory for a picture, most likely: the stream must not wait for pictures that
        // will never come.
        log->error("captura GDI falhou: {}", e.what());
        core::screen::close_slot(*slot);
    }
}

}  // namespace detail

BackendBox gdi_backend(CaptureSettings settings) {
    return std::make_unique<detail::GdiBackend>(std::move(settings));
}

}  // namespace telvano::platform::capture
