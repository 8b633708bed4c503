// The real host when the sharing of the screen is cut under a session, watched by the real
// telvano-technician through telvano-rendezvous: PipeWire killed and started again, as the
// user's session manager brings it back; the sharing stopped by the person at the computer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "wayland-client/pattern.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SharingE2e : public test::GnomeTest {
protected:
    std::vector<std::string> session_env() const {
        std::vector<std::string> env = test::gnome_session()->env();
        env.push_back("TELVANO_TEST_TIME_SCALE=0.25");
        return env;
    }

    // Waits for a line of `file` that starts with `prefix`.
    static bool line_in(const fs::path& file, const std::string& prefix,
                        std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream in(file);
            for (std::string l; std::getline(in, l);)
                if (l.starts_with(prefix)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    test::TempDir tmp_;
    test::Rendezvous server_;
};

// The picture freezes while PipeWire is away and comes back with it: the full picture the
// technician asked for meanwhile arrives then, with every tile, and the session goes on.
TEST_F(SharingE2e, PipeWireRestartedMidSessionBringsThePictureBack) {
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    struct Back {
        test::GnomeSession& s;
        ~Back() {
            if (s.pipewire_pid() <= 0) (void)s.start_pipewire();
        }
    } back_for_the_next_test{gnome()};

    test::HostProcess host(tmp_.path(), server_.address(), {"--lossless"}, session_env());
    const fs::path lost = tmp_.path() / "perdido", png = tmp_.path() / "tela.png",
                   out = tmp_.path() / "tech.out";
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server_.address(), host.credentials(),
            {"--script", "frames:1,until-file:" + lost.string() + ",full,ping,frames:1,save,bye", "--png",
             png.string()}),
        out);
    ASSERT_TRUE(line_in(out, "quadro 1: ")) << test::read_all(out) << host.text();

    gnome().kill_pipewire();
    ASSERT_TRUE(
        host.await_line(std::regex("WARN .*captura de tela interrompida: conexão com o PipeWire perdida; "
                                   "retomando quando o PipeWire voltar")))
        << host.text();
    // The request for a full picture reaches the host while PipeWire is away: the host answers
    // the ping after it.
    std::ofstream(lost).put('\n');
    ASSERT_TRUE(line_in(out, "recebido: Pong")) << test::read_all(out);
    auto back = gnome().start_pipewire();
    ASSERT_TRUE(back) << back.error();

    const auto o = tech.wait();
    ASSERT_EQ(o.status, 0) << o.text() << host.text();
    // The picture answering the full-picture request is the first after the Pong: the host may
    // have sent a change of its last picture before PipeWire went away.
    const std::uint32_t tiles = ((gnome().width() + 63) / 64) * ((gnome().height() + 63) / 64);
    const auto pong = std::find_if(o.lines.begin(), o.lines.end(),
                                   [](const std::string& l) { return l.starts_with("recebido: Pong"); });
    const auto next =
        std::find_if(pong, o.lines.end(), [](const std::string& l) { return l.starts_with("quadro "); });
    ASSERT_NE(next, o.lines.end()) << o.text();
    EXPECT_TRUE(next->ends_with(": " + std::to_string(tiles) + " blocos")) << o.text();

    std::uint32_t w = 0, h = 0;
    const auto bgr = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(bgr);
    ASSERT_EQ(w, gnome().width());
    ASSERT_EQ(h, gnome().height());
    std::size_t misses = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            misses += test::png_rgb(*bgr, w, x, y) != test::pattern_pixel(x, y, 0);
        }
    EXPECT_LT(misses, 64u * 64u) << "beyond the cursor, the picture is the screen";

    EXPECT_TRUE(host.has_line_containing("INFO telvano_platform::wgc: captura de tela retomada"))
        << host.text();
    EXPECT_FALSE(host.has_line_containing("encerrada pelo sistema")) << host.text();
    EXPECT_FALSE(host.has_line_containing("transmissão de tela terminou")) << host.text();
}

// The person at this computer stops the sharing with the "×" of the top bar's indicator: the
// host ends the session as Encerrar does, saying why, and waits for the next technician. This
// technician does not answer Bye, so the host cuts the session off after its grace.
TEST_F(SharingE2e, TheSharingStoppedAtThisComputerEndsTheSession) {
    test::HostProcess host(tmp_.path(), server_.address(), {}, session_env());
    const fs::path never = tmp_.path() / "nunca", out = tmp_.path() / "tech.out";
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(), host.credentials(),
                                            {"--script", "frames:1,until-file:" + never.string()}),
        out);
    ASSERT_TRUE(line_in(out, "quadro 1: ")) << test::read_all(out) << host.text();

    auto stopped = gnome().stop_sharing();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_GE(*stopped, 1u) << "the indicator shows the session's sharing";
    ASSERT_TRUE(
        host.await_line(std::regex("INFO .*a pessoa neste computador parou o compartilhamento da "
                                   "tela; encerrando a sessão")))
        << host.text();
    const auto o = tech.wait();
    EXPECT_TRUE(o.has("recebido: Bye")) << o.text();
    EXPECT_NO_THROW(host.credentials(2)) << "the host waits for the next technician";
    EXPECT_FALSE(host.has_line_containing("encerrada pelo sistema")) << host.text();
    EXPECT_FALSE(host.has_line_containing("transmissão de tela terminou")) << host.text();
}

}  // namespace
