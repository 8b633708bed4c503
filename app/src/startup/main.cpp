#include <cstdio>
#include <span>
#include <string>

#include "service/agent.hpp"
#include "startup/startup.hpp"
#include "telvano/platform/process.hpp"

int main(int argc, char** argv) {
    // The service starts its agent as root: nothing else may run before it has become the
    // session's user, nor as root when that fails.
    if (auto entered = telvano::app::agent::enter(); !entered) {
        const std::string text = "Error: " + entered.error().text() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
    telvano::platform::process::unpool_large_blocks();
    telvano::app::startup::use_environment_locale();
    return telvano::app::startup::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
