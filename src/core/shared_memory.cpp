#include "core/shared_memory.h"

#include <algorithm>
#include <array>

#include <vector>

#include "core/byte_cursor.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "platform/entropy.h"
#include "platform/named_shm.h"
#include "platform/process.h"
#include "platform/shared_library_loader.h"

namespace qdx {

// --- TSharedMemoryClass ---

TSharedMemoryClass::TSharedMemoryClass(std::string_view map_name, std::uint32_t size,
                                       std::string_view mutex_name)
    : map_name_(map_name), mutex_name_(mutex_name), size_(size) {}

TSharedMemoryClass::~TSharedMemoryClass() {
  if (opened_) Close();
}

bool TSharedMemoryClass::Open(std::uint32_t lock_timeout_ms) {
  if (mapping_) Close();
  open_attempted_ = true;
  try {
    mapping_ = platform::shared_mapping::open(map_name_, size_, lock_timeout_ms);
    if (!mapping_) {
      opened_ = false;
      return false;
    }
    // An opener that finds no other user zeroes the map, shut out from every other opener (a
    // stronger guard than the mutex); left by processes that have all ended, it starts afresh.
    view_ = mapping_->bytes();
    opened_ = true;
    return true;
  } catch (...) {
    mapping_.reset();
    view_ = {};
    opened_ = false;
    return false;
  }
}

void TSharedMemoryClass::Close() {
  opened_ = false;
  mapping_.reset();
  open_attempted_ = false;
  view_ = {};
}

bool TSharedMemoryClass::Lock(std::uint32_t timeout_ms) {
  try {
    platform::named_mutex* mutex = nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_handle_lock_);
      if (!mutex_) mutex_ = platform::named_mutex::open(mutex_name_);
      mutex = mutex_.get();
    }
    if (!mutex) return false;
    platform::mutex_wait result = mutex->lock(timeout_ms);
    if (result != platform::mutex_wait::acquired && result != platform::mutex_wait::abandoned)
      return false;
    // Nobody may touch a map another process cut short; Lock fails rather than let them.
    if (!intact()) {
      mutex->unlock();
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TSharedMemoryClass::intact() const {
  return !mapping_ || mapping_->intact();
}

void TSharedMemoryClass::Unlock() {
  platform::named_mutex* mutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_handle_lock_);
    mutex = mutex_.get();
  }
  if (mutex) mutex->unlock();
}

// --- registry ---

namespace {

constexpr std::uint32_t kFirstSlotOffset = 900;
constexpr std::uint32_t kSlotStride = 200;
constexpr std::size_t kSlotTextMax = kInterfaceSlotSize - 1;
// Each slot's owner lies in the bytes between its text and the next slot: the process id and
// its start time, little-endian.
constexpr std::uint32_t kOwnerOffsetInSlot = 172;
constexpr std::uint32_t kOwnerBytes = 12;
static_assert(kOwnerOffsetInSlot >= kInterfaceSlotSize &&
              kOwnerOffsetInSlot + kOwnerBytes <= kSlotStride);

// The process that wrote an entry; a process id is 0 for an entry without one.
struct slot_owner {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const slot_owner&) const = default;
};

struct foreign_object {
  std::string file;
  std::uint32_t owner_uid = 0;
  std::string refusal;  // a library not loaded: why
};

struct shared_memory_state {
  std::unique_ptr<TSharedMemoryClass> opened_interface_map;
  // This process as an owner; a forked child finds its own.
  slot_owner self;
  // Objects another user's files kept from this process: told once per load.
  std::mutex foreign_lock;
  std::vector<foreign_object> foreign;
  std::size_t foreign_told = 0;
};

constinit unit_state<shared_memory_state> state;

shared_memory_state& st() {
  return *state;
}

slot_owner this_process() {
  shared_memory_state& s = st();
  std::uint32_t pid = platform::process_id();
  if (s.self.pid != pid) s.self = {pid, platform::process_start_time(pid).value_or(0)};
  return s.self;
}

