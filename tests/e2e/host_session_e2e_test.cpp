// The real programs on loopback: telvano-rendezvous, `telvano host --headless --fake-screen` and
// telvano-technician, which connects with the ID and password the host prints.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/technician_link.hpp"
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
    for (const std::string transport : {"relay", "direct"}) {
        const fs::path dir = tmp_.path() / transport;
        HostProcess host(dir, server_.address(), {"--fake-screen", "--lossless"},
                         {"SPDLOG_LEVEL=info,telvano_core::p2p::punch=debug"});
        const auto cred = host.credentials();
        const fs::path png = dir / "tela.png";
        TechnicianProcess tech(
            TechnicianProcess::login_args(server_.address(), cred,
                                          {"--transport", transport, "--script",
                                           "frames:3,ping,full,frames:2,bye", "--png", png.string()}),
            dir / "tech.out");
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
        const bool direct = transport == "direct";
        EXPECT_TRUE(out.has(direct ? "transporte: direto" : "transporte: relay")) << out.text();
        EXPECT_TRUE(host.has_line_containing(direct
                                                 ? "sessão autenticada (conexão direta); canal cifrado ativo"
                                                 : "sessão autenticada (via relay); canal cifrado ativo"))
            << host.text();
        EXPECT_TRUE(host.has_line_containing("sessão encerrada")) << host.text();
        if (direct) {
            // Both ways through: the host answered the technician's punch, and the answer came back.
            EXPECT_TRUE(host.has_line_containing("punch recebido; respondendo")) << host.text();
            EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
                return l.starts_with("resposta de 127.0.0.1:");
            })) << out.text();
            EXPECT_TRUE(host.has_line_containing("suporte escolheu conexão direta; aguardando QUIC"))
                << host.text();
        }
    }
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

// The server closes the host's link while a technician's set-up reads it: the host gives the
// link up, connects again after its 1 s wait and shows a new box; the next technician gets in.
TEST(HostSessionRecovery, ALinkClosedDuringTheSetUpIsConnectedAgain) {
    test::TempDir tmp;
    Rendezvous server({"--inject", "connected*1=close"});
    HostProcess host(tmp.path(), server.address(), {"--fake-screen"});
    const auto first = host.credentials(1);
    TechnicianProcess tech(
        TechnicianProcess::login_args(server.address(), first, {"--script", "frames:1,bye"}),
        tmp.path() / "tech.out");
    EXPECT_NE(tech.wait().status, 0) << host.text();
    const auto second = host.credentials(2);
    EXPECT_TRUE(host.has_line_containing(
        "WARN telvano_app::host: ligação com o servidor caiu (conexão encerrada pelo outro lado); tentando "
        "de novo em 1s"))
        << host.text();
    TechnicianProcess again(
        TechnicianProcess::login_args(server.address(), second, {"--script", "frames:1,bye"}),
        tmp.path() / "tech2.out");
    const auto out = again.wait();
    EXPECT_EQ(out.status, 0) << out.text() << host.text();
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
    // Every other session is direct: its UDP socket and QUIC state must go as well.
    const auto session = [&](std::size_t nth) {
        const auto cred = host.credentials(nth);
        TechnicianProcess tech(TechnicianProcess::login_args(server_.address(), cred,
                                                             {"--script", "frames:2,bye", "--transport",
                                                              nth % 2 == 0 ? "direct" : "relay"}),
                               tmp_.path() / "tech.out");
        const auto out = tech.wait();
        ASSERT_EQ(out.status, 0) << out.text() << host.text();
    };
    // The pools are warm after a session of each kind (the first direct one starts the thread
    // that drives QUIC, with its descriptors, for good).
    session(1);
    session(2);
    host.credentials(3);
    std::this_thread::sleep_for(300ms);
    const std::size_t threads = test::dir_entries(proc + "/task");
    const std::size_t fds = test::dir_entries(proc + "/fd");
    for (std::size_t i = 3; i < 9; ++i) session(i);
    host.credentials(9);
    for (int i = 0; i < 300 && test::dir_entries(proc + "/task") > threads; ++i)
        std::this_thread::sleep_for(10ms);
    // The blocking pool keeps idle threads for 10 s and may have grown by a thread or two in
    // the meantime; a thread left behind by each session would show as six.
    EXPECT_LE(test::dir_entries(proc + "/task"), threads + 2);
    for (int i = 0; i < 300 && test::dir_entries(proc + "/fd") > fds; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::dir_entries(proc + "/fd"), fds);
}

