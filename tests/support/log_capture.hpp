#pragma once
// A log sink that keeps every line, "<level> <message>", by target.

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
                            std::string(spdlog::level::to_string_view(msg.level).data(),
                                        spdlog::level::to_string_view(msg.level).size()) +
                                " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace telvano::test
