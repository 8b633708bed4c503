#include <span>

#include "startup/startup.hpp"
#include "telvano/platform/process.hpp"

int main(int argc, char** argv) {
    telvano::platform::process::unpool_large_blocks();
    telvano::app::startup::use_environment_locale();
    return telvano::app::startup::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
