#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/capture_backends.hpp"
#include "support/env_guard.hpp"
#include "support/xvfb.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/screen/stream.hpp"
#include "telvano/platform/capture.hpp"

// Xlib after the project's headers (its macros clash with them).
#include "platform/x_painter.hpp"
#undef Status

using namespace telvano;
using namespace std::chrono_literals;
using core::screen::stream::StreamControl;

namespace {

// The technician's side of the stream: it puts the tiles it receives together into a picture.
class Viewer {
public:
    // Applies one message; true on FrameEnd.
    bool apply(const core::SessionMessage& m) {
        if (const auto* info = std::get_if<core::ScreenInfo>(&m)) {
            width_ = info->width;
            height_ = info->height;
            pixels_.assign(std::size_t(width_) * height_ * 4, 0);
        } else if (const auto* batch = std::get_if<core::msg::TileBatch>(&m)) {
            for (const auto& t : batch->tiles) put(t);
        } else if (const auto* end = std::get_if<core::msg::FrameEnd>(&m)) {
            last_seq_ = end->seq;
            return true;
        }
        return false;
    }

    std::uint32_t rgb_at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = pixels_.data() + (std::size_t(y) * width_ + x) * 4;
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint64_t last_seq() const { return last_seq_; }
    std::size_t tiles_seen() const { return tiles_seen_; }

private:
    void put(const core::EncodedTile& t) {
        ++tiles_seen_;
        core::Bytes raw(std::size_t(t.rect.w) * t.rect.h * 4);
        if (t.encoding == core::TileEncoding::Zstd) {
            ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), t.data.data(), t.data.size()), raw.size());
        } else {
            ASSERT_EQ(t.encoding, core::TileEncoding::Raw) << "a lossless stream sent a lossy tile";
            ASSERT_EQ(t.data.size(), raw.size());
            raw = t.data;
        }
        for (std::uint32_t row = 0; row < t.rect.h; ++row)
            std::memcpy(pixels_.data() + ((std::size_t(t.rect.y) + row) * width_ + t.rect.x) * 4,
                        raw.data() + std::size_t(row) * t.rect.w * 4, std::size_t(t.rect.w) * 4);
    }

    std::uint32_t width_ = 0, height_ = 0;
    std::uint64_t last_seq_ = 0;
    std::size_t tiles_seen_ = 0;
    core::Bytes pixels_;
};

// The screen stream of one back-end, run in steps on this thread; resetting `control` ends the
// session.
struct StreamRun {
    explicit StreamRun(std::unique_ptr<core::screen::CaptureBackend> backend) {
        auto [out_tx, out_rx] = core::make_queue<core::SessionMessage>(16);
        auto [ctl_tx, ctl_rx] = core::make_queue<StreamControl>(64);
        out.emplace(std::move(out_rx));
        control.emplace(std::move(ctl_tx));
        core::screen::stream::StreamConfig config{core::screen::stream::kBatchBudget, false,
                                                  std::move(backend), std::move(out_tx), std::move(ctl_rx)};
        asio::co_spawn(
            io, core::screen::stream::run(std::move(config)),
            [this](std::exception_ptr, core::screen::stream::Outcome s) { result = std::move(s); });
    }

    // Runs the stream until `pred` holds; false after `limit`.
    bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.restart();
            io.run_one_for(5ms);
        }
        return true;
    }
    // Runs the stream until `viewer` has a frame's end; false when the stream ends first.
    bool next_frame(Viewer& viewer) {
        bool framed = false;
        run_until(
            [&] {
                while (auto m = out->try_recv())
                    if (viewer.apply(*m)) return framed = true;
                return result.has_value();
            },
            20s);
        return framed;
    }

    asio::io_context io;
    std::optional<core::Receiver<core::SessionMessage>> out;
    std::optional<core::Sender<StreamControl>> control;
    std::optional<core::screen::stream::Outcome> result;
};

