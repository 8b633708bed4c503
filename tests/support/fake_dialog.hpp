#pragma once
// Stand-ins for the dialog programs: scripts on a private PATH that record their arguments
// (NUL-separated) and their standard input, then exit with a chosen status.

#include <string>
#include <vector>

#include "support/env_guard.hpp"

namespace telvano::test {

class FakeDialogs {
public:
    // Status of each program; a negative one leaves the program out of PATH.
    FakeDialogs(int zenity_status, int xmessage_status) {
        env_.set("PATH", dir_.path().string()).set("DISPLAY", ":fake").unset("WAYLAND_DISPLAY");
        add("zenity", zenity_status);
        add("xmessage", xmessage_status);
    }
    bool ran(const std::string& program) const { return std::filesystem::exists(dir_ / (program + ".args")); }
    std::vector<std::string> args(const std::string& program) const {
        std::vector<std::string> out;
        const std::string raw = read_all(dir_ / (program + ".args"));
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\0') {
                out.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        }
        return out;
    }
    std::string input(const std::string& program) const { return read_all(dir_ / (program + ".stdin")); }
    EnvGuard& env() { return env_; }

private:
    void add(const std::string& program, int status) {
        if (status < 0) return;
        const std::string base = (dir_ / program).string();
        write_script(dir_ / program, "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + base +
                                         ".args'\n/bin/cat > '" + base + ".stdin'\nexit " +
                                         std::to_string(status) + "\n");
    }
    TempDir dir_;
    EnvGuard env_;
};

}  // namespace telvano::test
