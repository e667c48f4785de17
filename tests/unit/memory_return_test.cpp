#include "service/memory_return.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Memory freed since the last look is given back once; a heap that only holds what it already
// held is left alone, so that an idle daemon does not trim every few seconds.
TEST(MemoryReturn, TrimsOnceAfterMuchIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator is not glibc's";
#endif
  ReturnFreedMemory();
  EXPECT_FALSE(ReturnFreedMemory());
  std::vector<char*> blocks;
  for (size_t held = 0; held < 3 * kHeldFreeLimit; held += 32 << 10) {
    blocks.push_back(new char[32 << 10]);
    std::memset(blocks.back(), 1, 32 << 10);
  }
  EXPECT_FALSE(ReturnFreedMemory());  // all in use
  for (char* block : blocks) delete[] block;
  EXPECT_TRUE(ReturnFreedMemory());
  EXPECT_FALSE(ReturnFreedMemory());
}

}  // namespace
