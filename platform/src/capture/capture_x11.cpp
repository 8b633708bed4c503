/*
 * Reads pixels from an X server through shared memory and works out which parts of the screen
 * changed between two grabs. DamageCapture is the core: wait() turns queued X events into dirty
 * flags and one Event, and take() then grabs either the whole area or just the damaged rows. It
 * keeps a tightly packed BGRA picture where the format allows, and picture_view() hands that out
 * with the list of changes. After Event::Resized the caller has to call recreate() before grabbing
 * again. RefreshRequests lets other threads ask for a whole grab, and the helpers locate monitors,
 * convert pixels and find the windows to black out.
 */
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "telvano/core/log.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/window.hpp"

// Xlib last: its macros clash with the project's headers.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "capture/capture_x11.hpp"

namespace telvano::platform::capture::detail {
namespace {

constexpr const char* kLostText = "conexão com o servidor X perdida";

// One colour channel of a true-colour pixel, scaled to eight bits.
class Channel {
public:
    // The mask must not be zero: with no bits set, max would be 0 and the table would divide by
    // it. to_bgra_into() rejects such images before building a channel.
    explicit Channel(unsigned long mask)
        : shift_(std::countr_zero(mask)),
          bits_(std::popcount(mask)),
          mask_(static_cast<std::uint32_t>(mask)) {
        // Narrow channels are scaled by a table with rounding, so that full intensity reaches 255.
        // For a five-bit channel max is 31: 31 gives (7905 + 15) / 31 = 255 and 16 gives (4080 +
        // 15) / 31 = 132.
        if (bits_ < 8) {
            const std::uint32_t max = (1u << bits_) - 1;
            for (std::uint32_t v = 0; v <= max; ++v)
                lut_[v] = static_cast<std::uint8_t>((v * 255 + max / 2) / max);
        }
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask_) >> shift_;
        // Wide channels drop their low bits: with ten bits, 1023 >> 2 is 255.
        return bits_ >= 8 ? static_cast<std::uint8_t>(v >> (bits_ - 8)) : lut_[v];
    }

private:
    int shift_;
    int bits_;
    std::uint32_t mask_;
    std::array<std::uint8_t, 256> lut_{};
};

// True when the bytes in memory already run blue, green, red, filler, so that rows can be copied
// without touching single pixels.
bool native_bgra(const XImage& img) {
    return img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xff0000 &&
           img.green_mask == 0xff00 && img.blue_mask == 0xff;
}

// Assembles a pixel in the image's byte order, whatever the order of this machine. The bytes 0x34
// 0x12 give 0x1234 with LSBFirst and 0x3412 otherwise.
std::uint32_t read_pixel(const std::uint8_t* p, int bytes, int order) {
    std::uint32_t v = 0;
    if (order == LSBFirst) {
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    } else {
        for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    }
    return v;
}

// The part of a root-window rectangle inside the area, in area coordinates.
std::optional<core::Rect> clip_to(const XRectangle& r, const Area& a) {
    // The edges are computed in long, so that adding a width to a position cannot wrap. With an
    // area at x 1920 and 1280 wide, a rectangle at x 1900 and 100 wide runs from 1920 to 2000,
    // which becomes x 0 and width 80.
    const long x0 = std::max<long>(r.x, a.x), y0 = std::max<long>(r.y, a.y);
    const long x1 = std::min<long>(long{r.x} + r.width, long{a.x} + a.width);
    const long y1 = std::min<long>(long{r.y} + r.height, long{a.y} + a.height);
    // Rectangles that merely touch the area's edge have no common pixels and count as outside.
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    return core::Rect{static_cast<std::uint32_t>(x0 - a.x), static_cast<std::uint32_t>(y0 - a.y),
                      static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// Beyond this many damage rectangles between two grabs the whole area is grabbed.
constexpr std::size_t kMaxPendingRects = 256;
// Damaged row ranges closer than this are grabbed as one: a request costs a round trip.
constexpr std::uint32_t kRowGap = 32;
// A window's rectangle in root coordinates, when it is viewable.
std::optional<Area> viewable_rect(Display* dpy, Window w, int origin_x, int origin_y) {
    XWindowAttributes a{};
    // A failed query, as for a window that has gone since it was listed, is treated like a window
    // that is not viewable.
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return std::nullopt;
    // X gives a window's position relative to its parent and outside its border, hence the origin
    // and the border width. A client at (4, 24) with a border of 1 in a frame whose contents start
    // at (100, 50) starts at (105, 75).
    return Area{origin_x + a.x + a.border_width, origin_y + a.y + a.border_width,
                static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
}

// Tells whether the window carries the property with at least one item. The value itself is not
// looked at, so a property set to zero marks the window too.
bool marked(Display* dpy, Window w, Atom atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                       &after, &data) == Success;
    if (data != nullptr) XFree(data);
    return ok && type != 0 && count > 0;
}

}  // namespace

// Walks the top-level windows and their direct children and returns the marked ones, clipped to
// the area and in area coordinates. The result is empty when nothing is marked or the window tree
// cannot be read.
std::vector<core::Rect> marked_window_rects(Display* dpy, const Area& area) {
    std::vector<core::Rect> out;
    // No window ever carried the property while the atom does not exist.
    const Atom atom = XInternAtom(dpy, std::string(window::kCaptureProperty).c_str(), True);
    if (atom == 0) return out;
    const auto add = [&](const Area& r) {
        // XRectangle has 16-bit fields, so the values are limited before the casts. A width of
        // 70000 would otherwise wrap to 4464 and leave most of the window uncovered.
        const XRectangle x{static_cast<short>(std::clamp(r.x, -32768, 32767)),
                           static_cast<short>(std::clamp(r.y, -32768, 32767)),
                           static_cast<unsigned short>(std::min(r.width, 65535u)),
                           static_cast<unsigned short>(std::min(r.height, 65535u))};
        if (auto c = clip_to(x, area)) out.push_back(*c);
    };
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
        const auto rect = viewable_rect(dpy, children[i], 0, 0);
        if (!rect) continue;
        // A marked top-level window needs no look at its children, since X clips them to their
        // parent.
        if (marked(dpy, children[i], atom)) {
            add(*rect);
            continue;
        }
        // Under a window manager the marked client sits inside a frame.
        Window* inner = nullptr;
        unsigned inner_count = 0;
        if (!XQueryTree(dpy, children[i], &root_ret, &parent, &inner, &inner_count)) continue;
        for (unsigned j = 0; j < inner_count; ++j) {
            if (!marked(dpy, inner[j], atom)) continue;
            if (const auto r = viewable_rect(dpy, inner[j], rect->x, rect->y)) add(*r);
        }
        if (inner) XFree(inner);
    }
    if (children) XFree(children);
    return out;
}

void black_out_marked_windows(Display* dpy, const Area& area, std::span<std::uint8_t> bgra) {
    black_out(bgra, area, marked_window_rects(dpy, area));
}

bool has_extension(Display* dpy, const char* name) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(dpy, name, &opcode, &event, &error);
}

