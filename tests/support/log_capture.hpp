#pragma once
// Collects log lines as "<level> <message>" per target, for one test.

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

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
        std::vector<std::string> out;
        for (const auto& [name, text] : lines_)
            if (name == target) out.push_back(text);
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()),
                            fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                        std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> lines_;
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

private:
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace telvano::test
