#pragma once
// The console session as a test sets it, in place of logind's, for the service's supervisor.

#include <mutex>
#include <optional>

#include "service/supervisor.hpp"

namespace telvano::test {

class FakeSessions final : public app::service::SessionProvider {
public:
    std::optional<platform::session::ConsoleSession> active_session() override {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void set(std::optional<platform::session::ConsoleSession> s) {
        std::lock_guard lock(mutex_);
        session_ = std::move(s);
    }

private:
    std::mutex mutex_;
    std::optional<platform::session::ConsoleSession> session_;
};

}  // namespace telvano::test
