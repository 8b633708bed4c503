#pragma once
// Screen capture of the X display, or of the compositor on GNOME's Wayland session. Three
// back-ends share the `CaptureBackend` interface; on X:
// - GDI: XGetImage of the screen every 80 ms on a detached thread, the XFixes cursor blended in;
//   works on any X server, local or remote.
// - DXGI: MIT-SHM grabs into a reused segment, taken only when XDamage reports a change, on a
//   detached thread that survives size changes and a lost display; no cursor in the pictures.
// - WGC (the default): the same damage-driven engine on a joinable thread, the cursor composited
//   and cursor moves delivered as pictures; start failures come back from start() and stopping
//   waits for the thread.
// On Wayland the same three read the compositor's screen-cast stream of the primary monitor
// (PipeWire, shared memory): DXGI and WGC deliver every picture as it arrives (WGC's with the
// cursor drawn in by the compositor, DXGI's without), GDI takes the newest one every 80 ms with
// the cursor. Our marked windows (under Xwayland) are painted black in every picture.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telvano/core/error.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/remote_desktop.hpp"

namespace telvano::platform::capture {

// The byte that selects the capture back-end.
enum class CaptureChoice : std::uint8_t { Auto = 0, Wgc = 1, Dxgi = 2, Gdi = 3 };

using BackendBox = std::unique_ptr<core::screen::CaptureBackend>;

// Where a back-end captures and how it paces itself. The defaults are the program's; tests and
// benchmarks shorten the waits.
struct CaptureSettings {
    // The X display; absent: $DISPLAY, read when the capture starts.
    std::optional<std::string> display;
    // 1-based RandR monitor (DXGI and WGC); absent: the whole screen of the display.
    std::optional<std::uint32_t> monitor;
    // GDI: one picture per period, capture time counted in.
    std::chrono::milliseconds period{80};
    // DXGI and WGC: longest wait for a change before the stop flag and the slot are checked again.
    std::chrono::milliseconds wait{200};
    // DXGI: pause between a failed in-place recreation and reopening the display.
    std::chrono::milliseconds reopen_delay{200};
    // DXGI and WGC: shortest time between two grabs, so a screen that changes all the time costs
    // one grab per refresh instead of one per drawing request.
    std::chrono::microseconds min_interval{16'667};
    // Wayland: how often a capture whose PipeWire server went away tries to carry on with a new
    // stream, until the server is back.
    std::chrono::milliseconds renew_every{1000};
    // A Wayland session: the compositor's remote-desktop session that this capture shares with
    // the injector. Absent: X.
    std::shared_ptr<remote_desktop::SessionShare> remote_desktop;
};

BackendBox gdi_backend(CaptureSettings settings = {});
BackendBox dxgi_backend(CaptureSettings settings = {});
BackendBox wgc_backend(CaptureSettings settings = {});
// The Wayland forms; `settings.remote_desktop` must be set. `display` names Xwayland, where our
// windows are looked up (absent: $DISPLAY).
BackendBox wayland_gdi_backend(CaptureSettings settings);
BackendBox wayland_dxgi_backend(CaptureSettings settings);
BackendBox wayland_wgc_backend(CaptureSettings settings);

// The remote-desktop session share for a capture of `choice` on a Wayland session: the DXGI
// stand-in's stream has no cursor, the others' have it drawn in.
std::shared_ptr<remote_desktop::SessionShare> remote_desktop_share(CaptureChoice choice,
                                                                   remote_desktop::Options options = {});

// Whether the damage-driven back-ends can run on `display` (absent: $DISPLAY): it opens, has
// DAMAGE, and has MIT-SHM with a segment this process can share with the server.
bool probe_damage_capture(const std::optional<std::string>& display);

// The back-end for `choice`: GDI for Gdi; DXGI for Dxgi and WGC for Auto and Wgc when the probe
// succeeds, else GDI with an info line. Never fails; the display is first used when the
// back-end starts. With `settings.remote_desktop`, the Wayland forms: the probe is whether the
// compositor's screen-cast interface answers; where it does not, GDI's start names what is
// missing (GDI could do no better there, so there is no info line).
core::Result<BackendBox> create_backend(CaptureChoice choice, const CaptureSettings& settings);
// The same for this process's session: on a Wayland session with a share of its own (one the
// injector does not use).
core::Result<BackendBox> create_backend(CaptureChoice choice);

}  // namespace telvano::platform::capture
