// A call end to end: host::run with the synthetic call devices against the real
// telvano-rendezvous and telvano-technician; the host's user switches microphone and camera on
// once the technician has announced calls, and the technician keeps what it received.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "call/call.hpp"
#include "call/senders.hpp"
#include "e2e/in_process_host.hpp"
#include "host/host.hpp"
#include "startup/host_mode.hpp"
#include "p2p/p2p.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/picture.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/media/synthetic_media.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using app::host::HostStatus;

// host::run with the synthetic call devices; the test acts as the host's user.
class CallHost {
public:
    explicit CallHost(const test::Rendezvous& server)
        : call_(app::call::new_state(core::media::synthetic::synthetic_devices(), true)),
          host_(server, config()) {}

    std::string id() const { return host_.id_text(); }
    std::string password() {
        const HostStatus s = host_.wait_status([](const HostStatus& h) {
            const auto* r = std::get_if<app::host::status::Ready>(&h);
            return r && r->password;
        });
        return *std::get<app::host::status::Ready>(s).password;
    }
    // Waits until a session runs and the technician announced its features.
    bool wait_call_ready() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, 20s, [&] { return call_->session_active.load() && call_->features_known.load(); });
    }
    app::call::CallState& call() { return *call_; }

private:
    app::host::HostConfig config() {
        app::call::set_repaint(*call_, [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
        app::host::HostConfig config;
        config.capture_factory = [] {
            return core::Result<std::unique_ptr<core::screen::CaptureBackend>>(
                app::main::synthetic_screen_factory());
        };
        config.input_factory = [] {
            return core::Result<std::unique_ptr<core::InputInjector>>(
                core::fail(core::CoreError::input("sem injetor")));
        };
        config.call = call_;
        config.setup = app::p2p::establish_session;
        return config;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<app::call::CallState> call_;
    test::RunningHost host_;
};

// The samples of a 16 kHz mono 16-bit WAV file; empty when it is not one.
std::vector<std::int16_t> read_wav(const std::filesystem::path& p) {
    const std::string bytes = test::read_all(p);
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0)
        return {};
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                          static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16; };
    if (u16(20) != 1 || u16(22) != 1 || u32(24) != 16'000 || u16(34) != 16) return {};
    if (bytes.compare(36, 4, "data") != 0 || u32(40) != bytes.size() - 44) return {};
    std::vector<std::int16_t> s((bytes.size() - 44) / 2);
    std::memcpy(s.data(), bytes.data() + 44, s.size() * 2);
    return s;
}

TEST(CallMediaE2e, TheTechnicianHearsTheToneAndSeesTheBars) {
    test::TempDir tmp;
    test::Rendezvous server;
    CallHost host(server);
    const std::string password = host.password();
    const auto wav = tmp / "audio.wav";
    const auto png = tmp / "camera.png";
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server.address(), host.id(), password,
            {"--script", "caps:7,wait:2500,bye", "--audio-out", wav.string(), "--camera-png", png.string()}),
        tmp / "tech.out");
    ASSERT_TRUE(host.wait_call_ready());
    ASSERT_TRUE(app::call::toggle_microphone(host.call(), true));
    ASSERT_TRUE(app::call::toggle_camera(host.call(), true));
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text();

    const auto audio_line = std::find_if(out.lines.begin(), out.lines.end(),
                                         [](const std::string& l) { return l.starts_with("áudio: "); });
    ASSERT_NE(audio_line, out.lines.end()) << out.text();
    EXPECT_TRUE(audio_line->ends_with(" pedaços, 0 inválidos")) << *audio_line;
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
        return l.starts_with("câmera: ") && l.ends_with(" quadros 320x240");
    })) << out.text();

    // The WAV holds the 440 Hz tone: 880 zero crossings a second.
    const auto samples = read_wav(wav);
    ASSERT_GE(samples.size(), 16'000u) << out.text();
    std::size_t start = 0;
    while (start < samples.size() && std::abs(samples[start]) < 1'000) ++start;
    std::size_t crossings = 0;
    for (std::size_t i = start + 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(static_cast<double>(crossings) * 16'000.0 / static_cast<double>(samples.size() - start),
                880.0, 25.0);

    // The PNG holds the colour bars: across the middle row every pixel away from a bar's edge
    // is one of the three bar colours at that height, and each of them shows.
    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture);
    ASSERT_EQ(w, 320u);
    ASSERT_EQ(h, 240u);
    const int fade = 255 * 240 / 480;
    const int bars[3][3] = {{fade, 60, 200}, {40, fade, 90}, {220, 200, fade}};
    int seen[3] = {0, 0, 0};
    int unmatched = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = &(*picture)[(std::size_t{120} * w + x) * 3];
        int match = -1;
        for (int b = 0; b < 3; ++b)
            if (std::abs(p[0] - bars[b][0]) < 30 && std::abs(p[1] - bars[b][1]) < 30 &&
                std::abs(p[2] - bars[b][2]) < 30)
                match = b;
        if (match >= 0)
            ++seen[match];
        else
            ++unmatched;
    }
    EXPECT_GT(seen[0], 40);
    EXPECT_GT(seen[1], 40);
    EXPECT_GT(seen[2], 40);
    EXPECT_LT(unmatched, 80);  // edges blurred by scaling and JPEG
}

}  // namespace
