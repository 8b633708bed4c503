#pragma once
// Texts fitted to a width: a long one keeps its start and its end, its middle left out.

#include <functional>
#include <string>
#include <string_view>

namespace telvano::app::ui {

// The text itself when `width` measures it within `max_width`; otherwise as many of its
// characters as fit with "…" in their middle, half from its start and half from its end, cut
// between user-perceived characters (an accent stays with its letter); "…" alone when nothing
// more fits. Bytes that are not UTF-8 are shown as U+FFFD.
std::string shorten_middle(std::string_view text, float max_width,
                           const std::function<float(std::string_view)>& width);

}  // namespace telvano::app::ui
