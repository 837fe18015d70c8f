// Storage for many small pieces of one lifetime (the records of one load): pieces are carved
// from the record region's chunks in turn and all of them are freed at once, so a piece costs no
// allocation of its own, freeing a whole database costs one release per chunk, and a record_link
// reaches every piece (one larger than a chunk gets a row of chunks of its own). Only trivially
// destructible things live here; nothing is destroyed piece by piece. Running out of memory throws
// std::bad_alloc, as the standard allocators do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qdx {

class arena {
 public:
  arena() = default;
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;
  arena(arena&& other) noexcept { take(other); }
  arena& operator=(arena&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~arena() { release(); }

  // Room for size bytes at the alignment (a power of two, at most alignof(max_align_t)).
  void* allocate(std::size_t size, std::size_t alignment);

  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return ::new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  // A copy of the elements (an empty span for none), at the alignment or the elements' own.
  template <class T>
  std::span<const T> copy(std::span<const T> items, std::size_t alignment = alignof(T)) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) return {};
    T* to = static_cast<T*>(allocate(items.size_bytes(), alignment < alignof(T) ? alignof(T) : alignment));
    std::memcpy(to, items.data(), items.size_bytes());
    return {to, items.size()};
  }
  std::string_view copy(std::string_view text) {
    std::span<const char> c = copy(std::span<const char>(text.data(), text.size()));
    return {c.data(), c.size()};
  }

  // Gives every chunk back; what was carved from them is gone.
  void release() noexcept;
  // The bytes the chunks hold, used or not.
  std::size_t capacity() const { return capacity_; }

 private:
  void take(arena& other) noexcept;

  struct chunk_row {
    void* first;
    std::size_t count;
  };
  std::vector<chunk_row> rows_;  // of the record region
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace qdx
