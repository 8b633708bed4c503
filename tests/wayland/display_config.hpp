#pragma once
// Changes the test session's monitor through mutter's DisplayConfig interface, as the display
// settings do: turned a quarter, the monitor is as tall as it was wide.

#include <systemd/sd-bus.h>

#include <cstring>
#include <expected>
#include <string>

namespace telvano::test {

// Applies `transform` (0 normal, 1 turned 90 degrees) to the session's one virtual monitor
// ("Meta-0", width x height at 60 Hz), for this run only.
inline std::expected<void, std::string> turn_monitor(const std::string& bus_address, unsigned width,
                                                     unsigned height, std::uint32_t transform) {
    sd_bus* bus = nullptr;
    auto close = [&] { sd_bus_flush_close_unref(bus); };
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        close();
        return std::unexpected(std::string("bus: ") + std::strerror(-r));
    }
    constexpr const char* kName = "org.gnome.Mutter.DisplayConfig";
    constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::uint32_t serial = 0;
    r = sd_bus_call_method(bus, kName, kPath, kName, "GetCurrentState", &error, &reply, "");
    if (r >= 0) r = sd_bus_message_read(reply, "u", &serial);
    sd_bus_message_unref(reply);
    reply = nullptr;
    const std::string mode = std::to_string(width) + "x" + std::to_string(height) + "@60.000";
    if (r >= 0)
        r = sd_bus_call_method(bus, kName, kPath, kName, "ApplyMonitorsConfig", &error, &reply,
                               "uua(iiduba(ssa{sv}))a{sv}", serial, 1u, 1, 0, 0, 1.0, transform, 1, 1,
                               "Meta-0", mode.c_str(), 0, 0);
    sd_bus_message_unref(reply);
    std::string text =
        r < 0 ? std::string("DisplayConfig: ") + (error.message ? error.message : std::strerror(-r)) : "";
    sd_bus_error_free(&error);
    close();
    if (r < 0) return std::unexpected(text);
    return {};
}

}  // namespace telvano::test
