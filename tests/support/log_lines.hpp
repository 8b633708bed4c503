#pragma once
// Collects log lines by target, as "level text", for tests of code that logs from its own threads.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvano::test {

class LogLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines(std::string_view target) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, text] : lines_)
            if (name == target) out.push_back(text);
        return out;
    }

    // Waits until a line of `target` equal to `text` has been logged.
    bool wait_for(std::string_view target, std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, timeout, [&] {
            for (const auto& [name, line] : lines_)
                if (name == target && line == text) return true;
            return false;
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(spdlog::level::to_string_view(msg.level).data(),
                                        spdlog::level::to_string_view(msg.level).size()) +
                                " " + std::string(msg.payload.data(), msg.payload.size()));
        logged_.notify_all();
    }
    void flush_() override {}

private:
    // base_sink holds its own mutex_ around sink_it_; the condition waits on the same one.
    std::condition_variable_any logged_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace telvano::test
