#pragma once
// ImGui 1.86 samples the key state once per frame: a key pressed and released between two
// frames would never be seen. Its release is held back until a frame has seen the press.

#include <set>
#include <utility>
#include <vector>

namespace telvano::app::ui {

class KeyHold {
public:
    struct Release {
        int key, scancode, mods;
    };

    // False when the event is a release held for after the next frame.
    bool pass(int key, int scancode, int action, int mods) {
        constexpr int kRelease = 0, kPress = 1;  // GLFW_RELEASE, GLFW_PRESS
        if (action == kPress) {
            pressed_.insert(key);
        } else if (action == kRelease && pressed_.contains(key)) {
            held_.push_back({key, scancode, mods});
            return false;
        }
        return true;
    }

    // After a frame: the releases to hand on now (another frame must follow so they are seen).
    std::vector<Release> after_frame() {
        pressed_.clear();
        return std::exchange(held_, {});
    }

private:
    std::set<int> pressed_;
    std::vector<Release> held_;
};

}  // namespace telvano::app::ui
