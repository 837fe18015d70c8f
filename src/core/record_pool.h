// Records of one kind that live until they are all freed at once, at addresses that never
// change, carved in arrival order from chunks of many records: a record costs no allocation of
// its own and freeing them all costs one release per chunk (a deque allocates and frees every
// few records). The chunks come from the record region, so records link to each other through
// record_link. Only trivially destructible records live here. Running out of memory throws
// std::bad_alloc and leaves the pool as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record_region.h"

namespace qdx {

// A link to a record in the region (a pool's or an arena's) or null, in 32 bits. It reads like
// the pointer it stands for.
template <class R>
class record_link {
 public:
  constexpr record_link() noexcept = default;
  constexpr record_link(std::nullptr_t) noexcept {}
  record_link(R* record) noexcept : step_(region_step(record)) {}  // NOLINT: reads as a pointer

  R* get() const noexcept { return static_cast<R*>(region_place(step_)); }
  operator R*() const noexcept { return get(); }  // NOLINT: reads as a pointer
  // A null link is never followed, so these skip the null test.
  R* operator->() const noexcept { return static_cast<R*>(region_place_of_record(step_)); }
  R& operator*() const noexcept { return *static_cast<R*>(region_place_of_record(step_)); }

  bool operator==(std::nullptr_t) const noexcept { return step_ == 0; }
  bool operator==(const record_link& other) const noexcept { return step_ == other.step_; }
  template <class P>
    requires std::is_convertible_v<P*, const R*>
  bool operator==(P* other) const noexcept {
    return get() == other;
  }

 private:
  std::uint32_t step_ = 0;
};

template <class R>
class record_pool {
  static_assert(std::is_trivially_destructible_v<R>);
  static_assert(alignof(R) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(sizeof(R) % kRegionStepBytes == 0, "a record_link reaches records at whole steps");

 public:
  static constexpr std::size_t kChunkBytes = kRegionChunkBytes;
  static constexpr std::size_t kPerChunk = std::max<std::size_t>(1, kChunkBytes / sizeof(R));

  record_pool() = default;
  record_pool(const record_pool&) = delete;
  record_pool& operator=(const record_pool&) = delete;
  record_pool(record_pool&& other) noexcept
      : chunks_(std::exchange(other.chunks_, {})), size_(std::exchange(other.size_, 0)) {}
  record_pool& operator=(record_pool&& other) noexcept {
    if (this != &other) {
      clear();
      chunks_ = std::exchange(other.chunks_, {});
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~record_pool() { clear(); }

  template <class... Args>
  R& emplace_back(Args&&... args) {
    if (size_ == chunks_.size() * kPerChunk) {
      // Room in the list first, so the new chunk cannot be lost.
      chunks_.reserve(chunks_.size() + 1);
      chunks_.push_back(static_cast<R*>(take_region_chunks()));
    }
    R* at = chunks_[size_ / kPerChunk] + size_ % kPerChunk;
    ::new (static_cast<void*>(at)) R(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  R& operator[](std::size_t n) { return chunks_[n / kPerChunk][n % kPerChunk]; }
  const R& operator[](std::size_t n) const { return chunks_[n / kPerChunk][n % kPerChunk]; }
  R& back() { return (*this)[size_ - 1]; }

  // Keeps the first n records (n at most size()); the chunks no longer needed go back.
  void truncate(std::size_t n) noexcept {
    size_ = n;
    const std::size_t needed = (n + kPerChunk - 1) / kPerChunk;
    while (chunks_.size() > needed) {
      give_back_region_chunks(chunks_.back());
      chunks_.pop_back();
    }
  }

  // Frees every record and chunk.
  void clear() noexcept {
    for (R* chunk : chunks_) give_back_region_chunks(chunk);
    std::vector<R*>().swap(chunks_);
    size_ = 0;
  }

 private:
  std::vector<R*> chunks_;
  std::size_t size_ = 0;
};

}  // namespace qdx
