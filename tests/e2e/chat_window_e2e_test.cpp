// The chat window during a session of the window host under Xvfb: it opens beside the host
// window out of the capture, so the technician's picture shows it black.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/picture.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/xvfb.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x_painter.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 800, kHeight = 600;
constexpr std::uint32_t kBackground = 0x405060;
constexpr const char* kPassword = "senha-fixa-de-teste";

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class ChatWindowHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        const int base = 3000 + static_cast<int>(getpid() % 9000) * 3;
        for (int i = 0; i < 30 && !xvfb_; ++i) {
            if (auto x = test::Xvfb::start_with(geometry, {}, base + i)) xvfb_ = std::move(*x);
        }
        ASSERT_TRUE(xvfb_) << "no free display number from " << base;
        painter_ = std::make_unique<test::XPainter>(xvfb_->display());
        painter_->move_pointer(kWidth - 1, kHeight - 1);
        painter_->fill(0, 0, kWidth, kHeight, kBackground);
        for (const char* d : {"home", "config", "state", "data"}) fs::create_directories(tmp_.path() / d);
    }
    void TearDown() override {
        if (pid_ > 0) test::signal_and_reap(pid_, SIGTERM);
    }

    std::vector<std::string> env(const std::vector<std::string>& more) const {
        std::vector<std::string> extra{"NO_COLOR=1", "DISPLAY=" + xvfb_->display()};
        extra.insert(extra.end(), more.begin(), more.end());
        return test::private_home_env(tmp_.path(), extra);
    }

    // `telvano id` in the same home: the device ID as digits only.
    std::string device_id() {
        test::ChildLaunch launch;
        launch.argv = {TELVANO_BINARY_DIR "/app/telvano", "id"};
        launch.env = env({});
        launch.out_file = tmp_.path() / "id.out";
        const auto started = test::start_child(std::move(launch), "telvano id não iniciou");
        EXPECT_EQ(test::reap_within(started.pid, 20s), 0);
        std::smatch m;
        static const std::regex re(R"(^ID deste dispositivo: +(\d{3}) (\d{3}) (\d{3})$)");
        for (const auto& l : read_lines(tmp_.path() / "id.out"))
            if (std::regex_match(l, m, re)) return m[1].str() + m[2].str() + m[3].str();
        ADD_FAILURE() << "no ID";
        return {};
    }

    void start_window(const std::vector<std::string>& more_env) {
        test::ChildLaunch launch;
        launch.argv = {TELVANO_BINARY_DIR "/app/telvano",
                       "--server",
                       server_.address(),
                       "host",
                       "--password",
                       kPassword};
        launch.env = env(more_env);
        launch.out_file = out_;
        launch.err_too = true;
        pid_ = test::start_child(std::move(launch), "telvano não iniciou").pid;
    }

    std::string output() const {
        std::string t;
        for (const auto& l : read_lines(out_)) t += l + "\n";
        return t;
    }
    bool await_output(const std::string& part, std::chrono::milliseconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    test::TempDir tmp_;
    test::Rendezvous server_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::XPainter> painter_;
    fs::path out_ = tmp_.path() / "window.out";
    pid_t pid_ = -1;
};

TEST_F(ChatWindowHost, TheTechniciansPictureIsBlackOverTheChatWindow) {
    const std::string id = device_id();
    start_window({"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"});
    ASSERT_TRUE(await_output("registrado no servidor")) << output();

    const fs::path png = tmp_.path() / "tela.png";
    // The first picture comes before the chat window opens; a full one after it.
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server_.address(), id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6), kPassword,
            {"--script", "frames:1,wait:2000,full,frames:1,bye", "--png", png.string()}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << output();
    EXPECT_NE(output().find("conversa escondida da captura de tela mode=Invisible"), std::string::npos)
        << output();

    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    ASSERT_EQ(w, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(h, static_cast<std::uint32_t>(kHeight));
    // The chat window beside the host window: near the right edge, vertically centred.
    const int cx = kWidth - 380 - 24, cy = 24;
    int wrong = 0;
    for (int y = 0; y < kHeight; y += 3) {
        for (int x = 0; x < kWidth; x += 3) {
            if (x > kWidth - 40 && y > kHeight - 40) continue;  // the pointer
            const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3;
            const std::uint32_t got = static_cast<std::uint32_t>((*picture)[at + 2]) << 16 |
                                      static_cast<std::uint32_t>((*picture)[at + 1]) << 8 | (*picture)[at];
            const bool ours = (x < 460 && y < 520) || (x >= cx && x < cx + 380 && y >= cy);
            const std::uint32_t want = ours ? 0 : kBackground;
            if (got != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << got << " instead of 0x"
                              << want;
        }
    }
    EXPECT_EQ(wrong, 0) << output();
}

}  // namespace
