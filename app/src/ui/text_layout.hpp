#pragma once
// Chat text as it is drawn: Arabic letters joined, each paragraph cut into lines at a width, and
// each line in the order it is read on screen (right-to-left runs reversed), in the toolkit's
// characters (ui/stand_ins.hpp).

#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace telvano::app::ui {

struct DrawnLine {
    std::string text;  // in visual order, toolkit characters
    bool rtl = false;  // its paragraph reads right to left: the line goes to the right edge
};

// `width`: the widest a line may be in `font` at `size` points; none when not above zero.
std::vector<DrawnLine> layout_text(std::string_view utf8, const ImFont* font, float size, float width);

}  // namespace telvano::app::ui
