#pragma once
// A private PulseAudio server for one test: its own runtime and home folders, a null sink
// "alto" (48 kHz stereo in the given format) and a 440 Hz sine source "seno", both defaults
// unless told otherwise. Clients reach it through PULSE_SERVER.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/env_guard.hpp"

namespace telvano::test {

struct PulseOptions {
    std::string sink_format = "float32le";
    std::uint32_t sink_rate = 48'000;
    std::uint32_t sink_channels = 2;
    std::uint32_t sine_frequency = 440;
    // The default source: the sine source, or the sink's monitor.
    bool monitor_as_source = false;
};

class PulseServer {
public:
    explicit PulseServer(const PulseOptions& o = {}) {
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::create_directories(dir_ / "home");
        socket_ = (dir_ / "native").string();
        std::string conf;
        conf += "load-module module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1\n";
        conf += "load-module module-null-sink sink_name=alto format=" + o.sink_format +
                " rate=" + std::to_string(o.sink_rate) + " channels=" + std::to_string(o.sink_channels) +
                "\n";
        conf += "load-module module-sine-source source_name=seno rate=48000 frequency=" +
                std::to_string(o.sine_frequency) + "\n";
        conf += "set-default-sink alto\n";
        conf += std::string("set-default-source ") + (o.monitor_as_source ? "alto.monitor" : "seno") + "\n";
        write_all(dir_ / "pa.conf", conf);
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", (dir_ / "pa.conf").string(),
                                     "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr", "-v"},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "LANG=C.UTF-8"});
        if (!child_->wait_for("Daemon startup complete"))
            throw std::runtime_error("pulseaudio: " + child_->output());
        env_.set("PULSE_SERVER", "unix:" + socket_);
    }

    // The address clients use.
    std::string address() const { return "unix:" + socket_; }
    // Ends the server at once, as a crash would.
    void kill() {
        child_->signal(SIGKILL);
        child_->wait_exit();
    }

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<Child> child_;
    EnvGuard env_;
};

}  // namespace telvano::test
