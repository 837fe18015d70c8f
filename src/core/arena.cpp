#include "core/arena.h"

#include <utility>

#include "core/record_region.h"

namespace qdx {

void* arena::allocate(std::size_t size, std::size_t alignment) {
  auto at = reinterpret_cast<std::uintptr_t>(next_);
  std::uintptr_t aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (next_ != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(end_)) {
    std::byte* piece = next_ + (aligned - at);
    next_ = piece + size;
    return piece;
  }
  // A row starts at a multiple of the chunk size, which no alignment here exceeds. Room in the
  // list comes first, so the row cannot be lost.
  const std::size_t count = size <= kRegionChunkBytes ? 1 : (size + kRegionChunkBytes - 1) / kRegionChunkBytes;
  rows_.reserve(rows_.size() + 1);
  auto* first = static_cast<std::byte*>(take_region_chunks(count));
  rows_.push_back({first, count});
  capacity_ += count * kRegionChunkBytes;
  // A piece of its own row leaves the current chunk to the pieces after it.
  if (count == 1) {
    next_ = first + size;
    end_ = first + kRegionChunkBytes;
  }
  return first;
}

void arena::release() noexcept {
  for (const chunk_row& row : rows_) give_back_region_chunks(row.first, row.count);
  std::vector<chunk_row>().swap(rows_);
  next_ = end_ = nullptr;
  capacity_ = 0;
}

void arena::take(arena& other) noexcept {
  rows_ = std::exchange(other.rows_, {});
  next_ = std::exchange(other.next_, nullptr);
  end_ = std::exchange(other.end_, nullptr);
  capacity_ = std::exchange(other.capacity_, 0);
}

}  // namespace qdx
