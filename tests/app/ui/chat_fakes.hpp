/*
 * Lets tests drive chat viewport code one frame per call and then inspect what it drew, copied and
 * uploaded. A test sets the public fields first, show() runs the caller's draw function inside a
 * separate ImGui context, and the results stay in public fields until the next frame. Drawn text
 * is captured by routing ImGui's log through the clipboard callback, so real copies and the log
 * share one list that show() splits afterwards. The texture half keeps pixel copies and a list of
 * ids not yet freed.
 */
#pragma once
// Stand-ins for the window runner's side of the chat viewport in ImGui frames without a display:
// a second native window as a toolkit context of its own, and a texture manager that counts.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/chat_types.hpp"
#include "ui/host_app.hpp"
#include "ui/renderer.hpp"

namespace telvano::test {

class FakeViewport final : public app::call_ui::ViewportHost {
public:
    FakeViewport(ImFontAtlas* atlas, const app::host_ui::Fonts& fonts) : fonts_(fonts) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        context = ImGui::CreateContext(atlas);
        // The style and io calls below act on the current context, so the new one is made current
        // for the setup and the caller's is put back at the end.
        ImGui::SetCurrentContext(context);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(380, 600);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Enter] = 257;        // GLFW_KEY_ENTER
        io.KeyMap[ImGuiKey_KeyPadEnter] = 335;  // GLFW_KEY_KP_ENTER
        io.KeyMap[ImGuiKey_Backspace] = 259;    // GLFW_KEY_BACKSPACE
        io.KeyMap[ImGuiKey_Escape] = 256;       // GLFW_KEY_ESCAPE
        io.KeyMap[ImGuiKey_C] = 67;             // GLFW_KEY_C
        io.KeyMap[ImGuiKey_Tab] = 258;          // GLFW_KEY_TAB
        io.KeyMap[ImGuiKey_Space] = 32;         // GLFW_KEY_SPACE
        io.SetClipboardTextFn = [](void* user, const char* text) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        };
        io.GetClipboardTextFn = [](void*) { return ""; };
        // ImGui keeps this raw address and hands it to the set callback as user, so the object
        // must stay where it was built; the deleted copy operations, which also rule out moves,
        // ensure that.
        io.ClipboardUserData = &clipboard_calls_;
        app::render::apply_style();
        ImGui::SetCurrentContext(previous);
    }
    ~FakeViewport() override { ImGui::DestroyContext(context); }
    FakeViewport(const FakeViewport&) = delete;
    FakeViewport& operator=(const FakeViewport&) = delete;

    std::optional<std::pair<float, float>> monitor_size() override { return monitor; }

    bool show(const app::call_ui::ViewportDescription& d,
              const std::function<void(const app::call_ui::ViewportFrame&)>& draw) override {
        // A refusal leaves no trace: draw is not called, shown does not grow, and text and
        // close_next keep their values.
        if (!can_make) return false;
        shown.push_back(d);
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(context);
        ImGui::NewFrame();
        // Emptied for each frame, so text holds only the latest frame while copied keeps growing
        // across frames.
        clipboard_calls_.clear();
        ImGui::LogToClipboard();
        app::call_ui::ViewportFrame frame;
        // A close request is one-shot: it reaches a single frame and is reset here, whereas
        // focused persists until the test changes it.
        frame.close_requested = std::exchange(close_next, false);
        frame.focused = focused;
        frame.fonts = &fonts_;
        draw(frame);
        // Finishing the log is what sends the collected text to the clipboard callback, so it must
        // follow draw and precede the split below.
        ImGui::LogFinish();
        ImGui::Render();
        // The frame's log comes last; what came before it was copied.
        text = clipboard_calls_.empty() ? std::string() : clipboard_calls_.back();
        if (!clipboard_calls_.empty())
            copied.insert(copied.end(), clipboard_calls_.begin(), clipboard_calls_.end() - 1);
        ImGui::SetCurrentContext(previous);
        return true;
    }

    void request_attention() override { ++attention; }
    void raise() override { ++raised; }

    // Reads the io straight from this context, so a test can feed input between frames without
    // switching contexts.
    ImGuiIO& io() { return context->IO; }
    bool has(const std::string& part) const { return text.find(part) != std::string::npos; }

    ImGuiContext* context = nullptr;
    std::optional<std::pair<float, float>> monitor;
    bool can_make = true;
    bool focused = false;
    bool close_next = false;
    int attention = 0;
    int raised = 0;
    std::vector<app::call_ui::ViewportDescription> shown;
    std::string text;
    std::vector<std::string> copied;  // what the toolkit put on the clipboard, in its characters

private:
    app::host_ui::Fonts fonts_;
    std::vector<std::string> clipboard_calls_;
};

class FakeTextures final : public app::call_ui::TextureSink {
public:
    struct Call {
        std::string what;  // "create", "update", "free"
        std::uintptr_t id;
        std::uint32_t width, height;
        std::vector<std::uint8_t> rgba;
    };

    std::optional<app::call_ui::Texture> create(std::string_view name, std::uint32_t width,
                                                std::uint32_t height,
                                                std::span<const std::uint8_t> rgba) override {
        // Ids start at 1, so a handle is never a null pointer, and they are not reused: after
        // creating 1 and 2 and freeing 1, live is {2} and the next id is 3.
        const std::uintptr_t id = ++next_;
        // The pixels are copied because the span only borrows the caller's memory, which may be
        // gone when the test looks.
        calls.push_back({"create", id, width, height, {rgba.begin(), rgba.end()}});
        live.push_back(id);
        return app::call_ui::Texture{reinterpret_cast<void*>(id), width, height, std::string(name)};
    }
    void update(app::call_ui::Texture& t, std::span<const std::uint8_t> rgba) override {
        calls.push_back({"update", id(t), t.width, t.height, {rgba.begin(), rgba.end()}});
    }
    void free(app::call_ui::Texture& t) override {
        calls.push_back({"free", id(t), t.width, t.height, {}});
        // Freeing an id that is not live still records the call but removes nothing, so a double
        // free shows up in calls.
        std::erase(live, id(t));
    }
    static std::uintptr_t id(const app::call_ui::Texture& t) {
        return reinterpret_cast<std::uintptr_t>(t.id);
    }

    std::vector<Call> calls;
    std::vector<std::uintptr_t> live;

private:
    std::uintptr_t next_ = 0;
};

}  // namespace telvano::test
