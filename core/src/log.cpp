/*
 * Keeps one logger per target name, all sharing the same sinks and a filter that picks each one's
 * level. get creates a logger on first use, and configure changes the existing ones in place, so
 * pointers handed out earlier follow the new settings. One mutex guards the registry in both.
 */
#include "telvano/core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace telvano::core::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
    Filter filter;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers may be used during exit
    return *r;
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    // The longest matching name wins, whatever the order of the targets; between equal lengths the
    // later one does.
    std::size_t best = 0;
    auto level = default_level;
    for (const auto& [name, lvl] : targets) {
        // A prefix counts only at a "::" boundary: "a::b" covers "a::b::c" but not "a::bc".
        const bool match = target == name || (target.size() > name.size() && target.starts_with(name) &&
                                               target.substr(name.size(), 2) == "::");
        if (match && name.size() >= best) {
            best = name.size();
            level = lvl;
        }
    }
    return level;
}

void configure(std::vector<spdlog::sink_ptr> sinks, Filter filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    r.filter = std::move(filter);
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        logger->set_level(r.filter.level_for(name));
    }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    logger->set_level(r.filter.level_for(target));
    // Flushes after each message, from the lowest level up.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace telvano::core::log