// Without a monitor number the area is the whole root window. Otherwise the number counts from 1
// in the order of the server's list, so 2 picks monitors[1], and 0 or a number past the end is an
// error.
Expected<Area> find_area(Display* dpy, std::optional<std::uint32_t> monitor) {
    const Window root = DefaultRootWindow(dpy);
    if (!monitor) {
        Window r = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        if (!XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth))
            return std::unexpected("não foi possível ler o tamanho da tela");
        return Area{0, 0, w, h};
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!has_extension(dpy, "RANDR") || !XRRQueryExtension(dpy, &event_base, &error_base) ||
        !XRRQueryVersion(dpy, &major, &minor) || (major == 1 && minor < 5))
        return std::unexpected("o servidor X não tem a extensão RANDR 1.5");
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
    // A negative count is raised to 0 first; cast to unsigned as it stands, it would become a huge
    // limit and let any number through.
    if (*monitor == 0 || *monitor > static_cast<std::uint32_t>(std::max(count, 0))) {
        if (monitors) XRRFreeMonitors(monitors);
        return std::unexpected(
            fmt::format("não há monitor {} (monitores: {})", *monitor, std::max(count, 0)));
    }
    const XRRMonitorInfo& m = monitors[*monitor - 1];
    const Area area{m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height)};
    XRRFreeMonitors(monitors);
    return area;
}

