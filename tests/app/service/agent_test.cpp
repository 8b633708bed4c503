#include "service/agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/env_guard.hpp"
#include "telvano/core/crypto/identity.hpp"

namespace telvano::app::agent {
namespace {

// Puts the payload in a pipe and names its read end the way the service does.
class HandedOver {
public:
    explicit HandedOver(core::ByteView payload) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        if (::write(fds[1], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
            std::abort();
        ::close(fds[1]);
        fd_ = fds[0];
        env_.set(kSecretsFdEnv, std::to_string(fd_));
    }
    int fd() const { return fd_; }

private:
    test::EnvGuard env_;
    int fd_ = -1;
};

TEST(AgentSecrets, TheAgentReadsWhatTheServiceWrote) {
    const auto identity = core::identity::generate_device_key();
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(0xA5);
    const core::PasswordKey key{std::span<const std::uint8_t, 32>(bytes)};

    for (const core::PasswordKey* unattended : {&key, static_cast<const core::PasswordKey*>(nullptr)}) {
        const core::SecretBytes payload = encode(identity, unattended);
        HandedOver pipe(payload);
        auto taken = take_secrets();
        ASSERT_TRUE(taken) << taken.error().text();
        ASSERT_TRUE(*taken);
        EXPECT_EQ((*taken)->identity->public_key(), identity.public_key());
        EXPECT_EQ((*taken)->unattended.has_value(), unattended != nullptr);
        if (unattended) {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), (*taken)->unattended->view().begin()));
        }
        // The descriptor is closed and the variable gone, so nothing reaches the agent's children.
        EXPECT_EQ(::fcntl(pipe.fd(), F_GETFD), -1);
        EXPECT_EQ(std::getenv(kSecretsFdEnv), nullptr);
    }
}

TEST(AgentSecrets, WithoutTheVariableThereIsNothingToRead) {
    test::EnvGuard env;
    env.unset(kSecretsFdEnv);
    auto taken = take_secrets();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
}

TEST(AgentSecrets, DamagedHandoversAreRefused) {
    const auto identity = core::identity::generate_device_key();
    const core::SecretBytes good = encode(identity, nullptr);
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
        }(),          // long
        with(0, 2),   // unknown version
        with(33, 2),  // presence byte neither 0 nor 1
        {},
    };
    for (const auto& payload : cases) {
        HandedOver pipe(payload);
        auto taken = take_secrets();
        ASSERT_FALSE(taken) << payload.size();
        EXPECT_EQ(taken.error().text(),
                  "lendo a identidade entregue pelo serviço: mensagem inválida ou corrompida");
    }

    // A variable that names no pipe: a number out of range, text, or a file.
    test::TempDir dir;
    test::write_all(dir / "f", std::string(kPayloadSize, '\0'));
    const int file = ::open((dir / "f").c_str(), O_RDONLY);
    for (const std::string& value : std::vector<std::string>{"1", "x3", std::to_string(file)}) {
        test::EnvGuard env;
        env.set(kSecretsFdEnv, value);
        EXPECT_FALSE(take_secrets()) << value;
    }
    ::close(file);
}

}  // namespace
}  // namespace telvano::app::agent
