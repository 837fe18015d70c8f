#include "core/arena.h"

#include <algorithm>

namespace qdx {

namespace {

// Blocks grow from a few pages for a small database to a size where the per-block cost vanishes.
constexpr std::size_t kFirstBlockSize = 4096;
constexpr std::size_t kLargestBlockSize = std::size_t{1} << 20;

}  // namespace

void* arena::allocate(std::size_t size, std::size_t alignment) {
  auto at = reinterpret_cast<std::uintptr_t>(next_);
  std::uintptr_t aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (next_ == nullptr || aligned + size > reinterpret_cast<std::uintptr_t>(end_)) {
    next_block_size_ = std::clamp(next_block_size_ * 2, kFirstBlockSize, kLargestBlockSize);
    // A piece larger than a block gets a block of its own size.
    const std::size_t block = std::max(next_block_size_, size + alignment);
    auto fresh = std::make_unique_for_overwrite<std::byte[]>(block);
    blocks_.push_back(std::move(fresh));
    capacity_ += block;
    next_ = blocks_.back().get();
    end_ = next_ + block;
    at = reinterpret_cast<std::uintptr_t>(next_);
    aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  }
  std::byte* piece = next_ + (aligned - at);
  next_ = piece + size;
  return piece;
}

void arena::release() noexcept {
  std::vector<std::unique_ptr<std::byte[]>>().swap(blocks_);
  next_ = end_ = nullptr;
  next_block_size_ = 0;
  capacity_ = 0;
}

}  // namespace qdx
