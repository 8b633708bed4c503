#pragma once
// The host window in ImGui frames without a display: a fake clock, vault and capture
// exclusion, the real status watch and command queue; texts read back with LogToBuffer and
// clicks through io.

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/chat_fakes.hpp"
#include "telvano/core/crypto/secrets.hpp"
#include "ui/host_app.hpp"

namespace telvano::test {

namespace host_ui = app::host_ui;

class FakeVault final : public core::SecretStore {
public:
    mutable std::mutex mutex;
    mutable std::map<std::string, core::Bytes, std::less<>> entries;
    bool fail_set = false, fail_remove = false, throw_on_set = false;

    core::Result<std::optional<core::SecretBytes>> get(std::string_view key) const override {
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        if (it == entries.end()) return std::optional<core::SecretBytes>{};
        return std::optional<core::SecretBytes>(core::to_secret_bytes(it->second));
    }
    core::Status set(std::string_view key, core::ByteView value) const override {
        if (throw_on_set) throw std::runtime_error("cofre quebrado");
        if (fail_set) return core::fail(core::CoreError::secrets("cofre trancado"));
        std::lock_guard lock(mutex);
        entries[std::string(key)] = core::Bytes(value.begin(), value.end());
        return {};
    }
    core::Status remove(std::string_view key) const override {
        if (fail_remove) return core::fail(core::CoreError::secrets("cofre trancado"));
        std::lock_guard lock(mutex);
        entries.erase(std::string(key));
        return {};
    }
    core::Result<core::SetIfAbsent> set_if_absent(std::string_view key, core::ByteView value) const override {
        std::lock_guard lock(mutex);
        auto [it, added] = entries.emplace(std::string(key), core::Bytes(value.begin(), value.end()));
        return core::SetIfAbsent{core::to_secret_bytes(it->second), added};
    }
};

class HostWindowFrames {
public:
    explicit HostWindowFrames(bool unattended_on = false, std::size_t queue_capacity = 16,
                              bool is_admin = false,
                              std::shared_ptr<app::call::CallState> call_state = nullptr, float scale = 1)
        : vault(std::make_shared<FakeVault>()) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        // Tall enough that every section is on screen without scrolling.
        io.DisplaySize = ImVec2(460, 1000);
        io.DeltaTime = 1.0f / 60.0f;
        // The toolkit ends a log at the end of a top-level window and hands it to the clipboard:
        // the last text a frame puts there is its log, any earlier one a copy of the window's own.
        io.SetClipboardTextFn = [](void* user, const char* text) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        };
        io.GetClipboardTextFn = [](void*) { return ""; };
        io.ClipboardUserData = &clipboard_calls_;
        // The keys the panel reads, at indices of their own.
        for (const ImGuiKey key : {ImGuiKey_Tab, ImGuiKey_Enter, ImGuiKey_Space, ImGuiKey_KeyPadEnter})
            io.KeyMap[key] = 10 + key;
        // On a desktop of `scale` pixels per point the fonts are that much larger, drawn smaller.
        host_ui::Fonts fonts = host_ui::load_fonts(*io.Fonts, scale);
        io.FontGlobalScale = 1.0f / scale;
        host_ui::build_font_atlas(*io.Fonts, fonts, std::nullopt);
        app::render::apply_style();

        auto [tx, rx] = core::make_watch<app::host::HostStatus>(app::host::status::Connecting{});
        status.emplace(std::move(tx));
        auto [ctx, crx] = core::make_queue<app::host::HostCommand>(queue_capacity);
        commands.emplace(std::move(crx));
        transfers = app::ui_links::new_transfer_list();
        call = call_state ? std::move(call_state) : app::call::new_state_without_devices(true);
        host_ui::CreatorState state{std::move(rx),
                                    std::move(ctx),
                                    vault,
                                    app::config::DeviceConfig{},
                                    transfers,
                                    call,
                                    core::DeviceId{437927936},
                                    unattended_on,
                                    {}};