void note_foreign_object(const std::string& file, std::uint32_t owner_uid) {
  shared_memory_state& s = st();
  std::lock_guard<std::mutex> hold(s.foreign_lock);
  for (const foreign_object& known : s.foreign)
    if (known.file == file) return;
  s.foreign.push_back({file, owner_uid, {}});
}

void note_refused_library(const std::string& file, const std::string& reason) {
  shared_memory_state& s = st();
  std::lock_guard<std::mutex> hold(s.foreign_lock);
  for (const foreign_object& known : s.foreign)
    if (known.file == file) return;
  s.foreign.push_back({file, 0, reason});
}

// The open map's bytes, or empty.
std::span<std::uint8_t> map_bytes() {
  TSharedMemoryClass* map = st().opened_interface_map.get();
  if (!map || !map->opened()) return {};
  return map->view();
}

// The window of the map from the offset on, at most max_length bytes; empty outside the map.
std::span<std::uint8_t> window(std::span<std::uint8_t> bytes, std::uint32_t offset,
                               std::uint32_t max_length) {
  if (offset >= bytes.size()) return {};
  return bytes.subspan(offset, std::min<std::size_t>(max_length, bytes.size() - offset));
}

// The rest run with the map's mutex held.
void write_held(std::span<std::uint8_t> bytes, std::uint32_t offset, std::uint32_t max_length,
                std::string_view text) {
  std::span<std::uint8_t> area = window(bytes, offset, max_length);
  byte_writer out(area);
  std::size_t n = std::min(text.size(), area.size());
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
  if (n < area.size()) out.u8(0);
}

std::string read_held(std::span<std::uint8_t> bytes, std::uint32_t offset,
                      std::uint32_t max_length) {
  byte_reader in(window(bytes, offset, max_length));
  std::string text;
  while (!in.at_end()) {
    char c = static_cast<char>(in.u8());
    if (c == '\0') break;
    text += c;
  }
  return text;
}

slot_owner read_owner(std::span<std::uint8_t> bytes, int slot) {
  byte_reader in(window(bytes, interface_slot_offset(slot) + kOwnerOffsetInSlot, kOwnerBytes),
                 byte_order::little);
  slot_owner owner;
  owner.pid = in.u32();
  owner.start_time = in.u64();
  return in.ok() ? owner : slot_owner{};
}

void write_owner(std::span<std::uint8_t> bytes, int slot, const slot_owner& owner) {
  byte_writer out(window(bytes, interface_slot_offset(slot) + kOwnerOffsetInSlot, kOwnerBytes),
                  byte_order::little);
  out.u32(owner.pid);
  out.u64(owner.start_time);
}

// A slot's text and its owner together.
void write_entry(std::span<std::uint8_t> bytes, int slot, std::string_view text) {
  write_held(bytes, interface_slot_offset(slot), kInterfaceSlotSize, text);
  write_owner(bytes, slot, text.empty() ? slot_owner{} : this_process());
}

std::string_view slot_text(std::string_view text) {
  return text.substr(0, kSlotTextMax);
}

// An entry whose process has ended (killed while its interface was open) is freed; an entry that
// names no owner stays, since nothing tells whether its owner still runs. This process's own
// entries are not asked after: it runs.
void drop_entry_if_its_process_ended(std::span<std::uint8_t> bytes, int slot) {
  if (read_held(bytes, interface_slot_offset(slot), kInterfaceSlotSize).empty()) return;
  slot_owner owner = read_owner(bytes, slot);
  if (owner.pid == 0 || owner == this_process()) return;
  if (!platform::process_alive(owner.pid, owner.start_time)) write_entry(bytes, slot, {});
}

void drop_entries_of_ended_processes(std::span<std::uint8_t> bytes) {
  for (int slot = 1; slot <= kInterfaceSlotCount; ++slot) drop_entry_if_its_process_ended(bytes, slot);
}

}  // namespace

std::uint32_t interface_slot_offset(int slot) {
  if (slot < 1 || slot > kInterfaceSlotCount) return 0;
  return kFirstSlotOffset + static_cast<std::uint32_t>(slot - 1) * kSlotStride;
}