TEST(CaptureStream, TheTechnicianSeesTheXDisplay) {
    core::log::configure({}, core::log::Filter{});
    auto server = test::Xvfb::start_with("320x240x24", {});
    ASSERT_TRUE(server) << server.error();
    test::XPainter painter((*server)->display());
    painter.move_pointer(319, 239);
    painter.fill(0, 0, 320, 240, 0x204060);
    painter.fill(64, 64, 64, 64, 0xff8000);

    platform::capture::CaptureSettings settings;
    settings.display = (*server)->display();
    auto backend = platform::capture::create_backend(platform::capture::CaptureChoice::Auto, settings);
    ASSERT_TRUE(backend);
    StreamRun stream(std::move(*backend));
    Viewer viewer;

    ASSERT_TRUE(stream.next_frame(viewer));
    EXPECT_EQ(viewer.last_seq(), 1u);
    EXPECT_EQ(viewer.width(), 320u);
    EXPECT_EQ(viewer.height(), 240u);
    EXPECT_EQ(viewer.tiles_seen(), 20u);
    EXPECT_EQ(viewer.rgb_at(0, 0), 0x204060u);
    EXPECT_EQ(viewer.rgb_at(64, 64), 0xff8000u);
    EXPECT_EQ(viewer.rgb_at(127, 127), 0xff8000u);
    EXPECT_EQ(viewer.rgb_at(128, 127), 0x204060u);

    // A change inside one tile goes out as that tile alone, once the first frame is acknowledged.
    painter.fill(200, 10, 8, 8, 0x00ff00);
    ASSERT_EQ(stream.control->try_send(core::screen::stream::control::Ack{1}), core::TrySend::Sent);
    ASSERT_TRUE(stream.next_frame(viewer));
    EXPECT_EQ(viewer.last_seq(), 2u);
    EXPECT_EQ(viewer.tiles_seen(), 21u);
    EXPECT_EQ(viewer.rgb_at(203, 13), 0x00ff00u);
    EXPECT_EQ(viewer.rgb_at(64, 64), 0xff8000u);

    // The session ends: so does the stream, without an error.
    stream.control.reset();
    ASSERT_FALSE(stream.next_frame(viewer));
    ASSERT_TRUE(stream.result);
    EXPECT_TRUE(*stream.result) << stream.result->error().message();
}

