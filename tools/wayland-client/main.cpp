// telvano-wayland-client: a small Wayland client for tests. It shows one xdg-shell toplevel drawn
// over wl_shm with pixels the test can predict, and logs, one line each, what the compositor
// tells it: its size, the pointer's and the keyboard's focus and every pointer and key event.
//
// Lines (standard output, or --log, flushed one by one):
//   pronto W H                   the first picture of W x H is on screen (again after a resize)
//   ponteiro-entrou X Y          pointer focus at surface coordinates X, Y
//   ponteiro-saiu
//   movimento X Y
//   botao CODE 1|0               evdev button code, pressed (1) or released (0)
//   eixo AXIS VALUE              0 vertical, 1 horizontal
//   eixo-discreto AXIS STEPS
//   teclado-entrou
//   teclado-saiu
//   tecla CODE 1|0 KEYSYM TEXT   evdev key code, state, keysym name, the key's UTF-8 text in quotes
//   desenho N                    picture N (counting from 0) is on screen, after SIGUSR1
// Over the client the pointer shows as a square of one colour (pattern.hpp). SIGUSR1 draws the
// next picture (the pattern moves on); SIGTERM and SIGINT end the client.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "pattern.hpp"
#include "xdg-shell-client-protocol.h"

namespace {

namespace test = telvano::test;

// Settings that main() fills from the command line and checks before the Client takes them. The
// width and height are a starting size: a configure event with a size of its own replaces them. An
// empty `fill` selects the pattern, and an empty `log` selects standard output.
struct Options {
    std::uint32_t width = 400;
    std::uint32_t height = 300;
    std::string fill;  // RRGGBB: one colour instead of the pattern
    std::string title = "telvano-wayland-client";
    std::string log;
    bool fullscreen = false;
    bool maximized = false;
    // How long the client takes to bind a keyboard the seat offers, as a program busy with
    // other work on a loaded machine reads the offer late.
    unsigned keyboard_delay_ms = 0;
};

// Owns the Wayland connection and everything made from it. run() binds the globals, creates the
// window and then loops; from there the listeners do the work, called from the dispatch calls on
// the same thread, so no state needs a lock. A toplevel configure stores the size, the xdg_surface
// configure that follows it draws, and the frame callback logs the finished picture. Input
// listeners turn each event into a log line directly. Listeners receive `this` as a raw pointer,
// so the object must stay where it is while the display is open.
class Client {
public:
    explicit Client(Options o) : opts_(std::move(o)) {
        // main() lets through just six hexadecimal digits, so the conversion takes the whole
        // string: "ff8000" becomes 0xff8000.
        if (!opts_.fill.empty()) fill_ = static_cast<std::uint32_t>(std::stoul(opts_.fill, nullptr, 16));
        // Mode "w" empties a log left by an earlier run. A failed open throws, which main()
        // reports before exiting with status 1.
        out_ = opts_.log.empty() ? stdout : std::fopen(opts_.log.c_str(), "w");
        if (out_ == nullptr) throw std::runtime_error("log: " + std::string(std::strerror(errno)));
        width_ = opts_.width;
        height_ = opts_.height;
        xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }

