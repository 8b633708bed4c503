// Chat and call traffic between the real telvano-technician and a host whose session runs in this
// process through the real telvano-rendezvous, so the test can read the host's call state.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>

#include "call/call.hpp"
#include "host/host.hpp"
#include "host/relay.hpp"
#include "host/server_key.hpp"
#include "p2p/p2p.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/wire/link.hpp"

// GCC 12 reports a mismatched new/delete in Asio's coroutine frames that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using test::Rendezvous;
using test::TechnicianProcess;
using Lines = std::vector<std::string>;

// One registered host serving one technician, with no media devices and a small synthetic screen.
class CallHost {
public:
    explicit CallHost(const Rendezvous& server) {
        config_.capture_factory = []() -> core::Result<std::unique_ptr<core::screen::CaptureBackend>> {
            return std::make_unique<core::screen::SyntheticScreen>(std::nullopt, 50ms, 64, 64);
        };
        config_.call = call;
        auto link = test::run_for(
            ctx_, app::host::open_link(server.address(),
                                       *app::host::parse_server_key(test::server_public_key_hex())));
        if (!link) throw std::runtime_error(link.error().text());
        link_.emplace(std::move(*link));
        std::atomic<bool> registered = false;
        auto r = test::run_for(ctx_, app::host::register_device(*link_, *identity_, registered));
        if (!r) throw std::runtime_error(r.error().text());
    }

    std::string id_text() const { return core::id::fmt_device_id(identity_->device_id()); }
    app::Status serve_one(const std::string& password) { return test::run_for(ctx_, serve(password), 60s); }

    std::shared_ptr<app::call::CallState> call = app::call::new_state_without_devices(true);

private:
    asio::awaitable<app::Status> serve(std::string password) {
        std::optional<core::P2pTicket> ticket;
        for (;;) {
            auto m = co_await core::relay::recv_from_server(link_->reader);
            if (!m) co_return app::fail(std::move(m.error()));
            if (auto* pc = std::get_if<core::server::PeerConnected>(&*m)) {
                ticket = pc->p2p;
                break;
            }
        }
        auto key = core::crypto::hash_password(password, identity_->device_id());
        if (!key) co_return app::fail(std::move(key.error()));
        auto shared_key = std::make_shared<const core::PasswordKey>(std::move(*key));
        app::host::SessionFlags flags{control_allowed_, in_session_, sender_mutex_, session_sender_};
        const app::p2p::SetupLink link{link_->server_addr, link_->reader, link_->writer};
        app::Status st = co_await app::p2p::establish_on_link(
            ticket, link, std::move(shared_key), true, config_, flags, nullptr, app::p2p::SetupLimits{});
        const core::ClientMessage available = core::client::Available{};
        (void)co_await core::relay::send_to_server(link_->writer, available);
        co_return st;
    }

    asio::io_context ctx_;
    std::shared_ptr<const core::DeviceIdentity> identity_ =
        std::make_shared<const core::DeviceIdentity>(core::identity::generate_device_key());
    std::optional<app::relay::ServerLink> link_;
    app::host::SessionConfig config_;
    std::atomic<bool> control_allowed_{true};
    std::atomic<bool> in_session_{false};
    std::mutex sender_mutex_;
    std::optional<core::Sender<core::SessionMessage>> session_sender_;
};

TEST(CallE2e, ChatInvitationRecordingAudioAndPictures) {
    test::LogCapture logs;
    test::TempDir tmp;
    Rendezvous server;
    CallHost host(server);

    // The customer answers as soon as the technician's features are known (a repaint follows
    // the capability ping).
    std::atomic<bool> answered = false;
    app::call::set_repaint(*host.call, [&] {
        if (host.call->features_known.load() && !answered.exchange(true)) {
            EXPECT_TRUE(app::call::send_chat(*host.call, "olá, aqui é o cliente").has_value());
        }
    });

    const std::string password = core::id::generate_session_password();
    const std::string script =
        "caps:7,chat:bom dia,invite:both,media:1:1,record:call,audio:400,bad-audio,bad-video,video:2,"
        "record:off,bye";
    TechnicianProcess tech(TechnicianProcess::login_args(server.address(), host.id_text(), password,
                                                         {"--end-wait-ms", "10000", "--script", script}),
                           tmp.path() / "tech.out");
    app::Status st = host.serve_one(password);
    const auto out = tech.wait();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(out.status, 0) << out.text();
    EXPECT_TRUE(out.has("conversa do host: olá, aqui é o cliente")) << out.text();

    Lines chat;
    {
        std::lock_guard lk(host.call->mutex);
        for (const auto& e : host.call->chat.entries)
            chat.push_back(fmt::format("{} {}", int(e.kind), e.text));
    }
    const Lines want = {
        "0 olá, aqui é o cliente",
        "1 bom dia",
        "2 o suporte convidou para ligar o microfone e a câmera",
        "2 o suporte ligou o microfone",
        "2 o suporte ligou a câmera",
        "2 o suporte começou a gravar (áudio e vídeo da chamada)",
        "2 o suporte parou de gravar",
    };
    EXPECT_EQ(chat, want);

    // Ten chunks of 640 samples reached the ring; the device-less speaker says why it is silent.
    {
        std::lock_guard lk(host.call->jitter->mutex);
        EXPECT_EQ(host.call->jitter->streams.front().ring.size(), 6'400u);
    }
    EXPECT_EQ(app::call::view(*host.call).error, "alto-falante: sem alto-falante neste modo");
    EXPECT_EQ(host.call->remote_counter.load(), 2u);

    // Each bad block costs one warning and the session goes on to the end of the script.
    Lines warnings;
    for (const auto& l : logs.lines("telvano_app::call"))
        if (l.starts_with("warning ")) warnings.push_back(l.substr(8));
    EXPECT_EQ(warnings,
              (Lines{"sem alto-falante: sem alto-falante neste modo", "pedaço de áudio inválido descartado",
                     "quadro de câmera inválido descartado"}));
    EXPECT_FALSE(app::call::view(*host.call).in_session);
}

}  // namespace
