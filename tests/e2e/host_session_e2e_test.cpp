// The real programs on loopback: telvano-rendezvous, `telvano host --headless --fake-screen` and
// telvano-technician, which connects with the ID and password the host prints.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/picture.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/synthetic_picture.hpp"
#include "support/technician.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::HostProcess;
using test::read_png_bgr;
using test::Rendezvous;
using test::TechnicianProcess;

class HostSession : public ::testing::Test {
protected:
    test::TempDir tmp_;
    Rendezvous server_;
};

TEST_F(HostSession, TheTechnicianWatchesTheSyntheticScreen) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen", "--lossless"});
    const auto cred = host.credentials();
    const fs::path png = tmp_.path() / "tela.png";
    TechnicianProcess tech(
        TechnicianProcess::login_args(server_.address(), cred,
                                      {"--script", "frames:3,ping,full,frames:2,bye", "--png", png.string()}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(out.has("recebido: ScreenInfo(ScreenInfo { width: 640, height: 400, tile_size: 64 })"))
        << out.text();
    // 10 x 7 tiles: the first frame carries all of them.
    EXPECT_TRUE(out.has("quadro 1: 70 blocos")) << out.text();
    std::uint32_t w = 0, h = 0;
    const auto picture = read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 400u);
    EXPECT_TRUE(test::matches_synthetic(*picture, w, h, 5'000));
    EXPECT_TRUE(host.has_line_containing("sessão autenticada (via relay); canal cifrado ativo"))
        << host.text();
}

TEST_F(HostSession, ByeEndsTheSessionAndANewPasswordIsShown) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen"});
    const auto first = host.credentials(1);
    TechnicianProcess tech(
        TechnicianProcess::login_args(server_.address(), first, {"--script", "frames:1,bye"}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << host.text();
    const auto second = host.credentials(2);
    EXPECT_EQ(second.first, first.first);
    EXPECT_NE(second.second, first.second);
    EXPECT_TRUE(host.has_line_containing("sessão encerrada")) << host.text();
    // The old password is spent; the new one opens the next session.
    TechnicianProcess again(
        TechnicianProcess::login_args(server_.address(), second, {"--script", "frames:1,bye"}),
        tmp_.path() / "tech2.out");
    EXPECT_EQ(again.wait().status, 0) << host.text();
}

TEST_F(HostSession, AWrongPasswordIsRejectedAndTheHostWaits) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen"});
    const auto cred = host.credentials();
    TechnicianProcess tech(
        TechnicianProcess::login_args(server_.address(), cred, {"--fault", "wrong-password"}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 3) << out.text();
    EXPECT_TRUE(out.has("recusado: senha incorreta")) << out.text();
    EXPECT_TRUE(host.await_line(
        std::regex("senha incorreta \\(tentativa 1\\); aguardando 2s antes de aceitar outra")))
        << host.text();
}

TEST_F(HostSession, ATamperedRecordEndsTheSession) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen"});
    const auto cred = host.credentials();
    TechnicianProcess tech(TechnicianProcess::login_args(server_.address(), cred,
                                                         {"--fault", "tampered-record", "--script", ""}),
                           tmp_.path() / "tech.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text();
    EXPECT_TRUE(out.has("fim: conexão encerrada pelo outro lado")) << out.text();
    EXPECT_TRUE(host.await_line(std::regex("erro na sessão: falha na verificação criptográfica")))
        << host.text();
    host.credentials(2);  // ready again
}

TEST_F(HostSession, SessionsInARowLeaveNoThreadsOrDescriptors) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen"});
    const std::string proc = "/proc/" + std::to_string(host.pid());
    const auto session = [&](std::size_t nth) {
        const auto cred = host.credentials(nth);
        TechnicianProcess tech(
            TechnicianProcess::login_args(server_.address(), cred, {"--script", "frames:2,bye"}),
            tmp_.path() / "tech.out");
        const auto out = tech.wait();
        ASSERT_EQ(out.status, 0) << out.text() << host.text();
    };
    // The pools are warm after the first session.
    session(1);
    host.credentials(2);
    std::this_thread::sleep_for(300ms);
    const std::size_t threads = test::dir_entries(proc + "/task");
    const std::size_t fds = test::dir_entries(proc + "/fd");
    for (std::size_t i = 2; i < 8; ++i) session(i);
    host.credentials(8);
    for (int i = 0; i < 300 && test::dir_entries(proc + "/task") > threads; ++i)
        std::this_thread::sleep_for(10ms);
    // The blocking pool keeps idle threads for 10 s and may have grown by a thread or two in
    // the meantime; a thread left behind by each session would show as six.
    EXPECT_LE(test::dir_entries(proc + "/task"), threads + 2);
    EXPECT_EQ(test::dir_entries(proc + "/fd"), fds);
}

}  // namespace
