#pragma once
// The pixels of real windows under Xvfb: parts of the screen read by XGetImage, the window's own
// colours as its style gives them, and the solid areas of a colour (buttons, fields) found in
// them.

#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "ui/renderer.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace telvano::test {

using Rgb = std::array<int, 3>;

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// The window's own colours as its style gives them: a plain button is drawn translucent over
// the window's background. A solid area of a button or field leaves out the frame's border.
struct Palette {
    Rgb background, button, frame, accent{41, 121, 205}, red{210, 70, 70}, peer{34, 170, 90};
    int frame_border = 0;

    static Palette from_style() {
        ImGuiContext* context = ImGui::CreateContext();
        app::render::apply_style();
        const ImGuiStyle style = ImGui::GetStyle();
        ImGui::DestroyContext(context);
        const auto rgb = [](const ImVec4& c) {
            return Rgb{static_cast<int>(c.x * 255 + 0.5f), static_cast<int>(c.y * 255 + 0.5f),
                       static_cast<int>(c.z * 255 + 0.5f)};
        };
        Palette p;
        p.background = rgb(style.Colors[ImGuiCol_WindowBg]);
        const ImVec4 b = style.Colors[ImGuiCol_Button];
        const Rgb over = rgb(b);
        for (int i = 0; i < 3; ++i)
            p.button[i] = static_cast<int>(static_cast<float>(over[i]) * b.w +
                                           static_cast<float>(p.background[i]) * (1 - b.w) + 0.5f);
        p.frame = rgb(style.Colors[ImGuiCol_FrameBg]);
        p.frame_border = static_cast<int>(style.FrameBorderSize + 0.5f);
        return p;
    }
};

// A part of the screen as XGetImage reads it, in coordinates of the window it was taken from.
struct Shot {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

inline Shot grab(Display* dpy, int x, int y, int w, int h) {
    Shot s;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return s;
    s.width = w;
    s.height = h;
    s.pixels.resize(static_cast<std::size_t>(w) * h);
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
    };
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            const unsigned long p = XGetPixel(image, xx, yy);
            s.pixels[static_cast<std::size_t>(yy) * w + xx] = {
                channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)};
        }
    XDestroyImage(image);
    return s;
}

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 one past the end
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
    int w() const { return x1 - x0; }
    int h() const { return y1 - y0; }
};

// The solid areas of one colour at least the size of a button, top to bottom, left to right.
inline std::vector<Box> areas(const Shot& s, const Rgb& colour, int min_w = 30, int min_h = 18,
                              int tolerance = 3) {
    std::vector<char> seen(s.pixels.size(), 0);
    std::vector<Box> out;
    std::vector<std::pair<int, int>> todo;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * s.width + x;
            if (seen[i] || !near(s.pixels[i], colour, tolerance)) continue;
            Box b{x, y, x + 1, y + 1};
            int count = 0;
            seen[i] = 1;
            todo.assign(1, {x, y});
            while (!todo.empty()) {
                const auto [px, py] = todo.back();
                todo.pop_back();
                ++count;
                b = {std::min(b.x0, px), std::min(b.y0, py), std::max(b.x1, px + 1), std::max(b.y1, py + 1)};
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx, ny = py + dy;
                    if (nx < 0 || ny < 0 || nx >= s.width || ny >= s.height) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * s.width + nx;
                    if (seen[j] || !near(s.pixels[j], colour, tolerance)) continue;
                    seen[j] = 1;
                    todo.emplace_back(nx, ny);
                }
            }
            // Outlines and text are not buttons: a button's fill covers most of its box.
            if (b.w() >= min_w && b.h() >= min_h && count * 2 >= b.w() * b.h()) out.push_back(b);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Box& a, const Box& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; });
    return out;
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return done();
}

}  // namespace telvano::test
