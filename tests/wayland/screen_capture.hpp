#pragma once
// A capture of the test session's screen through the Wayland back-ends, read picture by picture.

#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/capture_backends.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland-client/pattern.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/pipewire_stream.hpp"

namespace telvano::test {

inline platform::capture::BackendBox wayland_backend(CaptureKind kind, platform::capture::CaptureSettings s) {
    switch (kind) {
        case CaptureKind::Gdi: return platform::capture::wayland_gdi_backend(std::move(s));
        case CaptureKind::Dxgi: return platform::capture::wayland_dxgi_backend(std::move(s));
        case CaptureKind::Wgc: return platform::capture::wayland_wgc_backend(std::move(s));
    }
    return nullptr;
}

inline platform::capture::CaptureChoice choice_of(CaptureKind kind) {
    switch (kind) {
        case CaptureKind::Gdi: return platform::capture::CaptureChoice::Gdi;
        case CaptureKind::Dxgi: return platform::capture::CaptureChoice::Dxgi;
        case CaptureKind::Wgc: return platform::capture::CaptureChoice::Wgc;
    }
    return platform::capture::CaptureChoice::Auto;
}

// The logger a back-end of `kind` says what it does on.
inline const char* log_target(CaptureKind kind) {
    switch (kind) {
        case CaptureKind::Gdi: return "telvano_platform::gdi";
        case CaptureKind::Dxgi: return "telvano_platform::dxgi";
        case CaptureKind::Wgc: return "telvano_platform::wgc";
    }
    return "";
}

// Pixels of `f` that differ from picture `n` of the test client's pattern, outside `skip`.
inline int pattern_misses(const core::screen::Frame& f, std::uint32_t n,
                          std::optional<core::Rect> skip = std::nullopt) {
    int misses = 0;
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x) {
            if (skip && x >= skip->x && x < skip->x + skip->w && y >= skip->y && y < skip->y + skip->h)
                continue;
            misses += rgb_at(f, x, y) != pattern_pixel(x, y, n);
        }
    return misses;
}

// One running capture of the session.
class ScreenCapture {
public:
    ScreenCapture(CaptureKind kind, std::shared_ptr<platform::remote_desktop::SessionShare> share)
        : share_(std::move(share)) {
        platform::capture::CaptureSettings s;
        s.remote_desktop = share_;
        s.wait = std::chrono::milliseconds(50);
        s.renew_every = std::chrono::milliseconds(100);
        auto started = std::move(*wayland_backend(kind, s)).start(slot_);
        if (started) {
            handle_ = std::move(*started);
        } else {
            error_ = started.error().message();
        }
    }
    ~ScreenCapture() { stop(); }

    bool started() const { return handle_.armed(); }
    const std::string& error() const { return error_; }
    const core::screen::SlotRef& slot() const { return slot_; }
    // The stream's request for full picture `n`: whether it waits for a picture to come.
    bool refresh(std::uint64_t n) { return handle_.refresh(n); }
    void stop() {
        core::screen::close_slot(*slot_);
        handle_.stop();
    }

    // Pictures until one satisfies `good` (windows open and settle with animations), or none.
    std::optional<core::screen::Frame> until(const std::function<bool(const core::screen::Frame&)>& good,
                                             std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<core::screen::Frame> last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = next_within(slot_, std::chrono::seconds(2));
            if (!f) {
                if (slot_->is_closed()) break;
                continue;
            }
            if (good(*f)) return f;
            last = std::move(f);
        }
        return last;
    }

private:
    std::shared_ptr<platform::remote_desktop::SessionShare> share_;
    core::screen::SlotRef slot_ = core::screen::new_slot();
    core::screen::CaptureHandle handle_;
    std::string error_;
};

// The compositor's own picture of the monitor: its screen-cast stream read as it comes, with
// nothing painted over it (no cursor, our windows as they show), on a thread of its own.
class CompositorScreen {
public:
    CompositorScreen() {
        platform::remote_desktop::Options options;
        auto session = platform::remote_desktop::Session::open(options);
        if (!session) {
            error_ = session.error();
            return;
        }
        session_ = std::move(*session);
        thread_ = std::thread([this] { run(); });
    }
    ~CompositorScreen() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    CompositorScreen(const CompositorScreen&) = delete;
    CompositorScreen& operator=(const CompositorScreen&) = delete;

    const std::string& error() const { return error_; }
    const std::shared_ptr<platform::remote_desktop::Session>& session() const { return session_; }

    // The newest picture once it satisfies `good`; the newest there is after `limit` otherwise.
    std::optional<core::screen::Frame> until(const std::function<bool(const core::screen::Frame&)>& good,
                                             std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (newest_ && good(*newest_)) return newest_;
            if (done_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) return newest_;
        }
    }

private:
    void run() {
        auto reader = platform::pipewire::StreamReader::connect(session_->node_id(), "telvano-test-screen");
        if (!reader) {
            std::lock_guard lock(mutex_);
            error_ = reader.error();
            done_ = true;
            changed_.notify_all();
            return;
        }
        while (!quit_) {
            const auto event = (*reader)->wait(std::chrono::milliseconds(50));
            if (event == platform::pipewire::StreamReader::Event::Ended) break;
            if (event != platform::pipewire::StreamReader::Event::Picture) continue;
            auto p = (*reader)->newest();
            if (!p) continue;
            core::screen::Frame f;
            f.width = p->width;
            f.height = p->height;
            f.data.resize(std::size_t(p->width) * p->height * 4);
            for (std::uint32_t y = 0; y < p->height; ++y)
                std::memcpy(f.data.data() + std::size_t(y) * p->width * 4, p->pixels + y * p->stride,
                            std::size_t(p->width) * 4);
            (*reader)->release();
            std::lock_guard lock(mutex_);
            newest_ = std::move(f);
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }

    std::shared_ptr<platform::remote_desktop::Session> session_;
    std::string error_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<core::screen::Frame> newest_;
    bool done_ = false;
};

// A test on the shared GNOME session with the compositor's own picture of the monitor at hand.
class CompositorScreenTest : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (HasFatalFailure()) return;
        screen_ = std::make_unique<CompositorScreen>();
        ASSERT_TRUE(screen_->session()) << screen_->error();
    }

    std::unique_ptr<CompositorScreen> screen_;
};

// Brings the fullscreen test client in: waits until the screen shows its picture whole (pointer
// positions hold only once it is where it stays), then gives it the keyboard (a headless seat has
// one only from the session's first key on) and the pointer (whose first motion into the client
// is its entry), at (x, y). Empty when it went; else what failed.
inline std::string bring_in_client(const std::shared_ptr<platform::remote_desktop::SessionShare>& share,
                                   platform::remote_desktop::Session& session, WaylandClient& client,
                                   double x, double y) {
    {
        ScreenCapture screen(CaptureKind::Dxgi, share);
        if (!screen.started()) return screen.error();
        auto settled = screen.until([](const core::screen::Frame& f) { return pattern_misses(f, 0) == 0; });
        if (!settled || pattern_misses(*settled, 0) != 0) return "the client is not on screen";
    }
    for (const bool down : {true, false})
        if (auto r = session.notify_keyboard_keycode(KEY_LEFTSHIFT, down); !r) return r.error();
    if (!client.wait_for("teclado-entrou")) return "no keyboard: " + client.output();
    if (auto r = session.notify_pointer_motion_absolute(x, y); !r) return r.error();
    if (!client.wait_for("ponteiro-entrou")) return "no pointer: " + client.output();
    return {};
}

}  // namespace telvano::test