    // Each pointer is tested because run() can return early with part of the objects made. The
    // order matters: the toplevel goes before its xdg_surface and that before the wl_surface, as
    // xdg-shell demands, and the display goes after all its proxies.
    ~Client() {
        if (xkb_state_) xkb_state_unref(xkb_state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (xkb_) xkb_context_unref(xkb_);
        release_buffer();
        if (frame_) wl_callback_destroy(frame_);
        if (cursor_) wl_surface_destroy(cursor_);
        if (cursor_buffer_) wl_buffer_destroy(cursor_buffer_);
        if (keyboard_) wl_keyboard_destroy(keyboard_);
        if (pointer_) wl_pointer_destroy(pointer_);
        if (seat_) wl_seat_destroy(seat_);
        if (toplevel_) xdg_toplevel_destroy(toplevel_);
        if (xdg_surface_) xdg_surface_destroy(xdg_surface_);
        if (surface_) wl_surface_destroy(surface_);
        if (wm_base_) xdg_wm_base_destroy(wm_base_);
        if (shm_) wl_shm_destroy(shm_);
        if (compositor_) wl_compositor_destroy(compositor_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
        if (out_ && out_ != stdout) std::fclose(out_);
    }

    // Returns 1 when the display, a needed global or the cursor is not to be had; otherwise it
    // stays in the event loop until a signal, a close request or a connection failure ends it.
    int run() {
        display_ = wl_display_connect(nullptr);
        if (display_ == nullptr) {
            std::fprintf(stderr, "telvano-wayland-client: sem display Wayland (WAYLAND_DISPLAY)\n");
            return 1;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistry, this);
        // The roundtrip returns after the server has announced its globals, so on_global() has run
        // for each of them and the pointers tested next are settled. A missing seat is no error:
        // the window still draws, without input lines.
        wl_display_roundtrip(display_);
        if (!compositor_ || !shm_ || !wm_base_) {
            std::fprintf(
                stderr, "telvano-wayland-client: o compositor não tem wl_compositor, wl_shm e xdg_wm_base\n");
            return 1;
        }
        // The cursor has to exist before the loop starts, since on_enter() hands it to the
        // compositor.
        if (!make_cursor()) {
            std::fprintf(stderr, "telvano-wayland-client: sem memória para o cursor\n");
            return 1;
        }
        surface_ = wl_compositor_create_surface(compositor_);
        xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_base_, surface_);
        xdg_surface_add_listener(xdg_surface_, &kXdgSurface, this);
        toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
        xdg_toplevel_add_listener(toplevel_, &kToplevel, this);
        xdg_toplevel_set_title(toplevel_, opts_.title.c_str());
        xdg_toplevel_set_app_id(toplevel_, "telvano-wayland-client");
        // A null output leaves the choice of screen to the compositor. These states are asked for
        // before the first commit, so the first configure can already carry the resulting size.
        if (opts_.fullscreen) xdg_toplevel_set_fullscreen(toplevel_, nullptr);
        if (opts_.maximized) xdg_toplevel_set_maximized(toplevel_);
        // This commit deliberately has no buffer. xdg-shell wants it first, answers with a
        // configure, and accepts a picture after that has been acknowledged; on_xdg_configure()
        // does both.
        wl_surface_commit(surface_);

        sigset_t mask;
        sigemptyset(&mask);
        for (const int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&mask, s);
        // Blocking keeps the default actions, which would end the process even for SIGUSR1, from
        // running, and leaves the signals pending for the signalfd. A sender that waits for the
        // "pronto" line is certain to be past this point.
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

        while (!done_) {
            while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
            // prepare_read above has announced a read, and each such announcement must end in
            // either read_events or cancel_read, hence the cancel before leaving. EAGAIN means
            // that the socket is full for now: the requests stay queued and a later turn sends
            // them.
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                break;
            }
            pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {sfd, POLLIN, 0}};
            // There is no timeout, so the client sleeps until the compositor or a signal has
            // something for it. When poll is interrupted, revents stays zero and the code below
            // cancels the read and starts another turn.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display_);
                break;
            }
            // Errors and hang-ups take the reading path too, so that a lost compositor shows up as
            // a failed read and ends the loop instead of waking poll again and again.
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                if (wl_display_read_events(display_) < 0) break;
            } else {
                wl_display_cancel_read(display_);
            }
            // read_events just queues what arrived; the listeners run here.
            if (wl_display_dispatch_pending(display_) < 0) break;
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info{};
                if (read(sfd, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGUSR1) {
                        // The number goes up before drawing, so the first SIGUSR1 gives "desenho
                        // 1"; picture 0 is the one logged as "pronto". Before the first configure
                        // nothing may be attached, so the signal just advances the number and the
                        // first picture uses it.
                        ++picture_;
                        if (configured_) draw(fmt::format("desenho {}", picture_));
                    } else {
                        done_ = true;
                    }
                }
            }
        }
        close(sfd);
        // A display error counts as failure when the loop broke off by itself; once `done_` is set
        // the status is 0.
        return wl_display_get_error(display_) != 0 && !done_ ? 1 : 0;
    }

