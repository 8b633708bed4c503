/*
 * Turns the SPDLOG_LEVEL text into a filter, builds the output sinks and hands both to the core
 * logger. setup drives it: it takes the filter from the environment or the default, starts with
 * standard output and adds the log file if its folder and the file can be had. Both sinks get
 * their own formatter from the same function, so the console and the file share one line layout.
 */
#include "base/logging.hpp"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <mutex>

#include "base/files_io.hpp"
#include "telvano/platform/fd.hpp"
#include "telvano/platform/folders.hpp"

namespace telvano::app::logging {
namespace fs = std::filesystem;
namespace {

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Lowers ASCII letters by hand, so the result does not depend on the locale: "Warn" and "WARNING"
// both give warn.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    using L = spdlog::level::level_enum;
    if (lower == "trace") return L::trace;
    if (lower == "debug") return L::debug;
    if (lower == "info") return L::info;
    if (lower == "warn" || lower == "warning") return L::warn;
    if (lower == "error" || lower == "err") return L::err;
    if (lower == "critical") return L::critical;
    if (lower == "off") return L::off;
    return std::nullopt;
}

// Module paths: segments of letters, digits and '_' joined by "::".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    // Length of the current segment; zero at a colon or at the end means an empty segment, which
    // is refused.
    std::size_t segment = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == ':') {
            // Requires a second colon and at least one character after it. In "a::b" the first
            // colon is at 1, and 1 + 2 = 3 is below the length 4; in "a::" the sum equals the
            // length 3 and the text fails.
            if (segment == 0 || i + 2 >= t.size() || t[i + 1] != ':') return false;
            ++i;
            segment = 0;
            continue;
        }
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return false;
        ++segment;
    }
    return segment > 0;
}

// Upper-case level names, padded to one width, so that lines align.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            // The critical level lands here and prints as FATAL.
            default: name = "FATAL"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a pattern formatter together with its custom flags; this one has no state to
    // carry over.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Time stamp, level, target, message (with its fields).
std::unique_ptr<spdlog::formatter> line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // Must come before set_pattern, which compiles the pattern at once and looks up '*' among the
    // flags registered so far.
    f->add_flag<LevelFlag>('*');
    // %^ and %$ mark the range that the colour sink paints; %n is the logger's name, which serves
    // as the target.
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%*%$ %n: %v");
    return f;
}

// base_sink holds its mutex around sink_it_ and flush_, so neither may lock it again.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FdSink(int fd) : fd_(fd) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // One write per line: with O_APPEND, lines of several processes never interleave. A full
        // disk drops the line; logging never fails the program.
        (void)platform::write_all(fd_.get(), line.data(), line.size());
    }
    // No line is kept back between messages, so there is nothing to flush.
    void flush_() override {}

private:
    platform::Fd fd_;
};

}  // namespace

core::log::Filter default_filter() {
    core::log::Filter f;
    f.default_level = spdlog::level::info;
    f.targets.emplace_back(std::string(core::log::input_simulation_target), spdlog::level::off);
    return f;
}

// One bad item voids the whole text. "debug,app=trace" sets the default level to debug and adds
// one target; of several bare levels the last wins, and without one the default stays info.
std::optional<core::log::Filter> parse_filter(std::string_view text) {
    if (trim(text).empty()) return std::nullopt;
    core::log::Filter f;
    f.default_level = spdlog::level::info;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        // A trailing comma ends up here too: "info," leaves an empty text for the second round.
        if (item.empty()) return std::nullopt;
        if (const auto eq = item.find('='); eq != std::string_view::npos) {
            const std::string_view target = trim(item.substr(0, eq));
            const auto level = parse_level(trim(item.substr(eq + 1)));
            if (!valid_target(target) || !level) return std::nullopt;
            f.targets.emplace_back(std::string(target), *level);
        } else {
            const auto level = parse_level(item);
            if (!level) return std::nullopt;
            f.default_level = *level;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

core::log::Filter filter_from_env() {
    if (const char* v = std::getenv("SPDLOG_LEVEL")) {
        // A variable that is set but empty also fails to parse and falls through to the default
        // filter.
        if (auto f = parse_filter(v)) return std::move(*f);
    }
    return default_filter();
}

std::optional<fs::path> log_folder() {
    return platform::state_dir();
}

spdlog::sink_ptr file_sink(int fd) {
    auto sink = std::make_shared<FdSink>(fd);
    sink->set_formatter(line_formatter());
    return sink;
}

spdlog::sink_ptr stdout_sink() {
    const char* no_color = std::getenv("NO_COLOR");
    const auto mode = no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    sink->set_formatter(line_formatter());
    return sink;
}

LogSetup setup() {
    LogSetup out;
    core::log::Filter filter = filter_from_env();
    std::vector<spdlog::sink_ptr> sinks{stdout_sink()};
    if (auto dir = log_folder(); dir && files_io::create_dirs(*dir, 0700)) {
        out.log_path = *dir / "telvano.log";
        // O_APPEND keeps the lines of earlier runs; O_NOFOLLOW makes the open fail when the log
        // file's name is a symbolic link.
        const int fd =
            ::open(out.log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            sinks.push_back(file_sink(fd));
            out.file_open = true;
        }
    }
    // Reached with or without the file, so standard output works even when the folder could not be
    // made.
    core::log::configure(std::move(sinks), std::move(filter));
    return out;
}

}  // namespace telvano::app::logging
