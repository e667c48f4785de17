#include "service/memory_return.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Takes n bytes in 32 KiB blocks and touches them. The vector's storage, taken after the
// blocks, keeps them off the heap's top: freeing them cannot hand them back by itself.
std::vector<char*> Take(size_t n) {
  std::vector<char*> blocks;
  for (size_t held = 0; held < n; held += 32 << 10) {
    blocks.push_back(new char[32 << 10]);
    std::memset(blocks.back(), 1, 32 << 10);
  }
  return blocks;
}

void Free(const std::vector<char*>& blocks) {
  for (char* block : blocks) delete[] block;
}

class MemoryReturn : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator is not glibc's";
#endif
  }
};

// Memory freed since the last look is given back once; a heap that only holds what it already
// held is left alone, so that an idle daemon does not trim every few seconds.
TEST_F(MemoryReturn, TrimsOnceAfterMuchIsFreed) {
  FreedMemoryWatch watch = WatchFreedMemory();
  EXPECT_FALSE(ReturnFreedMemory(watch));
  std::vector<char*> blocks = Take(3 * kHeldFreeLimit);
  EXPECT_FALSE(ReturnFreedMemory(watch));  // all in use
  Free(blocks);
  EXPECT_TRUE(ReturnFreedMemory(watch));
  EXPECT_FALSE(ReturnFreedMemory(watch));
}

// A flood that has come and gone before the first look (clients reconnecting at once after a
// restart) is measured against the heap as it was when the watch began, not taken as the
// heap's normal state.
TEST_F(MemoryReturn, AFloodBeforeTheFirstLookIsGivenBack) {
  FreedMemoryWatch watch = WatchFreedMemory();
  std::vector<char*> blocks = Take(3 * kHeldFreeLimit);
  Free(blocks);
  EXPECT_TRUE(ReturnFreedMemory(watch));
  EXPECT_FALSE(ReturnFreedMemory(watch));
}

}  // namespace
