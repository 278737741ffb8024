#include "protocol/block_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace qh::protocol {

void* BlockPool::allocate(std::size_t size) noexcept {
  const std::size_t wanted = std::max<std::size_t>(size, 1);
  const std::size_t size_class = wanted <= kLargestKept ? (wanted + kGranule - 1) / kGranule : 0;
  if (size_class != 0) {
    if (Kept* block = kept_blocks_[size_class]) {
      // A kept block is poisoned (in builds with AddressSanitizer) until it is handed out again,
      // so that a use after free inside the session is still caught.
      ASAN_UNPOISON_MEMORY_REGION(block, size_class * kGranule);
      kept_blocks_[size_class] = block->next;
      kept_ -= size_class * kGranule;
      return block;
    }
  }
  const std::size_t capacity = size_class != 0 ? size_class * kGranule : wanted;
  if (capacity > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
  if (header == nullptr) return nullptr;
  header->capacity = capacity;
  header->size_class = size_class;
  return header + 1;
}

void* BlockPool::allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* BlockPool::reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return allocate(size);
  const std::size_t capacity = (static_cast<Header*>(block) - 1)->capacity;
  if (size <= capacity && size > capacity / 2) return block;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;  // the old block stays as it was, as with realloc
  std::memcpy(moved, block, std::min(capacity, size));
  deallocate(block);
  return moved;
}

void BlockPool::deallocate(void* block) noexcept {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  const std::size_t size_class = header->size_class;
  if (size_class == 0 || kept_ + header->capacity > keep_limit_) {
    std::free(header);
    return;
  }
  auto* kept = static_cast<Kept*>(block);
  kept->next = kept_blocks_[size_class];
  kept_blocks_[size_class] = kept;
  kept_ += header->capacity;
  ASAN_POISON_MEMORY_REGION(block, header->capacity);
}

void* BlockPool::do_allocate(std::size_t size, std::size_t alignment) {
  void* block = alignment <= kGranule ? allocate(size) : nullptr;
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void BlockPool::release() noexcept {
  for (Kept*& first : kept_blocks_) {
    while (first != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(first, sizeof(Kept));
      Kept* next = first->next;
      std::free(reinterpret_cast<Header*>(first) - 1);
      first = next;
    }
  }
  kept_ = 0;
}

}  // namespace qh::protocol