// The direct path's failures end the attempt. The host offers a new password once a proof was
// checked; before that, it waits and the same password still opens a session.
TEST_F(HostSession, DirectAttemptsThatFailBeforeTheSession) {
    struct Case {
        const char* fault;
        int tech_status;
        std::string tech_line;
        std::string host_line;
        bool proved;
    };
    const Case cases[] = {
        // The wait for the connection is 8 s, 2 s here.
        {"no-quic", 0, "fim: conexão encerrada pelo outro lado",
         "falha ao estabelecer a sessão: conexão direta: tempo esgotado aguardando o suporte", false},
        {"wrong-alpn", 1,
         "QUIC falhou: conexão direta:", "falha ao estabelecer a sessão: conexão direta:", false},
        {"wrong-password", 3, "recusado: senha incorreta", "senha incorreta (tentativa 1)", true},
    };
    for (const Case& c : cases) {
        const fs::path dir = tmp_.path() / c.fault;
        HostProcess host(dir, server_.address(), {"--fake-screen"}, {"TELVANO_TEST_TIME_SCALE=0.25"});
        const auto cred = host.credentials();
        TechnicianProcess tech(TechnicianProcess::login_args(server_.address(), cred,
                                                             {"--transport", "direct", "--fault", c.fault}),
                               dir / "tech.out");
        const auto out = tech.wait();
        EXPECT_EQ(out.status, c.tech_status) << c.fault << "\n" << out.text() << host.text();
        EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(),
                                [&](const std::string& l) { return l.starts_with(c.tech_line); }))
            << c.fault << "\n"
            << out.text();
        EXPECT_TRUE(
            host.await_line(std::regex(std::regex_replace(c.host_line, std::regex(R"([()])"), R"(\$&)"))))
            << c.fault << "\n"
            << host.text();
        EXPECT_FALSE(host.has_line_containing("canal cifrado ativo")) << c.fault << "\n" << host.text();
        // No relay attempt follows.
        if (c.proved) {
            const auto next = host.credentials(2);
            EXPECT_NE(next.second, cred.second) << c.fault;
            continue;
        }
        EXPECT_TRUE(host.await_line(std::regex(
            R"(conexão sem prova de senha \(tentativa 1\); aguardando 2s antes de aceitar outra)")))
            << c.fault << "\n"
            << host.text();
        TechnicianProcess again(
            TechnicianProcess::login_args(server_.address(), cred,
                                          {"--busy-wait-ms", "20000", "--script", "frames:1,bye"}),
            dir / "tech2.out");
        const auto second = again.wait();
        EXPECT_EQ(second.status, 0) << c.fault << "\n" << second.text() << host.text();
    }
}

// utime + stime of a process, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command's closing parenthesis start with the third; utime and stime
    // are the 14th and 15th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n >= 14) ticks += std::stoull(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// Whoever knows the ID alone can connect and leave before any proof as often as the host lets
