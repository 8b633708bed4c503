#pragma once
// DecodeFault by name in test failure messages.

#include <ostream>

#include "telvano/core/wire/codec.hpp"

namespace telvano::core::wire {

inline void PrintTo(DecodeFault f, std::ostream* os) {
    static constexpr const char* kNames[] = {"None",    "EndOfInput", "BadVarint", "BadBool",
                                             "BadChar", "BadUtf8",    "BadOption", "BadValue"};
    *os << kNames[static_cast<int>(f)];
}

}  // namespace telvano::core::wire
