#pragma once
// What the XTest and the Wayland injectors share: each event handed to the back-end's handler
// of its kind, and Ctrl+Alt+Del typed as plain keys.

#include <string>
#include <variant>

#include "telvano/core/input/input.hpp"
#include "telvano/core/log.hpp"

namespace telvano::platform {

class EventInjector : public core::InputInjector {
public:
    core::Status inject(const core::InputEvent& event) final {
        if (auto st = before_event(); !st) return st;
        return std::visit([this](const auto& e) { return handle(e); }, event);
    }

protected:
    // What must hold before any event goes; its error is the event's.
    virtual core::Status before_event() { return {}; }
    virtual core::Status move(const core::input::MouseMove& m) = 0;
    virtual core::Status button(const core::input::MouseButton& b) = 0;
    virtual core::Status wheel(const core::input::MouseWheel& w) = 0;
    virtual core::Status key(const core::Key& k, const core::Modifiers& mods) = 0;
    virtual core::Status text(const std::string& text) = 0;

private:
    core::Status handle(const core::input::MouseMove& e) { return move(e); }
    core::Status handle(const core::input::MouseButton& e) { return button(e); }
    core::Status handle(const core::input::MouseWheel& e) { return wheel(e); }
    core::Status handle(const core::input::Key& e) { return key(e.key, e.modifiers); }
    core::Status handle(const core::input::Text& e) { return text(e.text); }
    core::Status handle(const core::input::SecureAttention&) {
        // Like the secure attention sequence it stands for, the outcome is not reported.
        const core::Modifiers ctrl_alt{.ctrl = true, .alt = true};
        if (auto st = key(core::Key::named(core::Key::Code::Delete), ctrl_alt); !st)
            core::log::get("telvano_platform")->debug("Ctrl+Alt+Del não enviado: {}", st.error().message());
        return {};
    }
};

}  // namespace telvano::platform