private:
    // The flush lets a test that follows the log see each line while the client is still running;
    // a file would otherwise be written in large blocks.
    void line(const std::string& text) {
        std::fputs(text.c_str(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }

    // A w x h buffer of 32-bit pixels in shared memory, mapped here: the buffer and the pixels.
    std::pair<wl_buffer*, std::uint32_t*> shm_buffer(std::uint32_t w, std::uint32_t h, std::uint32_t format) {
        // Four bytes a pixel: 400 x 300 takes 480,000 bytes. The largest size main() accepts, 8192
        // x 8192, takes 268,435,456, which still fits the signed 32-bit sizes that wl_shm uses.
        const std::size_t size = std::size_t(w) * h * 4;
        const int fd = memfd_create("telvano-wayland-client", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            if (fd >= 0) close(fd);
            return {nullptr, nullptr};
        }
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return {nullptr, nullptr};
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
        wl_buffer* buffer =
            wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                      static_cast<std::int32_t>(w * 4), format);
        // The pool's memory lives on as long as a buffer made from it, and the mapping outlives
        // its descriptor, so both can go now. The caller owns the returned pair and must destroy
        // the buffer and unmap the pixels.
        wl_shm_pool_destroy(pool);
        close(fd);
        return {buffer, static_cast<std::uint32_t*>(p)};
    }

    // The pointer's picture: a square of one colour, shown from the next pointer entry on.
    bool make_cursor() {
        auto [buffer, px] = shm_buffer(test::kCursorSize, test::kCursorSize, WL_SHM_FORMAT_ARGB8888);
        if (buffer == nullptr) return false;
        constexpr std::size_t count = std::size_t(test::kCursorSize) * test::kCursorSize;
        // ARGB8888 carries alpha in the top byte; 0xff makes the square opaque, so 0xff00ff is
        // stored as 0xffff00ff.
        for (std::size_t i = 0; i < count; ++i) px[i] = 0xff000000u | test::kCursorRgb;
        // The drawing is finished and the compositor has its own view of the shared memory, so
        // this side's mapping of 16 x 16 x 4 = 1024 bytes is no longer needed. The wl_buffer
        // itself is kept for the life of the client.
        munmap(px, count * 4);
        cursor_buffer_ = buffer;
        cursor_ = wl_compositor_create_surface(compositor_);
        wl_surface_attach(cursor_, cursor_buffer_, 0, 0);
        wl_surface_damage_buffer(cursor_, 0, 0, INT32_MAX, INT32_MAX);
        wl_surface_commit(cursor_);
        return true;
    }

    // `size_` must still be the size of the current mapping when this runs. Clearing the pointers
    // makes a second call harmless and makes draw() allocate again after a failure.
    void release_buffer() {
        if (buffer_) wl_buffer_destroy(buffer_);
        if (pixels_) munmap(pixels_, size_);
        buffer_ = nullptr;
        pixels_ = nullptr;
    }

    // One buffer, replaced when the size changes; the compositor copies wl_shm contents on commit
    // in practice, and a redraw waits for nothing, which is all a test picture needs.
    // `shown` is logged once the compositor has shown the picture (its frame callback).
    bool draw(std::string shown) {
        // `width_` and `height_` are the wanted size, `buf_width_` and `buf_height_` that of the
        // existing buffer. They are brought level after a successful allocation, so a failed one
        // is tried again at the next draw.
        if (!buffer_ || buf_width_ != width_ || buf_height_ != height_) {
            release_buffer();
            std::tie(buffer_, pixels_) = shm_buffer(width_, height_, WL_SHM_FORMAT_XRGB8888);
            if (buffer_ == nullptr) return false;
            size_ = std::size_t(width_) * height_ * 4;
            buf_width_ = width_;
            buf_height_ = height_;
        }
        // Rows follow each other without padding, matching the stride of w * 4. With the pattern,
        // pixel (40, 0) of picture 1 lies in square (1, 0) and gets red 100, green 30 and blue
        // 194, or 0x641ec2. With a fill, odd pictures are inverted, so ff0000 alternates with
        // 00ffff and successive pictures always differ.
        for (std::uint32_t y = 0; y < height_; ++y)
            for (std::uint32_t x = 0; x < width_; ++x)
                pixels_[std::size_t(y) * width_ + x] =
                    fill_ ? *fill_ ^ (picture_ % 2 ? 0xffffffu : 0u) : test::pattern_pixel(x, y, picture_);
        wl_surface_attach(surface_, buffer_, 0, 0);
        wl_surface_damage_buffer(surface_, 0, 0, INT32_MAX, INT32_MAX);
        // A callback still pending belongs to the picture being replaced. Dropping it along with
        // its text means that the next line logged is about the newest picture.
        if (frame_) wl_callback_destroy(frame_);
        // The frame request is part of the state that the next commit applies, so it has to come
        // before wl_surface_commit() to be tied to this picture.
        frame_ = wl_surface_frame(surface_);
        shown_ = std::move(shown);
        wl_callback_add_listener(frame_, &kFrame, this);
        wl_surface_commit(surface_);
        return true;
    }

    // The callback fires once, so it is destroyed here and `frame_` cleared; otherwise draw() or
    // the destructor would destroy it a second time. The text is taken out of `shown_` as it is
    // logged, so it appears once.
    static void on_frame_done(void* data, wl_callback* cb, std::uint32_t) {
        auto* self = static_cast<Client*>(data);
        wl_callback_destroy(cb);
        self->frame_ = nullptr;
        if (!self->shown_.empty()) self->line(std::exchange(self->shown_, std::string()));
    }
    // libwayland keeps the pointer to a listener table rather than a copy, so this and the tables
    // below are static.
    static constexpr wl_callback_listener kFrame{on_frame_done};

    // --- globals ---
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* iface,
                          std::uint32_t version) {
        auto* self = static_cast<Client*>(data);
        // Globals are recognised by interface name, and each is bound at the lower of the offered
        // version and the one this code is written for, since asking for more than is offered is a
        // protocol error.
        const std::string_view i(iface);
        if (i == wl_compositor_interface.name) {
            // Version 4 is the one that brings wl_surface.damage_buffer, which the drawing uses.
            self->compositor_ = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
        } else if (i == wl_shm_interface.name) {
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (i == xdg_wm_base_interface.name) {
            self->wm_base_ = static_cast<xdg_wm_base*>(
                wl_registry_bind(registry, name, &xdg_wm_base_interface, std::min(version, 2u)));
            xdg_wm_base_add_listener(self->wm_base_, &kWmBase, self);
        } else if (i == wl_seat_interface.name && self->seat_ == nullptr) {
            // The first seat announced is used and later ones are ignored. The cap of 7 matters:
            // from version 8 on the compositor sends axis_value120 in place of axis_discrete, and
            // the "eixo-discreto" lines would stop.
            self->seat_ = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 7u)));
            wl_seat_add_listener(self->seat_, &kSeat, self);
        }
    }
    // Must exist although it does nothing: libwayland has no default for an event whose table
    // entry is null and aborts. The other empty handlers are there for the same reason.
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kRegistry{on_global, on_global_remove};

    // A client that leaves pings unanswered can be treated as hung by the compositor.
    static void on_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
    static constexpr xdg_wm_base_listener kWmBase{on_ping};

    // --- the toplevel ---
    static void on_xdg_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
        auto* self = static_cast<Client*>(data);
        // The acknowledgement has to precede the commit that draw() makes, so that the new picture
        // counts as the answer to this configure.
        xdg_surface_ack_configure(surface, serial);
        // Configures also arrive for changes of state such as activation. Those with an unchanged
        // size are acknowledged without a redraw, so "pronto" appears for the first picture and
        // for real resizes.
        const bool resized =
            !self->configured_ || self->buf_width_ != self->width_ || self->buf_height_ != self->height_;
        self->configured_ = true;
        if (resized) self->draw(fmt::format("pronto {} {}", self->width_, self->height_));
    }
    static constexpr xdg_surface_listener kXdgSurface{on_xdg_configure};

    static void on_toplevel_configure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
        auto* self = static_cast<Client*>(data);
        // A zero means that the client may choose, so the present size stays: at first the one
        // from Options. Drawing waits for the xdg_surface configure that closes this group of
        // events.
        if (w > 0 && h > 0) {
            self->width_ = static_cast<std::uint32_t>(w);
            self->height_ = static_cast<std::uint32_t>(h);
        }
    }
    static void on_toplevel_close(void* data, xdg_toplevel*) { static_cast<Client*>(data)->done_ = true; }
    static void on_bounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
    static void on_wm_capabilities(void*, xdg_toplevel*, wl_array*) {}
    static constexpr xdg_toplevel_listener kToplevel{on_toplevel_configure, on_toplevel_close, on_bounds,
                                                     on_wm_capabilities};

    // --- input ---
    static void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<Client*>(data);
        // A device the seat no longer has is let go, as programs do, so that the next one it
        // offers is bound anew: the old one's object gets nothing more.
        if ((caps & WL_SEAT_CAPABILITY_POINTER) && !self->pointer_) {
            self->pointer_ = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(self->pointer_, &kPointer, self);
        } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && self->pointer_) {
            wl_pointer_release(self->pointer_);
            self->pointer_ = nullptr;
        }
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard_) {
            // The sleep is inside a listener, so it holds up the whole client: drawing, pongs and
            // signals wait as well. Events that the compositor sends meanwhile stay in the socket
            // and are handled afterwards.
            if (self->opts_.keyboard_delay_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(self->opts_.keyboard_delay_ms));
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &kKeyboard, self);
        } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && self->keyboard_) {
            wl_keyboard_release(self->keyboard_);
            self->keyboard_ = nullptr;
        }
    }
    static void on_seat_name(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener kSeat{on_capabilities, on_seat_name};

    static void on_enter(void* data, wl_pointer* pointer, std::uint32_t serial, wl_surface*, wl_fixed_t x,
                         wl_fixed_t y) {
        auto* self = static_cast<Client*>(data);
        // The compositor forgets the client's cursor when the pointer leaves, so it is set at
        // every entry, with that entry's serial as proof of focus. The hotspot 0, 0 puts the
        // reported position at the square's top-left corner.
        wl_pointer_set_cursor(pointer, serial, self->cursor_, 0, 0);
        self->line(
            fmt::format("ponteiro-entrou {:.2f} {:.2f}", wl_fixed_to_double(x), wl_fixed_to_double(y)));
    }
    static void on_leave(void* data, wl_pointer*, std::uint32_t, wl_surface*) {
        static_cast<Client*>(data)->line("ponteiro-saiu");
    }
    // wl_fixed_t counts in 1/256 of a surface unit: a raw x of 2688 is logged as 10.50.
    static void on_motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        static_cast<Client*>(data)->line(
            fmt::format("movimento {:.2f} {:.2f}", wl_fixed_to_double(x), wl_fixed_to_double(y)));
    }
    // The code passes through unchanged, so a press of the left button, evdev 272, gives "botao
    // 272 1".
    static void on_button(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                          std::uint32_t state) {
        static_cast<Client*>(data)->line(
            fmt::format("botao {} {}", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? 1 : 0));
    }
    static void on_axis(void* data, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
        static_cast<Client*>(data)->line(fmt::format("eixo {} {:.2f}", axis, wl_fixed_to_double(value)));
    }
    static void on_frame(void*, wl_pointer*) {}
    static void on_axis_source(void*, wl_pointer*, std::uint32_t) {}
    static void on_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
    static void on_axis_discrete(void* data, wl_pointer*, std::uint32_t axis, std::int32_t steps) {
        static_cast<Client*>(data)->line(fmt::format("eixo-discreto {} {}", axis, steps));
    }
    static void on_axis_value120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
    static constexpr wl_pointer_listener kPointer{
        on_enter, on_leave,       on_motion,    on_button,        on_axis,
        on_frame, on_axis_source, on_axis_stop, on_axis_discrete, on_axis_value120};

    // The descriptor belongs to the client once received, so it is closed on every path, also for
    // a format that is not read.
    static void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                          std::uint32_t size) {
        auto* self = static_cast<Client*>(data);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            close(fd);
            return;
        }
        // From wl_keyboard version 7 on the mapping has to be private; a shared one may be
        // refused. The mapping stays valid after the descriptor is closed.
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (map == MAP_FAILED) return;
        xkb_keymap* keymap =
            xkb_keymap_new_from_string(self->xkb_, static_cast<const char*>(map), XKB_KEYMAP_FORMAT_TEXT_V1,
                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
        munmap(map, size);
        // A keymap that does not compile leaves the previous one in force. The old state and
        // keymap are let go after the new one is known to be good.
        if (keymap == nullptr) return;
        if (self->xkb_state_) xkb_state_unref(self->xkb_state_);
        if (self->keymap_) xkb_keymap_unref(self->keymap_);
        self->keymap_ = keymap;
        // The fresh state has no modifiers held; on_modifiers() brings them in.
        self->xkb_state_ = xkb_state_new(keymap);
    }
    static void on_key_enter(void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
        static_cast<Client*>(data)->line("teclado-entrou");
    }
    static void on_key_leave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
        static_cast<Client*>(data)->line("teclado-saiu");
    }
    // Name and text come from the keymap and the modifiers last reported, so the same key can give
    // different text. With a plain US layout, key 30 is looked up as 38 and logged as `tecla 30 1
    // a "a"`. Before a keymap has arrived the name is "?" and the text empty; a key without text,
    // such as Shift, keeps its name and empty quotes.
    static void on_key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                       std::uint32_t state) {
        auto* self = static_cast<Client*>(data);
        std::string name = "?", text;
        if (self->xkb_state_) {
            const xkb_keycode_t code = key + 8;  // evdev to XKB
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(self->xkb_state_, code);
            char buf[64];
            if (xkb_keysym_get_name(sym, buf, sizeof buf) > 0) name = buf;
            if (xkb_state_key_get_utf8(self->xkb_state_, code, buf, sizeof buf) > 0) text = buf;
        }
        self->line(fmt::format("tecla {} {} {} \"{}\"", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? 1 : 0,
                               name, text));
    }
    // The compositor tracks the modifiers and sends the result, so the state is set from these
    // masks and never from the key events. Its single layout group goes in the locked-layout
    // place, with the other two layout arguments at 0.
    static void on_modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                             std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
        auto* self = static_cast<Client*>(data);
        if (self->xkb_state_)
            xkb_state_update_mask(self->xkb_state_, depressed, latched, locked, 0, 0, group);
    }
    static void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
    static constexpr wl_keyboard_listener kKeyboard{on_keymap, on_key_enter, on_key_leave,
                                                    on_key,    on_modifiers, on_repeat};

    Options opts_;
    // Empty when the pattern is to be drawn; a separate empty state is needed because 0, black, is
    // a valid fill.
    std::optional<std::uint32_t> fill_;
    std::FILE* out_ = nullptr;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    xdg_wm_base* wm_base_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_pointer* pointer_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    wl_surface* surface_ = nullptr;
    xdg_surface* xdg_surface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    wl_callback* frame_ = nullptr;
    wl_surface* cursor_ = nullptr;
    wl_buffer* cursor_buffer_ = nullptr;
    // The log line waiting for the frame callback in `frame_`; the two are replaced together.
    std::string shown_;
    std::uint32_t* pixels_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t width_ = 0, height_ = 0, buf_width_ = 0, buf_height_ = 0;
    std::uint32_t picture_ = 0;
    // Set at the first xdg_surface configure and never cleared; until then nothing may be drawn.
    bool configured_ = false;
    bool done_ = false;
    xkb_context* xkb_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* xkb_state_ = nullptr;
};

}  // namespace