// Paints a rectangle straight into the server's framebuffer file (Xvfb -fbdir): the screen's
// pixels change and X reports no damage for them.
void paint_unreported(const std::filesystem::path& file, unsigned x, unsigned y, unsigned w, unsigned h,
                      std::uint32_t rgb) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    // The XWD header: big-endian 32-bit fields, then the colour map.
    std::array<std::uint8_t, 100> header{};
    ASSERT_EQ(::pread(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    const auto field = [&](std::size_t i) {
        const std::uint8_t* p = header.data() + i * 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    ASSERT_EQ(field(11), 32u) << "bits per pixel";
    ASSERT_EQ(field(7), 0u) << "byte order";
    const std::size_t pixels = field(0) + std::size_t{field(19)} * 12;
    const std::size_t line = field(12);
    std::vector<std::uint8_t> row(std::size_t{w} * 4);
    for (unsigned i = 0; i < w; ++i) {
        row[i * 4] = rgb & 0xff;
        row[i * 4 + 1] = rgb >> 8 & 0xff;
        row[i * 4 + 2] = rgb >> 16 & 0xff;
    }
    for (unsigned r = y; r < y + h; ++r) {
        const auto at = static_cast<off_t>(pixels + r * line + std::size_t{x} * 4);
        ASSERT_EQ(::pwrite(fd, row.data(), row.size(), at), static_cast<ssize_t>(row.size()));
    }
    ::close(fd);
}

class CaptureStreamDamage : public testing::TestWithParam<test::CaptureKind> {};

// The damage-driven back-ends grab only what X reports as damaged; a change it never reports is
// still brought by a full picture the technician asks for, and what follows stays incremental.
TEST_P(CaptureStreamDamage, RequestFullGrabsWhatNoDamageReported) {
    core::log::configure({}, core::log::Filter{});
    test::TempDir fb;
    auto server = test::Xvfb::start_with("320x240x24", {"-fbdir", fb.path().string()});
    ASSERT_TRUE(server) << server.error();
    test::XPainter painter((*server)->display());
    painter.move_pointer(319, 239);
    painter.fill(0, 0, 320, 240, 0x204060);

    platform::capture::CaptureSettings settings;
    settings.display = (*server)->display();
    StreamRun stream(test::capture_backend(GetParam(), settings));
    Viewer viewer;
    ASSERT_TRUE(stream.next_frame(viewer));
    ASSERT_EQ(viewer.rgb_at(203, 13), 0x204060u);
    ASSERT_EQ(stream.control->try_send(core::screen::stream::control::Ack{1}), core::TrySend::Sent);

    paint_unreported(fb / "Xvfb_screen0", 200, 10, 8, 8, 0x00ff00);
    // Nothing reported, nothing sent.
    stream.run_until([] { return false; }, 300ms);
    EXPECT_FALSE(stream.out->try_recv().has_value());

    ASSERT_EQ(stream.control->try_send(core::screen::stream::control::RequestFull{}), core::TrySend::Sent);
    ASSERT_TRUE(stream.next_frame(viewer));
    EXPECT_EQ(viewer.last_seq(), 2u);
    EXPECT_EQ(viewer.tiles_seen(), 40u);  // the whole picture again
    EXPECT_EQ(viewer.rgb_at(203, 13), 0x00ff00u);
    EXPECT_EQ(viewer.rgb_at(199, 9), 0x204060u);

    // The fresh grab is what the next change is compared with: one tile.
    ASSERT_EQ(stream.control->try_send(core::screen::stream::control::Ack{2}), core::TrySend::Sent);
    painter.fill(10, 150, 8, 8, 0xff0000);
    ASSERT_TRUE(stream.next_frame(viewer));
    EXPECT_EQ(viewer.last_seq(), 3u);
    EXPECT_EQ(viewer.tiles_seen(), 41u);
    EXPECT_EQ(viewer.rgb_at(13, 153), 0xff0000u);
    EXPECT_EQ(viewer.rgb_at(203, 13), 0x00ff00u);
}

INSTANTIATE_TEST_SUITE_P(Damage, CaptureStreamDamage,
                         testing::Values(test::CaptureKind::Dxgi, test::CaptureKind::Wgc),
                         test::capture_kind_name);

// The X server hangs (stopped) while the session ends: the default back-end's thread then waits
// on the server as it closes its display, and the stream must neither wait for it nor hold up
// its runtime's thread with it.
TEST(CaptureStream, AHungXServerHoldsUpNeitherTheEndNorTheRuntime) {
    core::log::configure({}, core::log::Filter{});
    auto server = test::Xvfb::start_with("320x240x24", {});
    ASSERT_TRUE(server) << server.error();
    const pid_t xvfb = (*server)->pid();
    platform::capture::CaptureSettings settings;
    settings.display = (*server)->display();
    settings.wait = 50ms;
    auto backend = platform::capture::create_backend(platform::capture::CaptureChoice::Wgc, settings);
    ASSERT_TRUE(backend);
    StreamRun stream(std::move(*backend));
    Viewer viewer;
    ASSERT_TRUE(stream.next_frame(viewer));

    ASSERT_EQ(kill(xvfb, SIGSTOP), 0);
    // Resumes the server should the test thread be stuck, so that a failing run still ends.
    std::promise<void> done;
    std::atomic<bool> resumed{false};
    std::thread watchdog([&, finished = done.get_future()] {
        if (finished.wait_for(30s) == std::future_status::timeout) {
            resumed = true;
            kill(xvfb, SIGCONT);
        }
    });

    stream.control.reset();
    const bool ended = stream.run_until([&] { return stream.result.has_value(); });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(resumed) << "the stream waited for the stopped server";
    if (stream.result) {
        EXPECT_TRUE(*stream.result) << stream.result->error().message();
    }
    bool fired = false;
    asio::steady_timer timer(stream.io, 1ms);
    timer.async_wait([&](std::error_code) { fired = true; });
    EXPECT_TRUE(stream.run_until([&] { return fired; }));

    done.set_value();
    watchdog.join();
    kill(xvfb, SIGCONT);
}

}  // namespace
