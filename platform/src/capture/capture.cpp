// The capture factory: the back-end that a session's screen stream starts.

#include "telvano/platform/capture.hpp"

#include "telvano/core/log.hpp"

// Xlib last: its macros clash with the project's headers.
#include "capture/capture_x11.hpp"

namespace telvano::platform::capture {

// Opens a connection just for this test. A display that cannot be opened counts as unable, so
// create_backend falls back to GDI.
bool probe_damage_capture(const std::optional<std::string>& display) {
    auto conn = x11::Connection::open(display);
    if (!conn) return false;
    int event_base = 0, error_base = 0;
    if (!detail::has_extension((*conn)->display(), "DAMAGE") ||
        !XDamageQueryExtension((*conn)->display(), &event_base, &error_base))
        return false;
    return detail::shm_usable(**conn);
}

std::shared_ptr<remote_desktop::SessionShare> remote_desktop_share(CaptureChoice choice,
                                                                   remote_desktop::Options options) {
    // Set before the options move into the share, overriding any cursor mode the caller put there.
    options.cursor = choice == CaptureChoice::Dxgi ? remote_desktop::CursorMode::Hidden
                                                   : remote_desktop::CursorMode::Embedded;
    return std::make_shared<remote_desktop::SessionShare>(std::move(options));
}

core::Result<BackendBox> create_backend(CaptureChoice choice, const CaptureSettings& settings) {
    // When a share is set, only the Wayland back-ends are considered, with no fallback to X11
    // capture.
    if (settings.remote_desktop) {
        // The order matters: a GDI choice skips the screen cast probe, and a failed probe leads to
        // the same back-end.
        if (choice == CaptureChoice::Gdi ||
            !remote_desktop::probe_screen_cast(settings.remote_desktop->options()))
            return wayland_gdi_backend(settings);
        return choice == CaptureChoice::Dxgi ? wayland_dxgi_backend(settings) : wayland_wgc_backend(settings);
    }
    if (choice == CaptureChoice::Gdi) return gdi_backend(settings);
    // Both remaining choices depend on this probe; GDI was returned above without it.
    if (!probe_damage_capture(settings.display)) {
        core::log::get("telvano_platform")->info("sem MIT-SHM e DAMAGE neste display; captura por GDI");
        return gdi_backend(settings);
    }
    return choice == CaptureChoice::Dxgi ? dxgi_backend(settings) : wgc_backend(settings);
}

core::Result<BackendBox> create_backend(CaptureChoice choice) {
    CaptureSettings settings;
    // Outside a Wayland session the share stays unset, which sends the other overload down its X11
    // path.
    if (remote_desktop::wayland_session()) settings.remote_desktop = remote_desktop_share(choice);
    return create_backend(choice, settings);
}

}  // namespace telvano::platform::capture