// Exit status 2 stands for a size or colour that fails the checks here, and 1 for a client that
// could not start or lost its display.
int main(int argc, char** argv) {
    CLI::App app(
        "Cliente Wayland de teste do Telvano: uma janela com pixels conhecidos que registra a entrada",
        "telvano-wayland-client");
    Options o;
    std::string size = "400x300";
    app.add_option("--size", size, "tamanho pedido da janela (LxA)")->capture_default_str();
    app.add_option("--fill", o.fill, "uma cor só (RRGGBB) em vez do padrão de quadrados");
    app.add_option("--title", o.title, "título da janela")->capture_default_str();
    app.add_option("--log", o.log, "arquivo do registro (padrão: saída padrão)");
    app.add_flag("--fullscreen", o.fullscreen, "pede tela cheia");
    app.add_flag("--maximized", o.maximized, "pede a janela maximizada (abaixo das janelas novas)");
    app.add_option("--keyboard-delay-ms", o.keyboard_delay_ms,
                   "quanto demorar para pegar o teclado que o seat oferece (um programa ocupado)");
    // The macro returns from main() by itself on a parse error and for --help. The options write
    // straight into `o` and `size`, so their values are valid from here on.
    CLI11_PARSE(app, argc, argv);
    // Both numbers must be read and lie between 1 and 8192. "400x300" passes, while "400" yields
    // one number and is refused. This runs before any connection is made.
    if (std::sscanf(size.c_str(), "%ux%u", &o.width, &o.height) != 2 || o.width == 0 || o.height == 0 ||
        o.width > 8192 || o.height > 8192) {
        std::fprintf(stderr, "telvano-wayland-client: tamanho inválido: %s\n", size.c_str());
        return 2;
    }
    // stoul in the Client's constructor would accept a valid beginning followed by other
    // characters, so length and digits are checked here: "12zz00" is refused rather than read as
    // 0x12.
    if (!o.fill.empty() &&
        (o.fill.size() != 6 || o.fill.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
        std::fprintf(stderr, "telvano-wayland-client: cor inválida: %s\n", o.fill.c_str());
        return 2;
    }
    try {
        Client client(std::move(o));
        return client.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "telvano-wayland-client: %s\n", e.what());
        return 1;
    }
}
