/*
 * Feeds a slot with generated pictures in place of a real screen: a colour gradient with a
 * 24-pixel square moving over it. Starting it detaches a thread that draws, publishes and sleeps
 * in a loop, while the caller keeps a handle built on the stop flag both share. Each picture
 * depends only on its size and number, so a run can be repeated exactly.
 */
#include "telvano/core/screen/synthetic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace telvano::core::screen {

Result<CaptureHandle> SyntheticScreen::start(SlotRef slot) && {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // The detached thread gets its own screen, built from the fields, so it never touches this
        // object after the call returns.
        std::thread(synthetic::capture_thread, SyntheticScreen(max_frames, interval, width, height),
                    std::move(slot), stop)
            .detach();
    } catch (const std::system_error& e) {
        return fail(CoreError::capture(fmt::format("tela sintética: {}", e.code().message())));
    }
    return stop_flag_closure(std::move(stop));
}

namespace synthetic {

Frame frame(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
    Frame f{Bytes(std::size_t{width} * height * 4), width, height};
    if (f.data.empty()) return f;

    const std::uint32_t span_x = width > 24 ? width - 24 : 0;
    const std::uint32_t span_y = height > 24 ? height - 24 : 0;
    // The square wraps within the span: at width 100 the span is 76, so picture 5 puts it at 85 %
    // 76 = 9. Under 25 pixels the modulus is 1 and it stays at 0.
    const std::uint32_t x0 = (17u * n) % std::max(span_x, 1u);
    const std::uint32_t y0 = (11u * n) % std::max(span_y, 1u);
    const auto red = static_cast<std::uint8_t>((40u * n) % 256u);

    // Blue depends on x only, green on y only: one row of blue values serves every row.
    std::vector<std::uint8_t> blue(width);
    for (std::uint32_t x = 0; x < width; ++x) blue[x] = static_cast<std::uint8_t>(255u * x / width);

    const std::size_t stride = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = f.data.data() + y * stride;
        const auto green = static_cast<std::uint8_t>(255u * y / height);
        for (std::uint32_t x = 0; x < width; ++x) {
            row[4 * x + 0] = blue[x];
            row[4 * x + 1] = green;
            row[4 * x + 2] = red;
            row[4 * x + 3] = 255;
        }
        // The first test keeps the unsigned subtraction from wrapping on rows above the square.
        if (y >= y0 && y - y0 < 24) {
            const std::uint32_t end = std::min(width, x0 + 24);
            for (std::uint32_t x = x0; x < end; ++x) {
                row[4 * x + 0] = 40;
                row[4 * x + 1] = 40;
                row[4 * x + 2] = 220;
                row[4 * x + 3] = 255;
            }
        }
    }
    return f;
}

void capture_thread(SyntheticScreen screen, SlotRef slot, StopFlag stop) {
    for (std::uint32_t n = 0;; ++n) {
        // Checked once per picture, so a stop during the sleep takes effect only after it ends.
        if (stop->load(std::memory_order_acquire) || slot->is_closed()) return;
        if (screen.max_frames && n >= *screen.max_frames) return;
        publish_frame(*slot, frame(screen.width, screen.height, n));
        std::this_thread::sleep_for(screen.interval);
    }
}

}  // namespace synthetic
}  // namespace telvano::core::screen
