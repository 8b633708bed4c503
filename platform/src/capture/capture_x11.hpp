#pragma once
// What the X capture back-ends share: the captured area, pixel packing, the XFixes cursor, the
// reused MIT-SHM segment and the damage-driven engine of the DXGI and WGC back-ends.
// Include it after the project's headers: Xlib defines macros such as Status and None.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_thread.hpp"
#include "capture/frame_assembler.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/platform/capture.hpp"

// Xlib after the project's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include "x11/x11_connection.hpp"

namespace telvano::platform::capture::detail {

template <class T>
using Expected = std::expected<T, std::string>;

// The whole screen for an absent monitor, else the 1-based active RandR monitor.
Expected<Area> find_area(Display* dpy, std::optional<std::uint32_t> monitor);
// The RandR name of the monitor that covers exactly `area`; empty when there is none.
std::string monitor_name(Display* dpy, const Area& area);

// Packed B, G, R, fourth byte, rows top down. 32-bit images in that layout are copied as they
// are; other true-colour images are converted through their colour masks.
Expected<core::Bytes> to_bgra(const XImage& image);
// The same into `out`, reusing its memory.
Expected<void> to_bgra_into(const XImage& image, core::Bytes& out);
// The rows of a 32-bit image packed back to back, unconverted.
core::Bytes packed_rows(const XImage& image);
void packed_rows_into(const XImage& image, core::Bytes& out);

// Needs XFixes; absent when the server gives no cursor image.
std::optional<CursorImage> read_cursor(x11::Connection& conn);

// Paints black every viewable top-level window (or a window-manager frame's client) that
// carries our capture-affinity property, over a packed BGRA picture of `area`. Every back-end
// calls it before a picture reaches the slot.
void black_out_marked_windows(Display* dpy, const Area& area, std::span<std::uint8_t> bgra);
// The rectangles (area coordinates) of the viewable windows marked to stay out of the capture.
std::vector<core::Rect> marked_window_rects(Display* dpy, const Area& area);
// Rectangles relative to `monitor` in the compositor's logical coordinates (where Xwayland's
// windows are) as they cover a w x h picture of it, widened to whole pixels and clipped to it:
// a scaled monitor's picture has more pixels than its logical size.
std::vector<core::Rect> to_picture(const std::vector<core::Rect>& rects, const remote_desktop::Rect& monitor,
                                   std::uint32_t w, std::uint32_t h);

// One MIT-SHM segment with its XImage, attached to the server and reused for every grab.
class ShmImage {
public:
    static Expected<std::unique_ptr<ShmImage>> create(x11::Connection& conn, unsigned width, unsigned height);
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // Copies the screen from (x, y) into the segment.
    Expected<void> grab(int x, int y);
    // Copies the rows [top, top + rows) of the area at (x, y) into the same rows of the segment.
    Expected<void> grab_rows(int x, int y, unsigned top, unsigned rows);
    const XImage& image() const { return *image_; }

private:
    explicit ShmImage(x11::Connection& conn) : conn_(conn) { info_.shmid = -1; }

    x11::Connection& conn_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

bool has_extension(Display* dpy, const char* name);
// Whether MIT-SHM works between this process and the server: the extension is there and a
// segment can be attached.
bool shm_usable(x11::Connection& conn);

struct DamageOptions {
    std::optional<std::uint32_t> monitor;
    // Cursor shape changes and pointer motion count as changes (the cursor is composited).
    bool track_cursor = false;
    std::chrono::microseconds min_interval{16'667};
};

// The damage-driven engine: XDamage on the root window tells when the area changed; a grab then
// copies it into a reused MIT-SHM segment. The first wait after opening or recreating reports a
// change, so that a picture of the current screen comes first.
class DamageCapture {
public:
    enum class Event {
        Changed,  // the area (or the cursor) changed: take() the picture
        Timeout,  // nothing changed within the wait
        Woken,    // the wake descriptor became readable
        Resized,  // the area moved or changed size: recreate()
        Lost,     // the connection to the server is gone
    };

    static Expected<std::unique_ptr<DamageCapture>> open(const std::optional<std::string>& display,
                                                         const DamageOptions& options);
    static Expected<std::unique_ptr<DamageCapture>> attach(std::unique_ptr<x11::Connection> conn,
                                                           const DamageOptions& options);
    ~DamageCapture();
    DamageCapture(const DamageCapture&) = delete;
    DamageCapture& operator=(const DamageCapture&) = delete;

