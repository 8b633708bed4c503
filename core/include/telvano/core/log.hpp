#pragma once
// Loggers by target ("telvano_core::files", "telvano_app::host", "telvano"). Every logger
// shares one set of sinks and one filter; configure() replaces both for loggers made before
// and after it.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvano::core::log {

struct Filter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    // Per-target levels; a target matches an entry equal to it or to one of its "::" prefixes.
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// The target of the input-simulation layer (XTest), whose own events the default filter of the
// program switches off.
inline constexpr std::string_view input_simulation_target = "telvano_platform::xtest";

// Replaces the sinks and the filter of every logger.
void configure(std::vector<spdlog::sink_ptr> sinks, Filter filter);
// The logger of a target, made on first use (standard output until configure() is called).
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace telvano::core::log
