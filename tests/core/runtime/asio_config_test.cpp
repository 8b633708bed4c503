// Asio comes first here on purpose: its allocator must be built the same way whatever a file
// included before it, or the program holds two definitions of it.
// clang-format off
#include <asio/detail/memory.hpp>
// clang-format on
#include <gtest/gtest.h>

#include <cstdint>

#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio is built without std::aligned_alloc in a file that includes it first"
#endif

namespace {

TEST(AsioConfig, AlignedMemoryComesFromAlignedAllocInEveryFile) {
    void* p = asio::aligned_new(64, 100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    asio::aligned_delete(p);
}

}  // namespace
