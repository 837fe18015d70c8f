// Named memory shared by every process that loads the library, guarded by a named mutex, and on
// it the registry of opened interfaces: four text slots in which each process records the
// identification texts of the USB interfaces it has open, for the others to see. Each slot's
// owner (process id and start time) lies in the unused bytes after its text, so that entries of
// processes that ended without unregistering can be told apart and freed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

namespace platform {
class shared_mapping;
class named_mutex;
}  // namespace platform

class TSharedMemoryClass final {
 public:
  // Keeps the names and the size; nothing is opened yet.
  TSharedMemoryClass(std::string_view map_name, std::uint32_t size, std::string_view mutex_name);
  // Closes the view when open.
  ~TSharedMemoryClass();
  TSharedMemoryClass(const TSharedMemoryClass&) = delete;
  TSharedMemoryClass& operator=(const TSharedMemoryClass&) = delete;

  // Creates or opens the map and maps all of it. An opener that finds no other user zeroes it;
  // one that meets such an opener waits for it at most `lock_timeout_ms`.
  bool Open(std::uint32_t lock_timeout_ms);
  void Close();
  // Waits at most `timeout_ms` for the named mutex; also true when it was abandoned by a holder
  // that ended. Re-entrant on one thread: each Lock that succeeded needs its Unlock.
  bool Lock(std::uint32_t timeout_ms);
  // Errors (not held, never locked) are ignored.
  void Unlock();
  // False when another process cut the map short and it could not be grown back; the view must
  // not be touched then (Lock checks this too).
  bool intact() const;

  bool opened() const { return opened_; }
  bool open_attempted() const { return open_attempted_; }
  std::uint32_t size() const { return size_; }
  // The mapped bytes; empty unless opened.
  std::span<std::uint8_t> view() const { return view_; }

 private:
  std::unique_ptr<platform::shared_mapping> mapping_;
  // Made at the first Lock and kept: a thread may wait in it while another releases it.
  std::unique_ptr<platform::named_mutex> mutex_;
  std::mutex mutex_handle_lock_;
  std::string map_name_;
  std::string mutex_name_;
  std::span<std::uint8_t> view_;
  bool opened_ = false;
  bool open_attempted_ = false;
  std::uint32_t size_;
};

// Holds the mutex of a shared memory for a scope when it was obtained in time.
class shared_memory_hold {
 public:
  shared_memory_hold(TSharedMemoryClass& memory, std::uint32_t timeout_ms)
      : memory_(memory), held_(memory.Lock(timeout_ms)) {}
  ~shared_memory_hold() {
    if (held_) memory_.Unlock();
  }
  shared_memory_hold(const shared_memory_hold&) = delete;
  shared_memory_hold& operator=(const shared_memory_hold&) = delete;
  bool held() const { return held_; }

 private:
  TSharedMemoryClass& memory_;
  bool held_;
};

inline constexpr std::string_view kOpenedInterfaceMapName = "VOZUVAVADI";
inline constexpr std::string_view kOpenedInterfaceMutexName = "TKHOSTWIREV1";
inline constexpr std::uint32_t kOpenedInterfaceMapSize = 4096;
inline constexpr std::uint32_t kSharedMapLockTimeoutMs = 1000;
inline constexpr int kInterfaceSlotCount = 4;
// A slot holds at most 168 characters and their terminating NUL.
inline constexpr std::uint32_t kInterfaceSlotSize = 169;

// Offset of slot 1 to 4 in the map (`interface_name_slots`), 0 for any other number.
std::uint32_t interface_slot_offset(int slot);

// Copies the text and its NUL into the map from the offset on, at most max_length bytes, under
// the map's mutex. The offset, or 0 when the map is not open, the range lies outside it, or the
// mutex was not obtained in time (nothing is written then).
std::int32_t shared_map_write(std::string_view text, std::uint32_t offset,
                              std::uint32_t max_length);
// The bytes from the offset up to a NUL or max_length bytes, under the mutex; empty when the map
// is not open or the mutex was not obtained in time.
std::string shared_map_read(std::uint32_t offset, std::uint32_t max_length);

// Frees the slot's entry when its process has ended, then reads it (under one hold of the
// mutex), so a listing shows only interfaces that are open; empty for slots other than 1 to 4.
short_string interface_slot_get(int slot);
// Longer texts are cut to 168 characters; the slot's owner becomes this process (none for an
// empty text); other slots: nothing.
void interface_slot_set(std::string_view text, int slot);

// Frees the entries of processes that have ended, then claims the first empty slot for the text
// (all under one hold of the mutex); nothing when all four are taken.
void register_open_interface(std::string_view text);
// Frees the entries of processes that have ended, then clears the slots this process registered
// whose text contains the trimmed text; entries of other processes that run stay.
void unregister_open_interface(std::string_view text);

// A status line and a trace line for each cross-process object (or the private temporary
// folder) that another user's file kept from this process, and for each driver library the
// trust rule kept from loading, each once per load of the library (the host must be there to
// hear it).
void report_foreign_shared_objects();

void shared_memory_init();
void shared_memory_fini();

}  // namespace qdx
