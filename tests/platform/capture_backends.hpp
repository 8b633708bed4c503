/*
 * Lets one test body run on each capture back-end and look at what it captured. A CaptureKind
 * selects the back-end and names the test, next_within waits for a picture from the slot, and
 * rgb_at reads single pixels out of it.
 */
#pragma once
// The three capture back-ends as test parameters, and reading their pictures.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"

namespace telvano::test {

enum class CaptureKind { Gdi, Dxgi, Wgc };

inline std::string capture_kind_name(const testing::TestParamInfo<CaptureKind>& info) {
    switch (info.param) {
        case CaptureKind::Gdi: return "Gdi";
        case CaptureKind::Dxgi: return "Dxgi";
        case CaptureKind::Wgc: return "Wgc";
    }
    return "?";
}

inline platform::capture::BackendBox capture_backend(CaptureKind kind, platform::capture::CaptureSettings s) {
    switch (kind) {
        case CaptureKind::Gdi: return platform::capture::gdi_backend(std::move(s));
        case CaptureKind::Dxgi: return platform::capture::dxgi_backend(std::move(s));
        case CaptureKind::Wgc: return platform::capture::wgc_backend(std::move(s));
    }
    return nullptr;
}

// The next picture of the slot, or nothing when none comes within `timeout` or the slot closes.
inline std::optional<core::screen::Frame> next_within(
    const core::screen::SlotRef& slot, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The context is private to this call, so the caller's thread does the waiting. An exception
    // from the coroutine is dropped and leaves the result empty, just as a timeout does.
    asio::io_context io;
    std::optional<core::screen::Frame> out;
    asio::co_spawn(io, core::screen::next_frame(slot),
                   [&](std::exception_ptr, std::optional<core::screen::Frame> f) { out = std::move(f); });
    io.run_for(timeout);
    return out;
}

// 0xRRGGBB at (x, y).
inline std::uint32_t rgb_at(const core::screen::Frame& f, std::uint32_t x, std::uint32_t y) {
    // Rows are packed, four bytes a pixel in the order blue, green, red: with a width of 8, (2, 1)
    // starts at byte (8 + 2) * 4 = 40. The caller keeps x and y inside the picture.
    const std::uint8_t* p = f.data.data() + (std::size_t(y) * f.width + x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

}  // namespace telvano::test
