#pragma once
// Local date and time texts in the user's regional format.

#include <cstdint>
#include <string>
#include <string_view>

namespace telvano::platform::console {

// The short date, one blank and the time without seconds of a Unix time in milliseconds, in the
// local time zone (TZ) and the LC_TIME format of the environment at the moment of the call. 0
// (a missing time) and any failure give the empty text.
std::string format_local_time(std::uint64_t unix_ms);
// The time of day alone, as format_local_time writes it ("18:48", "04:48 PM").
std::string format_local_clock(std::uint64_t unix_ms);

// A strftime time format with its seconds removed: "%H:%M:%S" -> "%H:%M",
// "%I:%M:%S %p" -> "%I:%M %p", "%H時%M分%S秒" -> "%H時%M分". Composite conversions (%T, %r, %X)
// must have been expanded by the caller.
std::string strip_seconds(std::string_view format);

}  // namespace telvano::platform::console