        host_ui::Hooks hooks;
        hooks.now = [this] { return now; };
        hooks.hide_from_capture = [this] {
            ++hide_passes;
            return hidden;
        };
        hooks.save_config = [this](const app::config::DeviceConfig& c) -> app::Status {
            saved.push_back(c);
            if (fail_save)
                return app::fail(app::Error::message("gravando device.toml").context("disco cheio"));
            return {};
        };
        hooks.process_args = [this] { return process_args; };
        hooks.relaunch = [this](std::span<const std::string> args) -> core::Result<platform::Relaunch> {
            relaunched.emplace(args.begin(), args.end());
            if (relaunch_error) return core::fail(*relaunch_error);
            return platform::Relaunch(relaunch_pid);
        };
        hooks.start_thread = [this](std::function<void()> body) -> std::optional<std::string> {
            if (thread_error) return thread_error;
            if (defer_threads) {
                deferred.push_back(std::move(body));
            } else {
                body();
            }
            return std::nullopt;
        };
        hooks.close_window = [this] { ++closes; };
        hooks.probe = &probe;
        viewport = std::make_shared<FakeViewport>(io.Fonts, fonts);
        textures = std::make_shared<FakeTextures>();
        hooks.viewport = viewport;
        hooks.textures = textures;
        repainter = std::make_shared<app::ui::Repainter>();
        app.emplace(std::move(state), repainter, std::move(hooks), fonts, is_admin);
    }
    ~HostWindowFrames() {
        app.reset();
        viewport.reset();
        ImGui::DestroyContext(context_);
    }
    HostWindowFrames(const HostWindowFrames&) = delete;
    HostWindowFrames& operator=(const HostWindowFrames&) = delete;

    // One frame; returns every text it drew.
    std::string frame() {
        ImGui::SetCurrentContext(context_);
        ImGui::NewFrame();
        clipboard_calls_.clear();
        ImGui::LogToClipboard();
        host_ui::update(*app);
        ImGui::LogFinish();
        ImGui::Render();
        last_text = clipboard_calls_.empty() ? std::string() : clipboard_calls_.back();
        if (clipboard_calls_.size() > 1) clipboard = clipboard_calls_[clipboard_calls_.size() - 2];
        return last_text;
    }

    bool has(const std::string& text) const { return last_text.find(text) != std::string::npos; }
    bool shown(const std::string& label) const { return probe.rects.contains(label); }

    // Moves onto the widget drawn last under `label`, presses and releases the primary button.
    void click(const std::string& label) {
        frame_with_probe_reset();
        click_drawn(label, ImGui::GetIO());
    }

    // Presses and releases the primary button over the widget the last frame drew under `label`,
    // through `io`.
    void click_drawn(const std::string& label, ImGuiIO& io) {
        const auto it = probe.rects.find(label);
        ASSERT_NE(it, probe.rects.end()) << label << " is not drawn";
        io.MousePos = ImVec2((it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-1, -1);
        frame();
    }

    // A click whose release comes in the last frame before the runner sleeps, as a press and
    // release that arrive together do: only what that frame asks for wakes the window again.
    // `into`: the input of the window the widget is in, the host window's when none.
    void click_then_sleep(const std::string& label, ImGuiIO* into = nullptr) {
        frame_with_probe_reset();
        const auto it = probe.rects.find(label);
        ASSERT_NE(it, probe.rects.end()) << label << " is not drawn";
        ImGuiIO& io = into ? *into : ImGui::GetIO();
        io.MousePos = ImVec2((it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        (void)repainter->due(app::ui::Clock::time_point::max());  // earlier requests are spent
        frame();
        io.MousePos = ImVec2(-1, -1);
    }

    // Presses and releases a key of the panel's (ImGuiKey_Tab...), with Shift when asked.
    void press(ImGuiKey key, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyShift = shift;
        io.KeysDown[io.KeyMap[key]] = true;
        frame();
        io.KeysDown[io.KeyMap[key]] = false;
        io.KeyShift = false;
        frame();
    }

    // Clicks into a text field and types `text`.
    void type(const std::string& label, const std::string& text) {
        click(label);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame();
        // Leave the field, as a click elsewhere does.
        ImGui::ClearActiveID();
        frame();
    }

    void run_deferred() {
        auto bodies = std::move(deferred);
        deferred.clear();
        for (auto& b : bodies) b();
    }

    std::vector<app::host::HostCommand> drain_commands() {
        std::vector<app::host::HostCommand> out;
        while (auto c = commands->try_recv()) out.push_back(std::move(*c));
        return out;
    }

    std::shared_ptr<FakeVault> vault;
    std::shared_ptr<FakeViewport> viewport;
    std::shared_ptr<FakeTextures> textures;
    std::optional<core::WatchSender<app::host::HostStatus>> status;
    std::optional<core::Receiver<app::host::HostCommand>> commands;
    app::ui_links::SharedTransfers transfers;
    std::shared_ptr<app::call::CallState> call;
    std::shared_ptr<app::ui::Repainter> repainter;
    std::optional<host_ui::HostApp> app;
    host_ui::WidgetProbe probe;
    std::string clipboard;
    std::string last_text;

    app::ui::Clock::time_point now = app::ui::Clock::now();
    std::vector<platform::window::HiddenWindow> hidden;
    int hide_passes = 0;
    std::vector<app::config::DeviceConfig> saved;
    bool fail_save = false;
    std::vector<std::string> process_args;
    std::optional<std::vector<std::string>> relaunched;
    std::optional<core::CoreError> relaunch_error;
    int relaunch_pid = -1;
    std::optional<std::string> thread_error;
    bool defer_threads = false;
    std::vector<std::function<void()>> deferred;
    int closes = 0;

private:
    void frame_with_probe_reset() {
        probe.rects.clear();
        frame();
    }

    ImGuiContext* context_ = nullptr;
    std::vector<std::string> clipboard_calls_;
};

}  // namespace telvano::test