// Finds the name by geometry, as an Area carries no monitor number. When monitors mirror each
// other the first match wins, and without a match the name is empty.
std::string monitor_name(Display* dpy, const Area& area) {
    int event_base = 0, error_base = 0;
    if (!has_extension(dpy, "RANDR") || !XRRQueryExtension(dpy, &event_base, &error_base)) return {};
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    std::string name;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (Area{m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height)} != area) continue;
        if (char* text = XGetAtomName(dpy, m.name)) {
            name = text;
            XFree(text);
        }
        break;
    }
    if (monitors) XRRFreeMonitors(monitors);
    return name;
}

core::Bytes packed_rows(const XImage& img) {
    core::Bytes out;
    packed_rows_into(img, out);
    return out;
}

// Copies 32-bit pixels without the padding X may put at the end of a row. When the rows have none,
// a single copy does; otherwise each row is taken from its own bytes_per_line offset.
void packed_rows_into(const XImage& img, core::Bytes& out) {
    const std::size_t row = std::size_t(img.width) * 4;
    const auto* src = reinterpret_cast<const std::uint8_t*>(img.data);
    if (static_cast<std::size_t>(img.bytes_per_line) == row) {
        out.assign(src, src + row * img.height);
        return;
    }
    out.resize(row * img.height);
    for (int y = 0; y < img.height; ++y)
        std::memcpy(out.data() + y * row, src + std::size_t(y) * img.bytes_per_line, row);
}

