#include "app/lapplication_unit.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer has its own allocator
// How many bytes the heap gives back to the system when 30 blocks of about
// 1 MiB each, taken one after the other and written to, are freed again.
// (Called through a pointer, so that the compiler cannot drop them.)
size_t GivenBackAfterBlocks() {
  void* (*volatile take)(size_t) = std::malloc;
  malloc_trim(0);
  std::vector<void*> blocks;
  for (size_t i = 0; i < 30; ++i) {
    const size_t size = (1u << 20) + i * 4096;
    void* block = take(size);
    std::memset(block, 1, size);
    blocks.push_back(block);
  }
  const size_t taken = mallinfo2().arena;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  const size_t left = mallinfo2().arena;
  return taken > left ? taken - left : 0;
}
#endif

// The program's main ran PrepareApplication: the heap gives back what is
// freed at its top, except while an import keeps it for its next blocks.
TEST(HeapKeptFreeTest, FreedMemoryStaysOnlyWhileKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer has its own allocator";
#else
  static_assert((1u << 20) + 30 * 4096 < CONST_OWN_PAGES_FROM);  // heap blocks, not pages of their own
  static_assert(31u << 20 < CONST_HEAP_KEPT_FREE_BUSY);
  EXPECT_GT(GivenBackAfterBlocks(), size_t{8} << 20);
  {
    const THeapKeptFree kept;
    EXPECT_EQ(GivenBackAfterBlocks(), 0u);
    {
      const THeapKeptFree nested;  // a job inside another
      EXPECT_EQ(GivenBackAfterBlocks(), 0u);
    }
    EXPECT_EQ(GivenBackAfterBlocks(), 0u);  // the outer one still keeps it
  }
  EXPECT_GT(GivenBackAfterBlocks(), size_t{8} << 20);
#endif
}

}  // namespace
}  // namespace orvane
