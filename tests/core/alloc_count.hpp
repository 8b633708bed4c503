#pragma once
// Counts the heap allocations made by the calling thread while an AllocCount is alive, to check
// how much a decoder reserves and how often a value is copied.

#include <cstddef>

namespace telvano::test {

struct AllocStats {
    std::size_t count = 0;    // calls of operator new
    std::size_t bytes = 0;    // bytes asked for in all
    std::size_t largest = 0;  // largest single request
};

class AllocCount {
public:
    AllocCount();
    ~AllocCount();
    AllocCount(const AllocCount&) = delete;
    AllocCount& operator=(const AllocCount&) = delete;

    AllocStats stats() const;
};

}  // namespace telvano::test
