#include "protocol/block_pool.hpp"

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qh::protocol {
namespace {

bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Blocks come back zeroed or with their bytes, aligned, and a freed block of a size class is
// handed out again for any size of that class, never for a larger one.
TEST(BlockPool, ReusesBlocksOfTheSameClassOnly) {
  BlockPool pool;
  void* a = pool.allocate(40);  // class of 33-48 bytes
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(aligned16(a));
  std::memset(a, 0xab, 40);
  pool.deallocate(a);
  EXPECT_EQ(pool.kept_bytes(), 48u);
  EXPECT_EQ(pool.allocate(33), a);  // the same class
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.deallocate(a);
  void* larger = pool.allocate(49);
  EXPECT_NE(larger, a);
  auto* zeroed = static_cast<unsigned char*>(pool.allocate_zeroed(12, 4));
  ASSERT_EQ(static_cast<void*>(zeroed), a);  // reused, and zeroed nonetheless
  for (int i = 0; i < 48; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  pool.deallocate(zeroed);
  pool.deallocate(larger);
  pool.deallocate(nullptr);
  EXPECT_EQ(pool.allocate_zeroed(SIZE_MAX / 2, 4), nullptr);  // the product overflows
}

TEST(BlockPool, ReallocateKeepsTheBytes) {
  struct Case {
    std::size_t from, to;
    bool stays;  // the same block is kept
  };
  const Case cases[] = {
      {100, 112, true},    // within its class
      {100, 60, true},     // more than half of it still used
      {100, 40, false},    // shrunk to less than half: a smaller block
      {100, 200, false},   // grown past its class
      {100, 5000, false},  // to a block too large to keep
      {5000, 9000, false},
      {5000, 100, false},
  };
  for (const Case& c : cases) {
    BlockPool pool;
    auto* block = static_cast<char*>(pool.allocate(c.from));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) block[i] = static_cast<char>(i * 7);
    auto* moved = static_cast<char*>(pool.reallocate(block, c.to));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved == block, c.stays) << c.from << " -> " << c.to;
    EXPECT_TRUE(aligned16(moved));
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
      ASSERT_EQ(moved[i], static_cast<char>(i * 7)) << c.from << " -> " << c.to << " at " << i;
    }
    pool.deallocate(moved);
  }
  BlockPool pool;
  void* fresh = pool.reallocate(nullptr, 24);  // as realloc(NULL, n)
  EXPECT_NE(fresh, nullptr);
  pool.deallocate(fresh);
}

// What the pool keeps is bounded; larger blocks are never kept; release lets go of all.
TEST(BlockPool, KeepsAtMostItsLimit) {
  BlockPool pool(1024);
  std::vector<void*> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(pool.allocate(64));
  blocks.push_back(pool.allocate(BlockPool::kLargestKept + 1));
  for (void* b : blocks) pool.deallocate(b);
  EXPECT_EQ(pool.kept_bytes(), 1024u);
  pool.release();
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

// As a memory resource for standard containers; an alignment it cannot give is refused.
TEST(BlockPool, ServesStandardContainers) {
  BlockPool pool;
  {
    std::pmr::vector<std::pmr::string> strings(&pool);
    for (int i = 0; i < 100; ++i) strings.emplace_back(std::string(50, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(std::string_view(strings[27]), std::string(50, 'b'));
  }
  EXPECT_GT(pool.kept_bytes(), 0u);
  std::pmr::memory_resource& resource = pool;
  EXPECT_THROW(static_cast<void>(resource.allocate(64, 64)), std::bad_alloc);
}

}  // namespace
}  // namespace qh::protocol
