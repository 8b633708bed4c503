#pragma once
// The toolkit holds text in 16-bit units and its inputs drop the private-use area: a character
// above U+FFFF or of that area travels through it as a stand-in, handed out on first sight for
// the life of the process from a block of rare ideographs (CJK Extension A, U+3400..U+4DBF),
// which the inputs keep. A character of that block itself takes one too, so that every stand-in
// maps back to exactly one character. Text enters the toolkit through to_toolkit (typed, pasted
// or shown) and leaves it through from_toolkit (sent, copied).

#include <string>
#include <string_view>

namespace telvano::app::ui {

inline constexpr char32_t kFirstStandIn = 0x3400;
inline constexpr char32_t kLastStandIn = 0x4DBF;

// The character as the toolkit holds it; U+FFFD once every stand-in is taken.
char32_t toolkit_char(char32_t cp);
// The character a toolkit character stands for: itself when it is no stand-in.
char32_t real_char(char32_t cp);

std::string to_toolkit(std::string_view utf8);
std::string from_toolkit(std::string_view utf8);

}  // namespace telvano::app::ui