// it: no such attempt draws a new password (a derivation of about 19 MiB and two passes), so
// sixty of them cost the host little work and the password shown stays the same.
TEST_F(HostSession, AttemptsWithoutAProofDrawNoNewPassword) {
    // The waits after those attempts, up to 60 s each, pass a thousand times faster here.
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen"}, {"TELVANO_TEST_TIME_SCALE=0.001"});
    const auto cred = host.credentials();
    const core::DeviceId id{static_cast<std::uint32_t>(
        std::stoul(std::regex_replace(cred.first, std::regex(" "), std::string())))};
    const std::chrono::milliseconds before = cpu_time(host.pid());
    constexpr std::size_t kAttempts = 60;
    for (std::size_t i = 0; i < kAttempts; ++i) {
        test::TechnicianLink stranger(server_);
        stranger.connect_when_free(id);
        stranger.choose_relay_and_say_hello();
    }
    ASSERT_TRUE(host.await_line(std::regex("falha ao estabelecer a sessão"), kAttempts)) << host.text();
    const std::chrono::milliseconds spent = cpu_time(host.pid()) - before;
    EXPECT_LT(spent, 1s) << host.text();
    const auto lines = host.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("  Senha:"); }),
              1)
        << host.text();
}

// A direct technician that disappears without a word is noticed by the QUIC idle timeout (30 s,
// 7.5 s here); one that keeps sending punch packets during its session does no harm.
TEST_F(HostSession, DirectSessionsSurviveStrayPunchesAndNoticeAVanishedPeer) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen"}, {"TELVANO_TEST_TIME_SCALE=0.25"});
    {
        TechnicianProcess tech(
            TechnicianProcess::login_args(server_.address(), host.credentials(1),
                                          {"--transport", "direct", "--fault", "stray-punches", "--script",
                                           "frames:3,ping,frames:3,bye"}),
            tmp_.path() / "tech.out");
        const auto out = tech.wait();
        EXPECT_EQ(out.status, 0) << out.text() << host.text();
        EXPECT_TRUE(out.has("transporte: direto")) << out.text();
        EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
            return l.starts_with("recebido: Pong { seq: 1,");
        })) << out.text();
    }
    const auto before = std::chrono::steady_clock::now();
    TechnicianProcess tech(
        TechnicianProcess::login_args(server_.address(), host.credentials(2),
                                      {"--transport", "direct", "--fault", "vanish", "--script", "frames:2"}),
        tmp_.path() / "tech2.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text();
    EXPECT_TRUE(out.has("saindo sem encerrar nada")) << out.text();
    EXPECT_TRUE(host.await_line(std::regex("sessão encerrada"), 2)) << host.text();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2s) << host.text();
    host.credentials(3);  // ready again
}

// With direct connections switched off on the host, a technician asking for one stays on the relay.
TEST_F(HostSession, NoP2pLeavesTheTechnicianOnTheRelay) {
    HostProcess host(tmp_.path(), server_.address(), {"--fake-screen", "--no-p2p"});
    TechnicianProcess tech(
        TechnicianProcess::login_args(server_.address(), host.credentials(),
                                      {"--transport", "direct", "--script", "frames:1,bye"}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(out.has("candidatos do host: []")) << out.text();
    EXPECT_TRUE(out.has("seguindo pelo relay")) << out.text();
    EXPECT_TRUE(out.has("transporte: relay")) << out.text();
}

// Candidates that never come back leave both sides on the relay, each after its own wait.
TEST_F(HostSession, WithheldCandidatesLeaveTheSessionOnTheRelay) {
    Rendezvous server({"--withhold-candidates"});
    // The host's wait for candidates is 6 s, 0.6 s here.
    HostProcess host(tmp_.path(), server.address(), {"--fake-screen"}, {"TELVANO_TEST_TIME_SCALE=0.1"});
    TechnicianProcess tech(TechnicianProcess::login_args(server.address(), host.credentials(),
                                                         {"--transport", "direct", "--candidate-wait-ms",
                                                          "1000", "--script", "frames:1,bye"}),
                           tmp_.path() / "tech.out");
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(out.has("sem candidatos do host (tempo esgotado)")) << out.text();
    EXPECT_TRUE(out.has("transporte: relay")) << out.text();
    EXPECT_TRUE(host.has_line_containing("servidor não devolveu candidatos a tempo")) << host.text();
    EXPECT_TRUE(host.has_line_containing("sessão autenticada (via relay); canal cifrado ativo"))
        << host.text();
}

}  // namespace
