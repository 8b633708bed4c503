#pragma once
// One window instance per user: a lock file held with flock in $XDG_RUNTIME_DIR/telvano/ and a
// unix socket beside it, on which a second start asks the running one to show its window.

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "telvano/core/error.hpp"

namespace telvano::platform::instance {

class Lock {
public:
    virtual ~Lock() = default;
    // Runs on the listener's thread for every request of a process of this user, until replaced
    // or the lock goes.
    virtual void on_show(std::function<void()> handler) = 0;
};

// Another process holds the lock; `answered` when it confirmed the request to show its window.
struct Running {
    bool answered = false;
};
// XDG_RUNTIME_DIR is unset: nowhere to keep a lock.
struct NoRuntimeDir {};

using Claim = std::variant<std::unique_ptr<Lock>, Running, NoRuntimeDir>;

// Takes the lock `name` (a lock left by a process that is gone is taken over), or asks the
// process holding it to show its window.
core::Result<Claim> claim(std::string_view name);

}  // namespace telvano::platform::instance
