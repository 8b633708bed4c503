#pragma once
// What the chat and call window needs from the renderer and the window runner: picture
// textures, and a second native window drawn with a toolkit context of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ui/renderer.hpp"

namespace telvano::app::host_ui {
struct Fonts;
}

namespace telvano::app::call_ui {

// A picture texture as the toolkit draws it (`id` is its ImTextureID) and its size in pixels.
struct Texture {
    void* id = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;
};

// The renderer's texture manager: RGBA8, linear filtering both ways, clamped at the edges, no
// mipmaps.
class TextureSink {
public:
    virtual ~TextureSink() = default;
    // None when the renderer cannot hold pictures.
    virtual std::optional<Texture> create(std::string_view name, std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) = 0;
    // The whole contents of a texture of the same size, in place.
    virtual void update(Texture& texture, std::span<const std::uint8_t> rgba) = 0;
    virtual void free(Texture& texture) = 0;
};

// What the host hands the window runner for the chat viewport in one frame.
struct ViewportDescription {
    std::string title;
    float width = 380, height = 600;
    float min_width = 300, min_height = 360;
    float x = 0, y = 0;  // outer position, applied when the native window is made
    std::shared_ptr<const render::Icon> icon;
    bool always_on_top = true;
    bool visible = false;
};

// What the viewport's frame reports to its contents.
struct ViewportFrame {
    bool close_requested = false;  // the native window was asked to close
    bool focused = false;
    const host_ui::Fonts* fonts = nullptr;  // the viewport context's own fonts
};

// A second native window with its own toolkit context. It exists while the host shows it in
// every frame; the first host frame that leaves it out destroys it.
class ViewportHost {
public:
    virtual ~ViewportHost() = default;
    // The size of the monitor under the host window, when known.
    virtual std::optional<std::pair<float, float>> monitor_size() = 0;
    // Runs `draw` inside the viewport's own frame (its context current), making the window
    // first when needed. False when no native window can be made: the caller draws embedded.
    virtual bool show(const ViewportDescription& description,
                      const std::function<void(const ViewportFrame&)>& draw) = 0;
    // Asks for the user's attention until the viewport has the focus; the focus is not taken.
    virtual void request_attention() = 0;
    // Brings the viewport's window back from being minimised or behind others, with the focus.
    virtual void raise() = 0;
};

}  // namespace telvano::app::call_ui
