// A cross-process lock over numbered slots of a small named shared memory, so that processes
// loading the library do not enumerate the USB pods at the same moment. Advisory and
// self-healing: a slot seen unchanged for the stale time counts as abandoned and is taken over,
// and every failure gives way instead of blocking.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

inline constexpr std::string_view kUsbSlotMemoryName = "memory_31422834";
inline constexpr std::string_view kUsbSlotMutexName = "mutex_31422834";
inline constexpr std::uint32_t kUsbSlotMemorySize = 1000;
// Slot n takes bytes 16n to 16n+15: the owner id, then the owner's clock when it took the slot,
// both 64-bit little-endian.
inline constexpr std::uint32_t kUsbSlotBytes = 16;
inline constexpr std::uint32_t kUsbSlotMutexTimeoutMs = 1000;

// The USB enumeration holds this slot with these times.
inline constexpr std::int32_t kUsbEnumerationSlot = 1;
inline constexpr std::uint32_t kUsbEnumerationStaleMs = 3000;
inline constexpr std::uint32_t kUsbEnumerationPollMs = 25;
inline constexpr bool usb_slot_lock_enabled = true;

// Returns once this process holds the slot, after taking over a slot it watched unchanged for
// `stale_ms`, polling every `poll_ms`; or at once, without the slot, when the lock cannot be
// worked (no memory, a slot outside 0 to 61, the mutex not obtained within 1000 ms).
void shared_slot_acquire(std::int32_t slot, std::uint32_t stale_ms, std::uint32_t poll_ms);
// Frees the slot when this process owns it; another owner's slot is left alone.
void shared_slot_release(std::int32_t slot);

// This process's owner id, 0 until the first acquire: the process id in the low half and a
// draw of the system's random source in the high half, each in 1 to 0x7FFFFFFE.
std::uint64_t slot_owner_id();

void usb_slot_lock_init();
void usb_slot_lock_fini();

}  // namespace qdx
