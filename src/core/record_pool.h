// Records of one kind that live until they are all freed at once, at addresses that never
// change, carved in arrival order from chunks of many records: a record costs no allocation of
// its own and freeing them all costs one release per chunk (a deque allocates and frees every
// few records). Only trivially destructible records live here. Running out of memory throws
// std::bad_alloc and leaves the pool as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qdx {

template <class R>
class record_pool {
  static_assert(std::is_trivially_destructible_v<R>);
  static_assert(alignof(R) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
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
      chunks_.push_back(static_cast<R*>(::operator new(kPerChunk * sizeof(R))));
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

  // Frees every record and chunk.
  void clear() noexcept {
    for (R* chunk : chunks_) ::operator delete(chunk);
    std::vector<R*>().swap(chunks_);
    size_ = 0;
  }

 private:
  std::vector<R*> chunks_;
  std::size_t size_ = 0;
};

}  // namespace qdx
