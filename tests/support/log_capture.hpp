#pragma once
// Collects log lines as "<level> <message>" per target, for one test; a test thread can wait
// for a line that another thread logs.

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telvano/core/log.hpp"

namespace telvano::test {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines(std::string_view target) {
        std::lock_guard lock(mutex_);
        return lines_locked(target);
    }

    // Waits until the lines of `target` satisfy `done`; false when `limit` passed first.
    bool wait_until(std::string_view target, const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, limit, [&] { return done(lines_locked(target)); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()),
                            fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                        std::string_view(msg.payload.data(), msg.payload.size())));
        logged_.notify_all();
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_locked(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& [name, text] : lines_)
            if (name == target) out.push_back(text);
        return out;
    }

    std::vector<std::pair<std::string, std::string>> lines_;
    std::condition_variable_any logged_;
};

// Routes every logger into a fresh sink at debug level while it lives.
class LogCapture {
public:
    LogCapture() {
        core::log::Filter filter;
        filter.default_level = spdlog::level::debug;
        core::log::configure({sink_}, filter);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { core::log::configure({}, core::log::Filter{}); }

    std::vector<std::string> lines(std::string_view target) { return sink_->lines(target); }

    // Waits (at most `limit`) until `target` has logged `line` `count` times.
    bool wait_for(std::string_view target, const std::string& line, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return sink_->wait_until(
            target,
            [&](const std::vector<std::string>& lines) {
                return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
            },
            limit);
    }

    // Waits (at most `limit`) until `target` has logged a line that begins with `prefix`.
    bool wait_for_prefix(std::string_view target, const std::string& prefix,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return sink_->wait_until(
            target,
            [&](const std::vector<std::string>& lines) {
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.starts_with(prefix); });
            },
            limit);
    }

private:
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace telvano::test