    // Waits at most `timeout` for a change; `wake_fd` (or -1) ends the wait early.
    Event wait(std::chrono::milliseconds timeout, int wake_fd);
    // Grabs the screen when it changed since the last grab (the segment keeps the last one
    // otherwise) and clears the pending changes. With `incremental()`, only the rows that the
    // damage touched are grabbed and the changed rectangles are copied into `picture()`.
    Expected<void> take();
    // A new segment for the current area, on the same connection.
    Expected<void> recreate();
    // The next take() grabs the whole area, as if all of it were damaged: pixels that changed
    // without a damage report (X does not report every change) come in with it.
    void grab_whole();
    // Whether the last take() grabbed the whole area.
    bool took_whole() const { return took_whole_; }

    const XImage& image() const { return shm_->image(); }
    // Whether the screen's pixels are packed BGRA and XFixes gives the damage rectangles: then
    // `picture()` holds the whole area and `changes()` what the last take() changed in it.
    bool incremental() const { return incremental_; }
    const core::Bytes& picture() const { return picture_; }
    // The rectangles (area coordinates) of the last take(); absent when the whole area counts.
    const std::optional<std::vector<core::Rect>>& changes() const { return changes_; }
    const Area& area() const { return area_; }
    x11::Connection& connection() const { return *conn_; }
    bool lost() const { return conn_->lost(); }
    // A size change seen (by a failed grab, say) and not yet recreated.
    bool resize_pending() const { return resized_; }

private:
    explicit DamageCapture(std::unique_ptr<x11::Connection> conn, const DamageOptions& options)
        : conn_(std::move(conn)), options_(options) {}

    Expected<void> setup();
    void drain_events();
    void on_geometry_event();
    void reset_picture();
    Expected<void> take_changes();

    std::unique_ptr<x11::Connection> conn_;
    DamageOptions options_;
    Window root_ = 0;
    Area area_;
    std::unique_ptr<ShmImage> shm_;
    Damage damage_ = 0;
    XserverRegion parts_ = 0;  // the last damage, fetched as rectangles (with XFixes)
    bool has_fixes_ = false;
    int damage_event_ = 0, fixes_event_ = 0, randr_event_ = -1, xi_opcode_ = -1;
    bool screen_dirty_ = true;
    bool whole_dirty_ = true;  // the next grab takes everything (first, recreated, too many parts)
    std::vector<core::Rect> pending_;
    bool incremental_ = false;
    core::Bytes picture_;
    std::optional<std::vector<core::Rect>> changes_;
    bool cursor_dirty_ = false;
    bool took_whole_ = false;
    bool resized_ = false;
    std::chrono::steady_clock::time_point last_take_{};
};

// The last take() of an `incremental()` capture as a whole picture with its changes.
PictureView picture_view(const DamageCapture& source);

// The whole-area grabs asked for through CaptureHandle::refresh: asked on the stream's thread,
// made at the damage-driven thread's next pass, which a request wakes through the eventfd.
class RefreshRequests {
public:
    // The eventfd, or the error text of making one.
    static Expected<std::shared_ptr<RefreshRequests>> create();
    ~RefreshRequests();
    RefreshRequests(const RefreshRequests&) = delete;
    RefreshRequests& operator=(const RefreshRequests&) = delete;

    // Any thread: asks for grab `request` and wakes the capture thread.
    void ask(std::uint64_t request);
    // Any thread: wakes the capture thread; false (errno set) when the eventfd refuses.
    bool wake();
    int wake_fd() const { return fd_; }

    // The capture thread, at every pass before its wait: clears a wake-up, and has `source` grab
    // its whole area when a request came after the last whole grab.
    void before_wait(DamageCapture& source);
    // The capture thread, after a take() that succeeded: the number its pictures carry.
    std::uint64_t after_take(const DamageCapture& source);

private:
    explicit RefreshRequests(int fd) : fd_(fd) {}

    int fd_;
    std::atomic<std::uint64_t> asked_{0};
    std::uint64_t grabbing_ = 0;  // asked when the pending whole grab was set up
    std::uint64_t answered_ = 0;  // asked before the last whole grab
};

// Thread bodies, reachable for tests.
void gdi_capture_loop(CaptureSettings settings, core::screen::SlotRef slot, core::screen::StopFlag stop);
void dxgi_capture_loop(CaptureSettings settings, core::screen::SlotRef slot, core::screen::StopFlag stop,
                       std::shared_ptr<RefreshRequests> refresh);

}  // namespace telvano::platform::capture::detail
