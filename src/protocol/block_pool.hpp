// Memory for one HTTP/2 session's small, short-lived blocks (its stream records, header buffers
// and frames queued for sending): freed blocks are kept by size class and handed out again, so
// that a request costs no trip to the system allocator. Also a memory resource for the session's
// own records. What is kept is bounded, and let go
// whole when the session goes quiet.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

#include <nghttp2/nghttp2.h>

namespace qh::protocol {

class BlockPool final : public std::pmr::memory_resource {
 public:
  // Blocks up to this size are kept for reuse, in classes 16 bytes apart; larger ones come from
  // and go back to the system allocator at once.
  static constexpr std::size_t kLargestKept = 1024;

  explicit BlockPool(std::size_t keep_limit = 32 * 1024) : keep_limit_(keep_limit) {}
  ~BlockPool() override { release(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // As malloc, calloc, realloc and free: null when memory runs out.
  void* allocate(std::size_t size) noexcept;
  void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
  void* reallocate(void* block, std::size_t size) noexcept;
  void deallocate(void* block) noexcept;

  // Lets go of every kept block.
  void release() noexcept;

  std::size_t kept_bytes() const { return kept_; }

  // The allocator in nghttp2's form; this pool must outlive the session that uses it.
  nghttp2_mem* nghttp2_allocator() { return &mem_; }

 private:
  // As a memory resource, for the session's own containers: alignment up to 16 bytes, and
  // std::bad_alloc when memory runs out, as the interface says.
  void* do_allocate(std::size_t size, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t, std::size_t) override { deallocate(block); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kClasses = kLargestKept / kGranule;
  // Ahead of every block; 16 bytes, so the block keeps malloc's alignment.
  struct Header {
    std::size_t capacity;  // usable bytes
    std::size_t size_class;  // 1 to kClasses; 0 for a block too large to keep
  };
  static_assert(sizeof(Header) == 16);
  struct Kept {
    Kept* next;
  };

  std::array<Kept*, kClasses + 1> kept_blocks_{};
  std::size_t kept_ = 0;
  const std::size_t keep_limit_;
  nghttp2_mem mem_{
      this,
      [](std::size_t size, void* pool) { return static_cast<BlockPool*>(pool)->allocate(size); },
      [](void* block, void* pool) { static_cast<BlockPool*>(pool)->deallocate(block); },
      [](std::size_t count, std::size_t size, void* pool) {
        return static_cast<BlockPool*>(pool)->allocate_zeroed(count, size);
      },
      [](void* block, std::size_t size, void* pool) { return static_cast<BlockPool*>(pool)->reallocate(block, size); },
  };
};

}  // namespace qh::protocol