Expected<core::Bytes> to_bgra(const XImage& img) {
    core::Bytes out;
    if (auto r = to_bgra_into(img, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Converts to four bytes per pixel with no row padding. A native image is copied with its fourth
// byte as the server left it, while converted pixels get 0 there, so callers can't rely on that
// byte as alpha.
Expected<void> to_bgra_into(const XImage& img, core::Bytes& out) {
    if (native_bgra(img)) {
        packed_rows_into(img, out);
        return {};
    }
    const int bpp = img.bits_per_pixel;
    if (img.red_mask == 0 || img.green_mask == 0 || img.blue_mask == 0 ||
        (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
        return std::unexpected(fmt::format("formato de pixel não suportado ({} bits por pixel)", bpp));
    const Channel red(img.red_mask), green(img.green_mask), blue(img.blue_mask);
    const int bytes = bpp / 8;
    const std::size_t w = img.width;
    out.resize(w * img.height * 4);
    for (int y = 0; y < img.height; ++y) {
        const auto* src =
            reinterpret_cast<const std::uint8_t*>(img.data) + std::size_t(y) * img.bytes_per_line;
        std::uint8_t* dst = out.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, src += bytes, dst += 4) {
            const std::uint32_t p = read_pixel(src, bytes, img.byte_order);
            dst[0] = blue(p);
            dst[1] = green(p);
            dst[2] = red(p);
            dst[3] = 0;
        }
    }
    return {};
}

std::optional<CursorImage> read_cursor(x11::Connection& conn) {
    XFixesCursorImage* image = XFixesGetCursorImage(conn.display());
    if (image == nullptr) {
        (void)conn.sync();  // the error must not stick to a later request
        return std::nullopt;
    }
    // The server reports where the hotspot is; subtracting its offset gives the image's top-left
    // corner, which can be negative near the screen's edge. With the pointer at (3, 3) and a
    // hotspot of (8, 8) the image starts at (-5, -5).
    CursorImage c{image->x - image->xhot, image->y - image->yhot, image->width, image->height, {}};
    c.argb.resize(std::size_t(c.width) * c.height);
    // Xlib hands the 32-bit pixels over in longs.
    for (std::size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    XFree(image);
    return c;
}

// Builds the image in stages inside the object, so that an early return leaves the clean-up to the
// destructor. That works because shmaddr and attached_ are set only once their step has succeeded.
Expected<std::unique_ptr<ShmImage>> ShmImage::create(x11::Connection& conn, unsigned width, unsigned height) {
    Display* dpy = conn.display();
    XWindowAttributes attrs{};
    if (conn.lost() || !XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attrs))
        return std::unexpected(conn.lost() ? kLostText : "não foi possível ler o visual da tela");
    std::unique_ptr<ShmImage> self(new ShmImage(conn));
    // The image keeps a pointer to the segment info: it lives in this object.
    XShmSegmentInfo& info = self->info_;
    self->image_ = XShmCreateImage(dpy, attrs.visual, attrs.depth, ZPixmap, nullptr, &info, width, height);
    if (self->image_ == nullptr) return std::unexpected("MIT-SHM: não foi possível criar a imagem");
    const std::size_t size = std::size_t(self->image_->bytes_per_line) * self->image_->height;
    // shmget refuses a new segment of size 0, hence the minimum of one byte.
    info.shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(size, 1), IPC_CREAT | 0600);
    if (info.shmid < 0) return std::unexpected(fmt::format("MIT-SHM: shmget: {}", std::strerror(errno)));
    void* addr = shmat(info.shmid, nullptr, 0);
    // Saved here because the shmctl below may overwrite errno before the shmat result is checked.
    const int err = errno;
    // Marked for removal at once: Linux still lets the server attach it, and it goes away with
    // the last detach even if this process dies.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1))
        return std::unexpected(fmt::format("MIT-SHM: shmat: {}", std::strerror(err)));
    info.shmaddr = self->image_->data = static_cast<char*>(addr);
    info.readOnly = False;
    XShmAttach(dpy, &info);
    // A server on another machine refuses the segment here.
    if (auto r = conn.sync(); !r) return std::unexpected(fmt::format("MIT-SHM: {}", r.error()));
    self->attached_ = true;
    return self;
}

// The connection must still exist at this point. The server is told to detach first, unless the
// connection is lost, while the local mapping and the image header are released either way.
ShmImage::~ShmImage() {
    if (attached_ && !conn_.lost()) {
        XShmDetach(conn_.display(), &info_);
        (void)conn_.sync();
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (image_ != nullptr) {
        image_->data = nullptr;  // not Xlib's to free
        XDestroyImage(image_);
    }
}

// Grabs a band of full-width rows into its usual place in the segment; (x, y) is the origin of the
// whole area, not of the band. top + rows must not exceed the image's height, or the server would
// be asked to write past the image.
Expected<void> ShmImage::grab_rows(int x, int y, unsigned top, unsigned rows) {
    Display* dpy = conn_.display();
    if (conn_.lost()) return std::unexpected(kLostText);
    // A view of the same segment starting at the first row: the server writes it at the view's
    // offset, with the whole image's row length.
    XImage view = *image_;
    view.height = static_cast<int>(rows);
    // With 7680 bytes per line, a band starting at row 100 is written 768000 bytes into the
    // segment.
    view.data = image_->data + std::size_t(top) * image_->bytes_per_line;
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), &view, x, y + static_cast<int>(top), AllPlanes)) {
        // The sync collects the X error behind the failure, so that it gives the message here and
        // is not blamed on a later request.
        auto r = conn_.sync();
        return std::unexpected(r ? std::string("XShmGetImage falhou") : r.error());
    }
    return {};
}

Expected<void> ShmImage::grab(int x, int y) {
    Display* dpy = conn_.display();
    if (conn_.lost()) return std::unexpected(kLostText);
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), image_, x, y, AllPlanes)) {
        auto r = conn_.sync();
        return std::unexpected(r ? std::string("XShmGetImage falhou") : r.error());
    }
    return {};
}

