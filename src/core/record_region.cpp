#include "core/record_region.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#ifdef QDX_REGION_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qdx {

namespace {

// The largest range the steps reach; a smaller one is taken where the system will not reserve it.
constexpr std::size_t kLargestRange = (std::size_t{1} << 32) * kRegionStepBytes;
constexpr std::size_t kSmallestRange = std::size_t{64} << 20;
// Pages are made usable this many bytes at a time, so the range stays two mappings.
constexpr std::size_t kCommitStep = std::size_t{4} << 20;
// Chunks given back keep their pages until this many are waiting; then they lose them in runs
// of neighbours, a few calls for a whole database instead of one per chunk.
constexpr std::size_t kWaitingChunks = 1024;
// Chunks given back for reuse wait with their pages up to this many (4 GiB of them).
constexpr std::size_t kMostWaitingChunks = 65536;

// Trivially destructible, so no exit handler takes the range from records still in use.
struct region_state {
  std::mutex m;
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  std::uint8_t* start = nullptr;  // at a multiple of kRegionChunkBytes
  std::size_t size = 0;
  std::size_t committed = 0;  // bytes from start that can be used
  std::size_t next = 0;       // the first byte never handed out
  std::size_t out = 0;        // chunks handed out now
  // The chunks given back without their pages, by number, a stack at the start of the range; its
  // room is what keeps step 0 from ever being handed out.
  std::size_t given_back = 0;
  // The chunks given back that still have their pages, handed out again first.
  std::array<std::uint32_t, kMostWaitingChunks> waiting{};
  std::size_t waiting_count = 0;
  std::size_t release_batches = 0;  // region_release_batch objects alive
};

constinit region_state region;

std::uint32_t* given_back_stack() { return reinterpret_cast<std::uint32_t*>(region.start); }

std::size_t stack_bytes(std::size_t size) {
  const std::size_t bytes = size / kRegionChunkBytes * sizeof(std::uint32_t);
  return std::max(kRegionChunkBytes, (bytes + kRegionChunkBytes - 1) / kRegionChunkBytes * kRegionChunkBytes);
}

// Under a limit of the address space, the range takes at most a quarter of it, so the host keeps
// room for its own mappings.
std::size_t largest_range() {
  struct rlimit limit {};
  std::size_t largest = kLargestRange;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    while (largest > kSmallestRange && largest > limit.rlim_cur / 4) largest /= 2;
  return largest;
}

bool reserve() {
  for (std::size_t size = largest_range(); size >= kSmallestRange; size /= 2) {
    const std::size_t mapping_size = size + kRegionChunkBytes;
    void* at = ::mmap(nullptr, mapping_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) continue;
#ifdef MADV_HUGEPAGE
    // Chunks are handed out in rows from the start and mostly come back all at once, so whole
    // huge pages fit the range: a file's image and the records made next take a page's first
    // use once per 2 MiB, not once per 4 KiB. Where the system has none, pages stay small.
    ::madvise(at, mapping_size, MADV_HUGEPAGE);
#endif
    const auto first = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = (first + kRegionChunkBytes - 1) & ~(std::uintptr_t{kRegionChunkBytes} - 1);
    region.mapping = at;
    region.mapping_size = mapping_size;
    region.start = reinterpret_cast<std::uint8_t*>(aligned);
    region.size = size;
    region.committed = 0;
    region.next = stack_bytes(size);
    region.out = 0;
    region.given_back = 0;
    region.waiting_count = 0;
    region_detail::start = region.start;
    region_detail::size = size;
    return true;
  }
  return false;
}

// Room for bytes more after next.
bool commit_for_next(std::size_t bytes) {
  if (bytes > region.size - region.next) return false;
  if (region.next + bytes <= region.committed) return true;
  const std::size_t to = std::min(region.size, std::max(region.next + bytes, region.committed + kCommitStep));
  if (::mprotect(region.start + region.committed, to - region.committed, PROT_READ | PROT_WRITE) != 0) return false;
  region.committed = to;
  return true;
}

std::uint8_t* chunk_at(std::uint32_t number) { return region.start + std::size_t{number} * kRegionChunkBytes; }

// The waiting chunks lose their pages, in runs of neighbours, and join the stack.
void drop_waiting_pages() {
  std::sort(region.waiting.begin(), region.waiting.begin() + static_cast<std::ptrdiff_t>(region.waiting_count));
  for (std::size_t i = 0; i < region.waiting_count;) {
    std::size_t j = i + 1;
    while (j < region.waiting_count && region.waiting[j] == region.waiting[j - 1] + 1) ++j;
    ::madvise(chunk_at(region.waiting[i]), (j - i) * kRegionChunkBytes, MADV_DONTNEED);
    for (; i < j; ++i) given_back_stack()[region.given_back++] = region.waiting[i];
  }
  region.waiting_count = 0;
}

}  // namespace

