// One address range, reserved at the first need, from which the record pools and arenas take
// their chunks. Whatever lies in it is reached from a 32-bit step, its distance from the range's
// start in 4-byte units, so the links between a database's records and to their names take half
// a pointer (the range holds at most 16 GiB). Step 0 is never handed out and stands for null.
// Pages are committed as the range fills, and a chunk is handed out with its pages made; a chunk
// given back is handed out again before new room (a few wait with their pages, the rest lose
// them), and once every chunk is back the range starts over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace qdx {

inline constexpr std::size_t kRegionChunkBytes = 64 * 1024;
inline constexpr std::size_t kRegionStepBytes = 4;

// count chunks of kRegionChunkBytes in a row, at a multiple of that size; their bytes are
// undefined. Their pages are made (make_pages) unless the caller makes them itself. Throws
// std::bad_alloc when the range cannot be had or has no such room.
void* take_region_chunks(std::size_t count = 1, bool with_pages = true);
// Chunks given back for records about to be made (`reuse_soon`) all wait with their pages, which
// those records then take without fresh page faults; others wait with theirs only while a few
// do.
void give_back_region_chunks(void* first, std::size_t count = 1, bool reuse_soon = false) noexcept;
// While one lives, chunks given back keep their pages however many wait; when the last ends,
// more than the few that may wait lose them together, in runs of neighbours. Freeing a whole
// database, whose records come back chunk by chunk, so costs a few calls, and none where the
// last chunk out comes back and every page goes at once.
class region_release_batch {
 public:
  region_release_batch() noexcept;
  ~region_release_batch();
  region_release_batch(const region_release_batch&) = delete;
  region_release_batch& operator=(const region_release_batch&) = delete;
};
// The bytes the range holds in all (reserving it at the first call); 0 when it cannot be had.
std::size_t record_region_bytes() noexcept;
// Gives the whole pages of bytes about to be written (the region's or the heap's) their pages
// in one call, which costs a fraction of the page faults their first writes would take one page
// at a time. Where the system cannot, they fault in as before.
void make_pages(void* first, std::size_t bytes) noexcept;
// Makes up to `step` more chunks wait to be handed out with their pages, made and first read
// here, while fewer than `count` wait: a page's first use by the process costs the same on any
// of its threads, so a thread with time to spare takes that cost off the one that makes records
// next. False when it made none.
bool ready_region_chunks(std::size_t count, std::size_t step) noexcept;
// A table of count value-initialised entries, its pages made before they are written.
template <class T>
std::vector<T> table_with_pages(std::size_t count) {
  std::vector<T> table;
  table.reserve(count);
  make_pages(table.data(), count * sizeof(T));
  table.resize(count);
  return table;
}
// The table moved into room for `room` entries, the pages of its entries made before the move
// writes them: a large table that grows or gives back room by a copy takes no fault per page.
template <class T>
void move_with_pages(std::vector<T>& table, std::size_t room) {
  std::vector<T> moved;
  moved.reserve(std::max(room, table.size()));
  make_pages(moved.data(), table.size() * sizeof(T));
  moved.insert(moved.end(), std::make_move_iterator(table.begin()),
               std::make_move_iterator(table.end()));
  table.swap(moved);
}
// Room for one more entry at the table's end: twice the room by move_with_pages when it is full,
// and the pages of the next kPagesAheadBytes of room made whenever the end reaches them, so a
// table that grows one entry at a time takes its pages a few calls at a time, never more than
// that far beyond its end.
inline constexpr std::size_t kPagesAheadBytes = 64 * 1024;
template <class T>
void room_for_one_more(std::vector<T>& table) {
  if (table.size() == table.capacity())
    move_with_pages(table, std::max<std::size_t>(16, table.size() * 2));
  const std::size_t end = table.size() * sizeof(T);
  if (end % kPagesAheadBytes < sizeof(T))
    make_pages(table.data() + table.size(),
               std::min(kPagesAheadBytes, (table.capacity() - table.size()) * sizeof(T)));
}

// The sanitizer builds also check that every place made a step lies in the range: a place
// elsewhere would come back as another place. The AddressSanitizer builds also poison chunks
// given back.
#if defined(__SANITIZE_ADDRESS__)
#define QDX_REGION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QDX_REGION_ASAN 1
#endif
#endif
#if defined(QDX_REGION_ASAN) || defined(__SANITIZE_THREAD__)
#define QDX_REGION_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QDX_REGION_CHECKS 1
#endif
#endif

namespace region_detail {
// Written only when the range is reserved or let go, both before any step of it exists: whoever
// holds a step has met the reservation through the lock that handed out its chunk. Plain
// values, so a walk along links reads them once.
inline constinit std::uint8_t* start = nullptr;
inline constinit std::size_t size = 0;
[[noreturn]] void outside(const void* p) noexcept;
}  // namespace region_detail

// The step of a place in the region at a multiple of kRegionStepBytes; 0 for null.
inline std::uint32_t region_step(const void* p) noexcept {
  if (p == nullptr) return 0;
  const std::size_t distance = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(region_detail::start);
#ifdef QDX_REGION_CHECKS
  if (distance >= region_detail::size || distance % kRegionStepBytes != 0) region_detail::outside(p);
#endif
  return static_cast<std::uint32_t>(distance / kRegionStepBytes);
}
inline void* region_place(std::uint32_t step) noexcept {
  if (step == 0) return nullptr;
  return region_detail::start + std::size_t{step} * kRegionStepBytes;
}
// The place of a step known not to be 0 (the sanitizer builds stop at a 0).
inline void* region_place_of_record(std::uint32_t step) noexcept {
#ifdef QDX_REGION_CHECKS
  if (step == 0) region_detail::outside(nullptr);
#endif
  return region_detail::start + std::size_t{step} * kRegionStepBytes;
}

// Lets the range go when nothing in it is still handed out (a library unload and load again
// would otherwise keep two).
void record_region_init();
void record_region_fini();

}  // namespace qdx