// Having the extension is not enough, as a server on another machine may offer it and still be
// unable to attach the segment. A one-pixel image tries the real path.
bool shm_usable(x11::Connection& conn) {
    // Asked by name first: libXext prints a line when asked for a version it cannot find.
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!has_extension(conn.display(), "MIT-SHM") ||
        !XShmQueryVersion(conn.display(), &major, &minor, &pixmaps))
        return false;
    return ShmImage::create(conn, 1, 1).has_value();
}

// --- the damage engine ---

Expected<std::unique_ptr<DamageCapture>> DamageCapture::open(const std::optional<std::string>& display,
                                                             const DamageOptions& options) {
    auto conn = x11::Connection::open(display);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return attach(std::move(*conn), options);
}

// Takes over the connection, even on failure: if setup() fails, the half-built object is destroyed
// together with it.
Expected<std::unique_ptr<DamageCapture>> DamageCapture::attach(std::unique_ptr<x11::Connection> conn,
                                                               const DamageOptions& options) {
    std::unique_ptr<DamageCapture> self(new DamageCapture(std::move(conn), options));
    if (auto r = self->setup(); !r) return std::unexpected(std::move(r.error()));
    return self;
}

Expected<void> DamageCapture::setup() {
    Display* dpy = conn_->display();
    root_ = DefaultRootWindow(dpy);
    int major = 0, minor = 0, error_base = 0;
    Bool pixmaps = False;
    if (!has_extension(dpy, "MIT-SHM") || !XShmQueryVersion(dpy, &major, &minor, &pixmaps))
        return std::unexpected("o servidor X não tem a extensão MIT-SHM");
    if (!has_extension(dpy, "DAMAGE") || !XDamageQueryExtension(dpy, &damage_event_, &error_base))
        return std::unexpected("o servidor X não tem a extensão DAMAGE");
    XDamageQueryVersion(dpy, &major, &minor);
    // XFIXES supplies the regions that tell where damage lies, as well as the cursor. Without it a
    // plain whole-screen capture still works, with every damage event counting as a change of the
    // whole screen.
    const bool fixes = has_extension(dpy, "XFIXES") && XFixesQueryExtension(dpy, &fixes_event_, &error_base);
    if (fixes) {
        major = 5;
        minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
    }
    // A single monitor needs XFIXES too: damage is reported for the entire root window, and only
    // its region shows whether the monitor was touched.
    if ((options_.track_cursor || options_.monitor) && !fixes)
        return std::unexpected("o servidor X não tem a extensão XFIXES");

    auto area = find_area(dpy, options_.monitor);
    if (!area) return std::unexpected(std::move(area.error()));
    area_ = *area;
    auto shm = ShmImage::create(*conn_, area_.width, area_.height);
    if (!shm) return std::unexpected(std::move(shm.error()));
    shm_ = std::move(*shm);
    has_fixes_ = fixes;
    reset_picture();

    XSelectInput(dpy, root_, StructureNotifyMask);
    if (options_.monitor) {
        // A monitor can move or change its mode without the screen changing size.
        if (has_extension(dpy, "RANDR") && XRRQueryExtension(dpy, &randr_event_, &error_base))
            XRRSelectInput(dpy, root_,
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        else
            randr_event_ = -1;
    }
    if (fixes) parts_ = XFixesCreateRegion(dpy, nullptr, 0);
    // ReportNonEmpty sends one event when the damage goes from empty to non-empty, and nothing
    // more until it is subtracted. drain_events() therefore has to subtract at each damage event,
    // or later changes would go unnoticed.
    damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
    if (options_.track_cursor) {
        XFixesSelectCursorInput(dpy, root_, XFixesDisplayCursorNotifyMask);
        // Raw motion reaches a root-window client whatever window the pointer is over; without
        // XInput 2 the cursor is only brought up to date with screen changes and shape changes.
        int opcode = 0, event = 0, error = 0;
        if (XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
            int xi_major = 2, xi_minor = 0;
            if (XIQueryVersion(dpy, &xi_major, &xi_minor) == Success) {
                std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
                XISetMask(mask.data(), XI_RawMotion);
                XIEventMask events{XIAllMasterDevices, static_cast<int>(mask.size()), mask.data()};
                XISelectEvents(dpy, root_, &events, 1);
                xi_opcode_ = opcode;
            }
        }
    }
    // The requests above are sent without waiting for an answer; this is where their errors come
    // to light.
    if (auto r = conn_->sync(); !r) return std::unexpected(std::move(r.error()));
    return {};
}

// The shared image goes first because its destructor still talks to the server through the
// connection.
DamageCapture::~DamageCapture() {
    shm_.reset();
    if (!conn_->lost()) {
        if (damage_) XDamageDestroy(conn_->display(), damage_);
        if (parts_) XFixesDestroyRegion(conn_->display(), parts_);
        (void)conn_->sync();
    }
}

// Compares the real geometry, because many of these events change nothing for this area. A monitor
// that can no longer be found also counts as resized, and recreate() then reports the error.
void DamageCapture::on_geometry_event() {
    auto now = find_area(conn_->display(), options_.monitor);
    if (!now || *now != area_) resized_ = true;
}

// Handles what has arrived without blocking and turns it into flags for wait() and take(). The
// flags only accumulate here; take() and recreate() clear them.
void DamageCapture::drain_events() {
    Display* dpy = conn_->display();
    while (!conn_->lost() && XEventsQueued(dpy, QueuedAfterFlush) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == damage_event_ + XDamageNotify) {
            if (parts_ == 0) {
                XDamageSubtract(dpy, damage_, None, None);
                screen_dirty_ = true;
                continue;
            }
            // Only damage inside the area counts.
            XDamageSubtract(dpy, damage_, None, parts_);
            int count = 0;
            XRectangle bounds{};
            XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts_, &count, &bounds);
            for (int i = 0; i < count; ++i) {
                const auto part = clip_to(rects[i], area_);
                if (!part) continue;
                screen_dirty_ = true;
                // Without an incremental picture, or with a whole grab already due, the single
                // rectangles are of no use.
                if (incremental_ && !whole_dirty_) pending_.push_back(*part);
            }
            if (rects) XFree(rects);
            if (pending_.size() > kMaxPendingRects) {
                whole_dirty_ = true;
                pending_.clear();
            }
        } else if (e.type == ConfigureNotify && e.xconfigure.window == root_) {
            on_geometry_event();
        } else if (randr_event_ >= 0 &&
                   (e.type == randr_event_ + RRScreenChangeNotify || e.type == randr_event_ + RRNotify)) {
            // Xlib keeps its own copy of the screen configuration, which has to be told about the
            // event.
            XRRUpdateConfiguration(&e);
            on_geometry_event();
        } else if (e.type == fixes_event_ + XFixesCursorNotify ||
                   (e.type == GenericEvent && e.xcookie.extension == xi_opcode_)) {
            cursor_dirty_ = true;
        }
    }
}