std::int32_t shared_map_write(std::string_view text, std::uint32_t offset,
                              std::uint32_t max_length) {
  std::span<std::uint8_t> bytes = map_bytes();
  if (window(bytes, offset, max_length).empty()) return 0;
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return 0;
  write_held(bytes, offset, max_length, text);
  return static_cast<std::int32_t>(offset);
}

std::string shared_map_read(std::uint32_t offset, std::uint32_t max_length) {
  std::span<std::uint8_t> bytes = map_bytes();
  if (window(bytes, offset, max_length).empty()) return {};
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return {};
  return read_held(bytes, offset, max_length);
}

short_string interface_slot_get(int slot) {
  std::uint32_t offset = interface_slot_offset(slot);
  std::span<std::uint8_t> bytes = map_bytes();
  if (offset == 0 || bytes.empty()) return {};
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return {};
  // What a reader lists is true: an interface of a process that ended is not open.
  drop_entry_if_its_process_ended(bytes, slot);
  return short_string(read_held(bytes, offset, kInterfaceSlotSize));
}

void interface_slot_set(std::string_view text, int slot) {
  std::span<std::uint8_t> bytes = map_bytes();
  if (interface_slot_offset(slot) == 0 || bytes.empty()) return;
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return;
  write_entry(bytes, slot, slot_text(text));
}

void register_open_interface(std::string_view text) {
  std::span<std::uint8_t> bytes = map_bytes();
  if (bytes.empty() || text.empty()) return;
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return;
  drop_entries_of_ended_processes(bytes);
  for (int slot = 1; slot <= kInterfaceSlotCount; ++slot) {
    if (!read_held(bytes, interface_slot_offset(slot), kInterfaceSlotSize).empty()) continue;
    write_entry(bytes, slot, slot_text(text));
    return;
  }
}

void unregister_open_interface(std::string_view text) {
  short_string wanted = trim_both(text);
  std::span<std::uint8_t> bytes = map_bytes();
  if (wanted.empty() || bytes.empty()) return;
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return;
  drop_entries_of_ended_processes(bytes);
  const slot_owner self = this_process();
  for (int slot = 1; slot <= kInterfaceSlotCount; ++slot) {
    if (!(read_owner(bytes, slot) == self)) continue;
    short_string trimmed =
        trim_both(read_held(bytes, interface_slot_offset(slot), kInterfaceSlotSize));
    if (trimmed.empty() || trimmed.view().find(wanted.view()) == std::string_view::npos) continue;
    write_entry(bytes, slot, {});
  }
}

void report_foreign_shared_objects() {
  shared_memory_state& s = st();
  std::vector<foreign_object> untold;
  {
    std::lock_guard<std::mutex> hold(s.foreign_lock);
    untold.assign(s.foreign.begin() + static_cast<std::ptrdiff_t>(s.foreign_told),
                  s.foreign.end());
    s.foreign_told = s.foreign.size();
  }
  for (const foreign_object& f : untold) {
    std::string line = !f.refusal.empty()
                           ? "Notice - Driver library not loaded: " + f.file + " " + f.refusal
                           : "Warning - " + f.file + " belongs to user " +
                                 platform::user_name(f.owner_uid) + " (" +
                                 std::to_string(f.owner_uid) + "); this process does not use it.";
    status_line(line);
    trace_line(line);
  }
}

void shared_memory_init() {
  shared_memory_state& s = state.create();
  platform::set_foreign_object_observer(note_foreign_object);
  platform::set_refused_library_observer(note_refused_library);
  s.opened_interface_map = std::make_unique<TSharedMemoryClass>(
      kOpenedInterfaceMapName, kOpenedInterfaceMapSize, kOpenedInterfaceMutexName);
  // A map that does not open leaves the registry silent.
  s.opened_interface_map->Open(kSharedMapLockTimeoutMs);
}

void shared_memory_fini() {
  platform::set_foreign_object_observer(nullptr);
  platform::set_refused_library_observer(nullptr);
  state.release();
}

}  // namespace qdx
