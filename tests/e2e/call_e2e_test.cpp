// Chat and call traffic between the real telvano-technician and a host whose session runs in this
// process through the real telvano-rendezvous, so the test can read the host's call state.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "call/call.hpp"
#include "e2e/in_process_host.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/core/screen/synthetic.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using test::Rendezvous;
using test::TechnicianProcess;
using Lines = std::vector<std::string>;

// One registered host serving one technician over the relay, with no media devices and a small
// synthetic screen.
struct CallHost : test::SessionHost {
    explicit CallHost(const Rendezvous& server, std::shared_ptr<app::call::CallState> state =
                                                    app::call::new_state_without_devices(true))
        : SessionHost(server, config(state)), call(std::move(state)) {
        no_p2p = true;
    }

    static app::host::SessionConfig config(std::shared_ptr<app::call::CallState> state) {
        app::host::SessionConfig c;
        c.capture_factory = []() -> core::Result<std::unique_ptr<core::screen::CaptureBackend>> {
            return std::make_unique<core::screen::SyntheticScreen>(std::nullopt, 50ms, 64, 64);
        };
        c.call = std::move(state);
        return c;
    }

    std::shared_ptr<app::call::CallState> call;
};

TEST(CallE2e, ChatInvitationRecordingAudioAndPictures) {
    test::LogCapture logs;
    test::TempDir tmp;
    Rendezvous server;
    CallHost host(server);

    // The customer answers as soon as the technician's features are known (a repaint follows
    // the capability ping), and says so once both camera pictures are shown: they are decoded
    // off the session's task, and the technician ends only after that.
    std::atomic<bool> answered = false;
    std::atomic<bool> saw_camera = false;
    app::call::set_repaint(*host.call, [&] {
        if (host.call->features_known.load() && !answered.exchange(true)) {
            EXPECT_TRUE(app::call::send_chat(*host.call, "olá, aqui é o cliente").has_value());
        }
        if (host.call->remote_counter.load() == 2 && !saw_camera.exchange(true)) {
            EXPECT_TRUE(app::call::send_chat(*host.call, "vi a câmera").has_value());
        }
    });

    const std::string password = core::id::generate_session_password();
    const std::string script =
        "caps:7,chat:bom dia,invite:both,media:1:1,record:call,audio:400,bad-audio,bad-video,video:2,"
        "until-chat:vi a câmera,record:off,bye";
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
        "0 vi a câmera",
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
