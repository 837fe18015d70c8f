#include "link/usb_slot_lock.h"

#include <array>
#include <atomic>
#include <bit>
#include <memory>

#include "core/byte_cursor.h"
#include "core/shared_memory.h"
#include "core/timer.h"
#include "core/unit_state.h"
#include "platform/entropy.h"
#include "platform/process.h"

namespace qdx {

namespace {

// Each half of an owner id lies in 1 to 0x7FFFFFFE, so an id is never 0 (a free slot).
constexpr std::uint32_t kIdHalfSpan = 0x7FFF'FFFE;
constexpr std::uint32_t kTimeStampOffset = 8;
constexpr std::uint32_t kTimeStampBytes = 8;

// The owner id is one aligned 64-bit word, so that release can clear it with one
// compare-and-swap without the mutex; its bytes are little-endian only on such a host.
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

struct slot_lock_state {
  std::uint64_t owner_id = 0;
  // The process the id was made in: a forked child makes its own.
  std::uint32_t owner_pid = 0;
  std::unique_ptr<TSharedMemoryClass> usb_slot_memory;
};

constinit unit_state<slot_lock_state> state;

slot_lock_state& st() {
  return *state;
}

std::uint32_t id_half(std::uint32_t x) {
  return x % kIdHalfSpan + 1;
}

void make_owner_id() {
  slot_lock_state& s = st();
  std::uint32_t pid = platform::process_id();
  std::array<std::uint8_t, 4> draw{};
  std::uint32_t random = 0;
  if (platform::random_bytes(draw)) {
    byte_reader in(draw, byte_order::little);
    random = in.u32();
  } else {
    // The process id alone keeps live processes apart; the clock only varies the high half.
    random = timer_microseconds32();
  }
  std::uint32_t low = (pid >= 1 && pid <= kIdHalfSpan) ? pid : id_half(pid);
  s.owner_id = (static_cast<std::uint64_t>(id_half(random)) << 32) | low;
  s.owner_pid = pid;
}

bool slot_in_range(std::int32_t slot, const TSharedMemoryClass& memory) {
  return slot >= 0 && static_cast<std::uint32_t>(slot) < memory.size() / kUsbSlotBytes;
}

std::atomic_ref<std::uint64_t> owner_word(std::span<std::uint8_t> view, std::int32_t slot) {
  std::uint8_t* p = view.data() + static_cast<std::size_t>(slot) * kUsbSlotBytes;
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(p));
}

std::span<std::uint8_t> stamp_bytes(std::span<std::uint8_t> view, std::int32_t slot) {
  return view.subspan(static_cast<std::size_t>(slot) * kUsbSlotBytes + kTimeStampOffset,
                      kTimeStampBytes);
}

// What this process last saw in the slot, and since when it has seen it unchanged.
struct slot_watch {
  std::int64_t observation_start = 0;
  std::uint64_t last_owner = 0;
  std::uint64_t last_stamp = 0;
};

// One look at the slot, with the mutex held; true when the slot is ours afterwards.
bool try_take(std::span<std::uint8_t> view, std::int32_t slot, std::uint32_t stale_ms,
              slot_watch& watch) {
  slot_lock_state& s = st();
  std::atomic_ref<std::uint64_t> owner = owner_word(view, slot);
  std::uint64_t seen_owner = owner.load();
  std::uint64_t seen_stamp = byte_reader(stamp_bytes(view, slot), byte_order::little).u64();
  auto now = static_cast<std::int64_t>(timer_microseconds());
  if (seen_owner != watch.last_owner || seen_stamp != watch.last_stamp)
    watch.observation_start = now;
  watch.last_owner = seen_owner;
  watch.last_stamp = seen_stamp;
  bool stale = watch.observation_start + static_cast<std::int64_t>(stale_ms) * 1000 < now;
  if (seen_owner != 0 && !stale) return false;
  owner.store(s.owner_id);
  byte_writer(stamp_bytes(view, slot), byte_order::little).u64(static_cast<std::uint64_t>(now));
  return owner.load() == s.owner_id;
}

}  // namespace

void shared_slot_acquire(std::int32_t slot, std::uint32_t stale_ms, std::uint32_t poll_ms) {
  slot_lock_state& s = st();
  if (s.owner_id == 0 || s.owner_pid != platform::process_id()) make_owner_id();
  try {
    if (!s.usb_slot_memory)
      s.usb_slot_memory = std::make_unique<TSharedMemoryClass>(
          kUsbSlotMemoryName, kUsbSlotMemorySize, kUsbSlotMutexName);
  } catch (...) {
    return;
  }
  TSharedMemoryClass& memory = *s.usb_slot_memory;
  if (!slot_in_range(slot, memory)) return;
  if (!memory.opened() && !memory.Open(kUsbSlotMutexTimeoutMs)) return;

  slot_watch watch;
  watch.observation_start = static_cast<std::int64_t>(timer_microseconds());
  for (;;) {
    bool ours = false;
    {
      shared_memory_hold hold(memory, kUsbSlotMutexTimeoutMs);
      // The caller goes on as if it held the slot.
      if (!hold.held()) return;
      ours = try_take(memory.view(), slot, stale_ms, watch);
    }
    if (ours) return;
    if (poll_ms != 0) platform::sleep_ms(poll_ms);
  }
}

void shared_slot_release(std::int32_t slot) {
  slot_lock_state& s = st();
  if (!s.usb_slot_memory || !slot_in_range(slot, *s.usb_slot_memory) ||
      !s.usb_slot_memory->opened() || !s.usb_slot_memory->intact())
    return;
  if (s.owner_id == 0 || s.owner_pid != platform::process_id()) return;
  // Without the mutex, by design; the swap cannot wipe the id of a waiter that took the slot
  // over between a look and a store.
  std::uint64_t expected = s.owner_id;
  owner_word(s.usb_slot_memory->view(), slot).compare_exchange_strong(expected, 0);
}

std::uint64_t slot_owner_id() {
  slot_lock_state& s = st();
  return s.owner_pid == platform::process_id() ? s.owner_id : 0;
}

void usb_slot_lock_init() {
  state.create();
}

void usb_slot_lock_fini() {
  state.release();
}

}  // namespace qdx