// Sleeps until there is something to report. Loss comes before a resize and a resize before a
// change, so that the caller does not grab with an outdated area. Timeout is returned only while
// nothing is dirty; a negative wake_fd means there is no wake-up to listen for.
DamageCapture::Event DamageCapture::wait(std::chrono::milliseconds timeout, int wake_fd) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        drain_events();
        if (conn_->lost()) return Event::Lost;
        if (resized_) return Event::Resized;
        const auto now = clock::now();
        clock::time_point until;
        if (screen_dirty_ || cursor_dirty_) {
            // Changes are held back until min_interval has passed since the last take. With an
            // interval of 16 ms and a take 10 ms ago, the wait sleeps up to 6 ms more and gathers
            // further damage into the same grab.
            const auto ready = last_take_ + options_.min_interval;
            if (now >= ready) return Event::Changed;
            until = ready;
        } else {
            if (now >= deadline) return Event::Timeout;
            until = deadline;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(conn_->display()), POLLIN, 0},
                                  pollfd{wake_fd, POLLIN, 0}};
        const nfds_t count = wake_fd >= 0 ? 2 : 1;
        // A signal or new X data just leads to another round, which works out the remaining time
        // again from the fixed deadline. The wake-up is not consumed here;
        // RefreshRequests::before_wait() does that.
        const int ready = ppoll(fds.data(), count, &ts, nullptr);
        if (ready > 0 && count == 2 && fds[1].revents != 0) return Event::Woken;
    }
}

