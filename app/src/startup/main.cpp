#include <span>

#include "startup/startup.hpp"

int main(int argc, char** argv) {
    telvano::app::startup::use_environment_locale();
    return telvano::app::startup::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
