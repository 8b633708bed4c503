#pragma once
// A terminal on the GNOME session, fullscreen, in known colours and without padding, so that the
// screen tells whether it is up and has the keyboard's focus: foot (a Wayland program) or xterm
// (an X program, under Xwayland), running a command of the test's.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_backends.hpp"
#include "support/child.hpp"
#include "support/gnome_session.hpp"
#include "telvano/core/screen/frame.hpp"

namespace telvano::test {

inline constexpr std::uint32_t kTerminalBackground = 0x202830;
// The block cursor: filled while the terminal has the keyboard's focus, hollow without it.
inline constexpr std::uint32_t kTerminalCursor = 0xff00ff;

struct Cell {
    std::uint32_t column = 0, row = 0;
    bool operator==(const Cell&) const = default;
};

// The terminal's cursor while it is filled: a block of the cursor's colour, one cell in size.
struct Cursor {
    Cell cell;
    std::uint32_t width = 0, height = 0;  // of a cell
};

// Cells start at 0,0.
inline std::optional<Cursor> filled_cursor(const core::screen::Frame& f) {
    std::uint32_t x0 = f.width, y0 = f.height, x1 = 0, y1 = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x)
            if (rgb_at(f, x, y) == kTerminalCursor) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1),
                y1 = std::max(y1, y + 1);
                ++n;
            }
    // A hollow one has the cursor's colour on its edges only.
    if (n == 0 || n != std::size_t(x1 - x0) * (y1 - y0) || x1 - x0 < 3 || y1 - y0 < 3) return std::nullopt;
    return Cursor{{x0 / (x1 - x0), y0 / (y1 - y0)}, x1 - x0, y1 - y0};
}

inline bool terminal_on_screen(const core::screen::Frame& f) {
    return rgb_at(f, f.width / 2, f.height / 2) == kTerminalBackground;
}

enum class TerminalKind { Foot, Xterm };

inline const char* terminal_path(TerminalKind kind) {
    return kind == TerminalKind::Foot ? "/usr/bin/foot" : "/usr/bin/xterm";
}

// The terminal, with its configuration and a home in `dir`, running `command` in the C.UTF-8
// locale.
class Terminal {
public:
    Terminal(TerminalKind kind, GnomeSession& session, const std::filesystem::path& dir,
             const std::vector<std::string>& command, std::vector<std::string> more_env = {}) {
        namespace fs = std::filesystem;
        fs::create_directories(dir / "home");
        std::vector<std::string> env = session.env();
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "LANG=C.UTF-8"});
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> argv{terminal_path(kind)};
        if (kind == TerminalKind::Foot) {
            const fs::path config = dir / "foot.ini";
            std::ofstream(config) << "[main]\nfont=DejaVu Sans Mono:size=14\npad=0x0\n"
                                  << "[cursor]\nstyle=block\nblink=no\ncolor=000000 ff00ff\n"
                                  << "[colors]\nalpha=1.0\nbackground=202830\nforeground=e0e0e0\n";
            argv.insert(argv.end(), {"--config=" + config.string(), "--fullscreen",
                                     "--working-directory=" + dir.string()});
        } else {
            argv.insert(argv.end(),
                        {"-fullscreen", "-b", "0", "-fa", "DejaVu Sans Mono", "-fs", "14", "-bg", "#202830",
                         "-fg", "#e0e0e0", "-cr", "#ff00ff", "-xrm", "XTerm*cursorBlink: false", "-e"});
        }
        argv.insert(argv.end(), command.begin(), command.end());
        child_ = std::make_unique<Child>(std::move(argv), std::move(env));
    }
    const std::string& output() const { return child_->output(); }

private:
    std::unique_ptr<Child> child_;
};

}  // namespace telvano::test