void DamageCapture::reset_picture() {
    const XImage& img = shm_->image();
    // Incremental work copies rectangles straight from the segment with a stride of width * 4, so
    // it needs native BGRA and rows without padding, besides the regions of XFIXES. Otherwise
    // picture_ stays empty, each screen grab is whole and the caller converts image() itself.
    incremental_ = has_fixes_ && native_bgra(img) &&
                   static_cast<std::size_t>(img.bytes_per_line) == std::size_t(img.width) * 4;
    picture_.assign(incremental_ ? std::size_t(area_.width) * area_.height * 4 : 0, 0);
    whole_dirty_ = true;
    pending_.clear();
}

// Sets screen_dirty_ as well, so that wait() reports a change even on a still screen.
void DamageCapture::grab_whole() {
    screen_dirty_ = true;
    whole_dirty_ = true;
    pending_.clear();
}

// Brings the image up to date and records what changed. Afterwards changes_ holds the changed
// rectangles, is an empty list when only the cursor moved, or has no value when the whole picture
// may differ.
Expected<void> DamageCapture::take() {
    last_take_ = std::chrono::steady_clock::now();
    cursor_dirty_ = false;
    took_whole_ = false;
    changes_ = std::vector<core::Rect>{};
    if (!screen_dirty_) return {};
    screen_dirty_ = false;
    const bool whole = !incremental_ || whole_dirty_;
    auto r = whole ? shm_->grab(area_.x, area_.y) : take_changes();
    if (!r) {
        // A grab that fails while the screen is being resized is followed by a recreation.
        if (!conn_->lost()) on_geometry_event();
        // take_changes() has already moved the pending rectangles out, so after a failure it is no
        // longer known what is stale and the next grab has to be whole.
        whole_dirty_ = true;
        pending_.clear();
        return r;
    }
    took_whole_ = whole;
    if (whole_dirty_ || !incremental_) {
        whole_dirty_ = false;
        pending_.clear();
        changes_.reset();
        if (incremental_) picture_.assign(shm_->image().data, shm_->image().data + picture_.size());
    }
    return r;
}

