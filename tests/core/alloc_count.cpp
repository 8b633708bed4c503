/*
 * Replaces the global allocation operators with malloc and free, and tallies requests on a thread
 * while an AllocCount is alive there. The tally is one record per thread, so a second AllocCount
 * on the same thread would restart it.
 */
#include "core/alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace telvano::test {
namespace {

struct Counter {
    bool active = false;
    AllocStats stats;
};
// constinit rules out dynamic initialisation, so operator new can use the counter even before
// main.
constinit thread_local Counter counter;

void* allocate(std::size_t n) {
    if (counter.active) {
        ++counter.stats.count;
        counter.stats.bytes += n;
        if (n > counter.stats.largest) counter.stats.largest = n;
    }
    // malloc(0) may return null, which operator new would turn into bad_alloc; such a request
    // still adds 0 bytes to the tally.
    return std::malloc(n ? n : 1);
}

}  // namespace

AllocCount::AllocCount() {
    counter = Counter{true, {}};
}
AllocCount::~AllocCount() {
    counter.active = false;
}
AllocStats AllocCount::stats() const {
    return counter.stats;
}

}  // namespace telvano::test

// The whole unaligned family is replaced, so that every pointer is freed by the allocator that
// made it (the sanitizer build checks the pairing).
void* operator new(std::size_t n) {
    if (void* p = telvano::test::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return telvano::test::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return telvano::test::allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
