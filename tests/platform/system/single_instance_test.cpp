/*
 * Checks that claim() lets one holder at a time have a name and that later claims reach that
 * holder. Each test points XDG_RUNTIME_DIR at a folder of its own, so the lock and socket files
 * land in its telvano subfolder. held() and running() unpack two outcomes of a claim: a Lock,
 * which keeps the name until it is destroyed, or a Running, which tells whether the holder
 * answered. The last test covers the missing runtime folder and the folders that are refused.
 */
#include "telvano/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/env_guard.hpp"

namespace telvano::platform::instance {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }

    // Moves the Lock out of the claim, so the caller's pointer alone decides how long the name
    // stays taken. It returns nullptr on failure because ASSERT macros need a void function;
    // callers assert on the result.
    static std::unique_ptr<Lock> held(core::Result<Claim> claimed) {
        EXPECT_TRUE(claimed) << claimed.error().message();
        if (!claimed) return nullptr;
        auto* lock = std::get_if<std::unique_ptr<Lock>>(&*claimed);
        EXPECT_TRUE(lock) << "not taken";
        return lock ? std::move(*lock) : nullptr;
    }
    static std::optional<Running> running(core::Result<Claim> claimed) {
        EXPECT_TRUE(claimed) << claimed.error().message();
        if (!claimed) return std::nullopt;
        const auto* r = std::get_if<Running>(&*claimed);
        EXPECT_TRUE(r) << "taken twice";
        return r ? std::optional<Running>(*r) : std::nullopt;
    }

    fs::path folder() const { return runtime_.path() / "telvano"; }

    // Members go in reverse order, so the environment guard is destroyed before the folder its
    // variable names.
    test::TempDir runtime_;
    test::EnvGuard env_;
};

TEST_F(SingleInstance, TheSecondClaimAsksTheHolderToShowItsWindow) {
    auto lock = held(claim("janela"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::atomic<int> shown{0};
    lock->on_show([&] { ++shown; });
    for (int i = 1; i <= 2; ++i) {
        const auto second = running(claim("janela"));
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->answered);
        // Read right after claim() returns, so the callback must have run before the second
        // claimant got its answer: 1 after the first round, 2 after the second.
        EXPECT_EQ(shown.load(), i);
    }
    // Another name is another lock.
    EXPECT_TRUE(held(claim("outra")));
    // Gone, it leaves the lock to the next.
    lock.reset();
    EXPECT_FALSE(fs::exists(folder() / "janela.sock"));
    EXPECT_TRUE(held(claim("janela")));
}

// A holder that was killed leaves its files, not its lock: the next start takes them over.
TEST_F(SingleInstance, ALockLeftByAProcessThatIsGoneIsTakenOver) {
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    std::ofstream(folder() / "janela.lock").close();
    {
        const std::string path = (folder() / "janela.sock").string();
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        // bind() creates the socket file and close() does not remove it, which leaves a path that
        // nobody listens on.
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    }
    auto lock = held(claim("janela"));
    ASSERT_TRUE(lock);
    bool shown = false;
    lock->on_show([&] { shown = true; });
    const auto second = running(claim("janela"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->answered);
    EXPECT_TRUE(shown);
}

TEST_F(SingleInstance, NoRuntimeFolderNoLockAndAFolderOfOthersIsRefused) {
    {
        test::EnvGuard unset;
        unset.unset("XDG_RUNTIME_DIR");
        const auto claimed = claim("janela");
        ASSERT_TRUE(claimed);
        EXPECT_TRUE(std::holds_alternative<NoRuntimeDir>(*claimed));
    }
    // Open to the group: someone else could have put a socket there.
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_all);
    EXPECT_FALSE(claim("janela"));
    // A link to a folder is not the folder.
    fs::remove(folder());
    fs::create_directory(runtime_.path() / "alvo");
    // Private to its owner, so the refusal below comes from the link and not from the mode.
    fs::permissions(runtime_.path() / "alvo", fs::perms::owner_all);
    fs::create_directory_symlink(runtime_.path() / "alvo", folder());
    EXPECT_FALSE(claim("janela"));
}

}  // namespace
}  // namespace telvano::platform::instance
