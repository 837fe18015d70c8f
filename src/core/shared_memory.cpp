#include "core/shared_memory.h"

#include <algorithm>
#include <array>

#include "core/byte_cursor.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "platform/entropy.h"
#include "platform/named_shm.h"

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

struct own_entry {
  bool held = false;
  std::string text;
};

struct shared_memory_state {
  std::unique_ptr<TSharedMemoryClass> opened_interface_map;
  // Entries this process wrote, by slot number; a forked child starts with none of its own.
  std::array<own_entry, kInterfaceSlotCount + 1> own{};
  std::uint32_t own_pid = 0;
};

constinit unit_state<shared_memory_state> state;

shared_memory_state& st() {
  return *state;
}

std::array<own_entry, kInterfaceSlotCount + 1>& own_entries() {
  shared_memory_state& s = st();
  std::uint32_t pid = platform::process_id();
  if (s.own_pid != pid) {
    s.own = {};
    s.own_pid = pid;
  }
  return s.own;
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

// Both run with the map's mutex held.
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

std::string_view slot_text(std::string_view text) {
  return text.substr(0, kSlotTextMax);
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
  if (offset == 0) return {};
  return short_string(shared_map_read(offset, kInterfaceSlotSize));
}

void interface_slot_set(std::string_view text, int slot) {
  std::uint32_t offset = interface_slot_offset(slot);
  if (offset == 0) return;
  shared_map_write(slot_text(text), offset, kInterfaceSlotSize);
}

void register_open_interface(std::string_view text) {
  std::span<std::uint8_t> bytes = map_bytes();
  if (bytes.empty() || text.empty()) return;
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return;
  for (int slot = 1; slot <= kInterfaceSlotCount; ++slot) {
    std::uint32_t offset = interface_slot_offset(slot);
    if (!read_held(bytes, offset, kInterfaceSlotSize).empty()) continue;
    write_held(bytes, offset, kInterfaceSlotSize, slot_text(text));
    own_entries()[slot] = own_entry{true, std::string(slot_text(text))};
    return;
  }
}

void unregister_open_interface(std::string_view text) {
  short_string wanted = trim_both(text);
  std::span<std::uint8_t> bytes = map_bytes();
  if (wanted.empty() || bytes.empty()) return;
  shared_memory_hold hold(*st().opened_interface_map, kSharedMapLockTimeoutMs);
  if (!hold.held()) return;
  auto& own = own_entries();
  for (int slot = 1; slot <= kInterfaceSlotCount; ++slot) {
    own_entry& entry = own[slot];
    if (!entry.held) continue;
    std::uint32_t offset = interface_slot_offset(slot);
    std::string content = read_held(bytes, offset, kInterfaceSlotSize);
    // Another process cleared it and may have claimed it since: no longer ours.
    if (content != entry.text) {
      entry = {};
      continue;
    }
    short_string trimmed = trim_both(content);
    if (trimmed.empty() || trimmed.view().find(wanted.view()) == std::string_view::npos) continue;
    write_held(bytes, offset, kInterfaceSlotSize, {});
    entry = {};
  }
}

void shared_memory_init() {
  shared_memory_state& s = state.create();
  s.own_pid = platform::process_id();
  s.opened_interface_map = std::make_unique<TSharedMemoryClass>(
      kOpenedInterfaceMapName, kOpenedInterfaceMapSize, kOpenedInterfaceMutexName);
  // A map that does not open leaves the registry silent.
  s.opened_interface_map->Open(kSharedMapLockTimeoutMs);
}

void shared_memory_fini() {
  state.release();
}

}  // namespace qdx