// Grabs the damaged rows in as few requests as is sensible, then copies just the damaged
// rectangles into the picture.
Expected<void> DamageCapture::take_changes() {
    std::vector<core::Rect> parts = std::move(pending_);
    pending_.clear();
    // The rows the rectangles cover, merged into bands.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    for (const auto& p : parts) rows.emplace_back(p.y, p.y + p.h);
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
    for (const auto& [top, end] : rows) {
        // The ranges are sorted by their top, so comparing with the last band is enough. Rows
        // 10-20 and 45-60 join into 10-60, since 45 <= 20 + 32, while 200-210 starts a new band.
        // The maximum keeps a band from shrinking when a shorter range lies inside it.
        if (!bands.empty() && top <= bands.back().second + kRowGap)
            bands.back().second = std::max(bands.back().second, end);
        else
            bands.emplace_back(top, end);
    }
    for (const auto& [top, end] : bands)
        if (auto r = shm_->grab_rows(area_.x, area_.y, top, end - top); !r) return r;
    // Only the changed rectangles enter the picture, so that it differs from the last one
    // exactly there, even where a band holds newer pixels whose damage is still on its way.
    const auto* src = reinterpret_cast<const std::uint8_t*>(shm_->image().data);
    const std::size_t stride = std::size_t(area_.width) * 4;
    for (const auto& p : parts) copy_rect(src, stride, picture_.data(), stride, p);
    changes_ = std::move(parts);
    return {};
}

// Meant for incremental captures, as the picture is empty otherwise. The view points into the
// source's own buffer, so it has to be used before the next take() or recreate().
PictureView picture_view(const DamageCapture& source) {
    const Area& area = source.area();
    return PictureView{source.picture().data(), std::size_t(area.width) * 4, area, source.changes()};
}

Expected<void> DamageCapture::recreate() {
    if (conn_->lost()) return std::unexpected(kLostText);
    auto area = find_area(conn_->display(), options_.monitor);
    if (!area) return std::unexpected(std::move(area.error()));
    // The new image is created before anything is replaced, so a failure leaves the old image and
    // area in place and the resize still pending.
    auto shm = ShmImage::create(*conn_, area->width, area->height);
    if (!shm) return std::unexpected(std::move(shm.error()));
    shm_ = std::move(*shm);
    area_ = *area;
    resized_ = false;
    screen_dirty_ = true;
    // Has to come after shm_ and area_ are set, as it sizes the picture from both.
    reset_picture();
    return {};
}

Expected<std::shared_ptr<RefreshRequests>> RefreshRequests::create() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    return std::shared_ptr<RefreshRequests>(new RefreshRequests(fd));
}

RefreshRequests::~RefreshRequests() {
    ::close(fd_);
}

// Raises asked_ to the highest number requested, from any thread: with 7 already there, asking for
// 5 changes nothing. A failed exchange reloads seen, so the loop ends once a number at least as
// high is stored. The wake-up follows the store, so that the woken thread finds the number.
void RefreshRequests::ask(std::uint64_t request) {
    std::uint64_t seen = asked_.load(std::memory_order_relaxed);
    while (seen < request && !asked_.compare_exchange_weak(seen, request, std::memory_order_release)) {
    }
    // A failed write leaves the request to the thread's next pass, at most one wait later.
    (void)wake();
}

bool RefreshRequests::wake() {
    return eventfd_write(fd_, 1) == 0;
}

// Runs on the capture thread ahead of each wait. The wake-up is cleared before asked_ is read: a
// request arriving in between is either seen now or leaves the descriptor signalled for the next
// wait. The descriptor is non-blocking, so reading it without a wake-up returns at once.
void RefreshRequests::before_wait(DamageCapture& source) {
    eventfd_t ignored = 0;
    (void)eventfd_read(fd_, &ignored);
    const std::uint64_t asked = asked_.load(std::memory_order_acquire);
    // Asked again at every pass until a whole grab succeeds.
    if (asked <= answered_) return;
    source.grab_whole();
    grabbing_ = asked;
}

// Returns the number for the picture just taken. Only a whole grab answers a request: with 3 asked
// and 2 answered, a failed grab leaves 2 and before_wait() asks again, while a successful one
// moves it to 3. Later partial pictures repeat the last answered number.
std::uint64_t RefreshRequests::after_take(const DamageCapture& source) {
    if (source.took_whole()) answered_ = std::max(answered_, grabbing_);
    return answered_;
}

}  // namespace telvano::platform::capture::detail
