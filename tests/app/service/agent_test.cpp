#include "service/agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/env_guard.hpp"
#include "telvano/core/crypto/identity.hpp"

namespace telvano::app::agent {
namespace {

// Puts the payload in a socket and names the agent's end the way the service does; the test
// keeps the service's end.
class HandedOver {
public:
    explicit HandedOver(core::ByteView payload) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
        if (::send(fds[0], payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size()))
            std::abort();
        service_ = fds[0];
        fd_ = fds[1];
        env_.set(kSecretsFdEnv, std::to_string(fd_));
    }
    ~HandedOver() { ::close(service_); }
    int fd() const { return fd_; }
    int service_end() const { return service_; }

private:
    test::EnvGuard env_;
    int service_ = -1;
    int fd_ = -1;
};

TEST(AgentHandover, TheAgentReadsWhatTheServiceWroteAndReportsBack) {
    const auto identity = core::identity::generate_device_key();
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(0xA5);
    const core::PasswordKey key{std::span<const std::uint8_t, 32>(bytes)};
    const host::AttemptCounts counts{7, 0x01020304};

    for (const core::PasswordKey* unattended : {&key, static_cast<const core::PasswordKey*>(nullptr)}) {
        HandedOver socket(handover(encode(identity, unattended), 0xFFFE1234, counts));
        auto taken = read_handover();
        ASSERT_TRUE(taken) << taken.error().text();
        ASSERT_TRUE(*taken);
        EXPECT_EQ((*taken)->secrets.identity->public_key(), identity.public_key());
        EXPECT_EQ((*taken)->secrets.unattended.has_value(), unattended != nullptr);
        if (unattended) {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), (*taken)->secrets.unattended->view().begin()));
        }
        EXPECT_EQ((*taken)->uid, 0xFFFE1234u);
        EXPECT_EQ((*taken)->attempts, counts);
        // Neither the descriptor nor the variable reaches the agent's children.
        EXPECT_EQ(::fcntl(socket.fd(), F_GETFD), FD_CLOEXEC);
        EXPECT_EQ(std::getenv(kSecretsFdEnv), nullptr);

        // The reports go back on the same descriptor, one record each, and each is taken once
        // the service has answered it.
        const host::AttemptReport wrong{{8, 1}, std::chrono::seconds(60)};
        std::thread service([&] {
            for (const host::AttemptReport& expected : {wrong, host::AttemptReport{}}) {
                std::array<std::uint8_t, kReportSize + 1> record{};
                EXPECT_EQ(::recv(socket.service_end(), record.data(), record.size(), 0),
                          static_cast<ssize_t>(kReportSize));
                EXPECT_EQ(decode_report(std::span(record).first<kReportSize>()), expected);
                const std::uint8_t ack = 1;
                EXPECT_EQ(::send(socket.service_end(), &ack, 1, 0), 1);
            }
        });
        EXPECT_TRUE(report_attempts(wrong));
        EXPECT_TRUE(report_attempts(host::AttemptReport{}));
        service.join();
        // A service that is gone keeps nothing.
        ::shutdown(socket.service_end(), SHUT_RDWR);
        EXPECT_FALSE(report_attempts(wrong));
    }
}

TEST(AgentHandover, WithoutTheVariableThereIsNothingToRead) {
    test::EnvGuard env;
    env.unset(kSecretsFdEnv);
    auto taken = read_handover();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    // Nor anything to do before the program runs.
    EXPECT_TRUE(enter());
    EXPECT_FALSE(take_handover());
}

TEST(AgentHandover, DamagedHandoversAreRefused) {
    const auto identity = core::identity::generate_device_key();
    const core::SecretBytes good = handover(encode(identity, nullptr), 1000, {});
    auto with = [&](std::size_t at, std::uint8_t value) {
        core::SecretBytes b = good;
        b[at] = value;
        return b;
    };
    const core::SecretBytes cases[] = {
        core::SecretBytes(good.begin(), good.end() - 1),  // short
        [&] {
            core::SecretBytes b = good;
            b.push_back(0);
            return b;
        }(),                        // long
        encode(identity, nullptr),  // the secrets alone
        with(0, 1),                 // the version without the account
        with(33, 2),                // presence byte neither 0 nor 1
        {},
    };
    for (const auto& payload : cases) {
        HandedOver socket(payload);
        auto taken = read_handover();
        ASSERT_FALSE(taken) << payload.size();
        EXPECT_EQ(taken.error().text(),
                  "lendo a identidade entregue pelo serviço: mensagem inválida ou corrompida");
        EXPECT_EQ(::fcntl(socket.fd(), F_GETFD), -1) << "a refused descriptor stays open";
    }

    // A variable that names no socket: a number out of range, text, a file or a pipe.
    test::TempDir dir;
    test::write_all(dir / "f", std::string(kPayloadSize, '\0'));
    const int file = ::open((dir / "f").c_str(), O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    for (const std::string& value :
         std::vector<std::string>{"1", "x3", std::to_string(file), std::to_string(pipe_fds[0])}) {
        test::EnvGuard env;
        env.set(kSecretsFdEnv, value);
        EXPECT_FALSE(read_handover()) << value;
    }
    ::close(file);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace telvano::app::agent