void make_pages(void* first, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(first) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(first) + bytes) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)first;
  (void)bytes;
#endif
}

void* take_region_chunks(std::size_t count, bool with_pages) {
  std::uint8_t* first = nullptr;
  bool make = with_pages;
  {
    std::lock_guard lock(region.m);
    if (count == 1 && region.waiting_count != 0) {
      first = chunk_at(region.waiting[--region.waiting_count]);
      make = false;
    } else if (count == 1 && region.given_back != 0) {
      first = chunk_at(given_back_stack()[--region.given_back]);
    } else {
      if (region.start == nullptr && !reserve()) throw std::bad_alloc();
      if (count == 0 || count > region.size / kRegionChunkBytes || !commit_for_next(count * kRegionChunkBytes))
        throw std::bad_alloc();
      first = region.start + region.next;
      region.next += count * kRegionChunkBytes;
    }
    region.out += count;
  }
#ifdef QDX_REGION_ASAN
  ASAN_UNPOISON_MEMORY_REGION(first, count * kRegionChunkBytes);
#endif
  // Chunks without pages get them all in one call, outside the lock: once handed out they are
  // the caller's alone.
  if (make) make_pages(first, count * kRegionChunkBytes);
  return first;
}

bool ready_region_chunks(std::size_t count, std::size_t step) noexcept {
  std::uint8_t* first = nullptr;
  std::size_t missing = 0;
  {
    std::lock_guard lock(region.m);
    if (region.start == nullptr || region.waiting_count >= count) return false;
    missing = std::min(step, count - region.waiting_count);
    if (!commit_for_next(missing * kRegionChunkBytes)) return false;
    first = region.start + region.next;
    region.next += missing * kRegionChunkBytes;
    // Out while they are made, so that no start over of the range hands them out meanwhile.
    region.out += missing;
  }
  const std::size_t bytes = missing * kRegionChunkBytes;
#ifdef QDX_REGION_ASAN
  ASAN_UNPOISON_MEMORY_REGION(first, bytes);
#endif
  make_pages(first, bytes);
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::uint8_t seen = 0;
  for (std::size_t at = 0; at < bytes; at += page) seen |= first[at];
  asm volatile("" : : "r"(seen));
  give_back_region_chunks(first, missing, true);
  return true;
}

void give_back_region_chunks(void* first, std::size_t count, bool reuse_soon) noexcept {
  if (first == nullptr) return;
  std::lock_guard lock(region.m);
  auto* c = static_cast<std::uint8_t*>(first);
#ifdef QDX_REGION_ASAN
  ASAN_POISON_MEMORY_REGION(c, count * kRegionChunkBytes);
#endif
  region.out -= count;
  if (region.out == 0) {
    // Nothing is out: every page used goes back at once, and rows of chunks can be had again
    // from the start.
    const std::size_t from = stack_bytes(region.size);
    ::madvise(region.start + from, region.next - from, MADV_DONTNEED);
    region.waiting_count = 0;
    region.given_back = 0;
    region.next = from;
    return;
  }
  const auto number = static_cast<std::uint32_t>((c - region.start) / kRegionChunkBytes);
  const std::size_t most =
      reuse_soon || region.release_batches != 0 ? kMostWaitingChunks : kWaitingChunks;
  for (std::size_t i = 0; i < count; ++i) {
    if (region.waiting_count >= most) drop_waiting_pages();
    region.waiting[region.waiting_count++] = number + static_cast<std::uint32_t>(i);
  }
}

region_release_batch::region_release_batch() noexcept {
  std::lock_guard lock(region.m);
  ++region.release_batches;
}

region_release_batch::~region_release_batch() {
  std::lock_guard lock(region.m);
  if (--region.release_batches == 0 && region.waiting_count > kWaitingChunks) drop_waiting_pages();
}

std::size_t record_region_bytes() noexcept {
  std::lock_guard lock(region.m);
  if (region.start == nullptr && !reserve()) return 0;
  return region.size;
}

[[noreturn]] void region_detail::outside(const void* p) noexcept {
  if (p == nullptr)
    std::fputs("record link followed while null\n", stderr);
  else
    std::fprintf(stderr, "record link to %p, outside the record region\n", p);
  std::abort();
}

void record_region_init() {}

void record_region_fini() {
  std::lock_guard lock(region.m);
  if (region.start == nullptr || region.out != 0) return;
  ::munmap(region.mapping, region.mapping_size);
  region_detail::start = nullptr;
  region_detail::size = 0;
  region.mapping = nullptr;
  region.start = nullptr;
  region.size = region.committed = region.next = region.given_back = 0;
}

}  // namespace qdx
