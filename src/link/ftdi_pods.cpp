/*
 * Loads the FTDI library at run time, lists the attached pods whose serial number and description
 * carry the expected prefixes, and moves raw bytes to and from one open pod. The port driver comes
 * in through a pod list object and its stream carrier, which hold no data of their own and forward
 * to the free functions. Those functions share one unit state: the resolved entries, the two text
 * tables, the open handle and the status of the latest call. The state has to be created by
 * ftdi_init before anything else runs, and a pod must be opened before bytes can move.
 */
#include "link/ftdi_pods.h"

#include <algorithm>
#include <array>
#include <exception>

#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/unit_state.h"
#include "link/ftdi_api.h"
#include "link/port_driver.h"
#include "platform/shared_library_loader.h"

namespace qdx {

namespace {

using namespace ftdi_api;

// Selectors a caller passes to ftdi_pod_list::field: 1 and 3 both give the serial number, 2 and 99
// both give the description, and other values give an empty text.
constexpr std::int32_t kSelectorId = 1;
constexpr std::int32_t kSelectorName = 2;
constexpr std::int32_t kSelectorSecondId = 3;
constexpr std::int32_t kSelectorWhole = 99;
constexpr std::uint32_t kUserAreaProbeBytes = 1;

// The resolved entries, in the order the library is searched (the listing call twice: once
// for its count form, once for its by-index form).
struct ftdi_entries {
  FT_Open_fn open = nullptr;
  FT_OpenEx_fn open_ex = nullptr;
  FT_Close_fn close = nullptr;
  FT_Read_fn read = nullptr;
  FT_Write_fn write = nullptr;
  FT_SetBaudRate_fn set_baud_rate = nullptr;
  FT_SetDataCharacteristics_fn set_data_characteristics = nullptr;
  FT_SetFlowControl_fn set_flow_control = nullptr;
  FT_ResetDevice_fn reset_device = nullptr;
  FT_SetDtr_fn set_dtr = nullptr;
  FT_ClrDtr_fn clr_dtr = nullptr;
  FT_SetRts_fn set_rts = nullptr;
  FT_ClrRts_fn clr_rts = nullptr;
  FT_GetModemStatus_fn get_modem_status = nullptr;
  FT_SetChars_fn set_chars = nullptr;
  FT_Purge_fn purge = nullptr;
  FT_SetTimeouts_fn set_timeouts = nullptr;
  FT_GetQueueStatus_fn get_queue_status = nullptr;
  FT_ListDevices_fn list_count = nullptr;
  FT_ListDevices_fn list_by_index = nullptr;
  FT_EE_UARead_fn ee_ua_read = nullptr;
  FT_EE_UAWrite_fn ee_ua_write = nullptr;
  FT_EE_Program_fn ee_program = nullptr;
  FT_EE_Read_fn ee_read = nullptr;
  FT_SetLatencyTimer_fn set_latency_timer = nullptr;
};

// The byte stream of an open pod, as the transport switch sees it.
class ftdi_stream_carrier final : public pod_carrier {
 public:
  // Blocks the calling thread for 200000 microseconds, a fifth of a second, after the reset and
  // purges, even when no pod is open and ftdi_reset has returned at once.
  void flush() override {
    ftdi_reset();
    delay_in_microseconds_no_async(kFtdiFlushSettleUs);
  }
  std::int32_t bytes_waiting() override { return ftdi_bytes_waiting(); }
  std::size_t read(std::span<std::uint8_t> into) override { return ftdi_read(into); }
  std::int32_t status() override { return static_cast<std::int32_t>(ftdi_last_status()); }
  // Writes the frame and returns without waiting for the reply, which the caller collects through
  // bytes_waiting and read. The two unnamed parameters have no effect on a byte stream.
  void exchange(std::span<const std::uint8_t> frame, std::int32_t, bool) override {
    ftdi_write(frame);
  }
};

// The port driver's FTDI pod list.
class ftdi_pod_list final : public pod_source {
 public:
  // Rebuilds the list from scratch, which also closes the open pod, so a carrier obtained earlier
  // has nothing to talk to afterwards.
  std::int32_t enumerate() override {
    ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
    return ftdi_device_count();
  }
  std::int32_t count() const override { return ftdi_device_count(); }
  short_string field(std::int32_t index, std::int32_t selector) const override {
    if (selector == kSelectorId || selector == kSelectorSecondId) return ftdi_serial_number(index);
    if (selector == kSelectorName || selector == kSelectorWhole) return ftdi_description(index);
    return {};
  }
  // The carrier returned belongs to this list and lives in the unit state, so callers must not
  // delete it or keep it past ftdi_fini. Index counts from 1 here, as in ftdi_open_device.
  pod_carrier* open(std::int32_t index) override {
    return ftdi_open_device(index) ? &carrier_ : nullptr;
  }
  void close() override { ftdi_close_device(); }

 private:
  ftdi_stream_carrier carrier_;
};

using ftdi_text = bounded_string<kFtdiTextMax>;

// The tables are parallel: the same slot in both describes one pod, and slots from pod_count
// upwards are empty.
struct ftdi_state {
  platform::shared_library library;
  // True when every name in resolve_all was found. A library may be mapped while this is still
  // false, and then callable refuses its entries.
  bool usable = false;
  ftdi_entries entries;
  std::array<ftdi_text, kFtdiMaxPods> serial_numbers{};
  std::array<ftdi_text, kFtdiMaxPods> descriptions{};
  std::int32_t pod_count = 0;
  // Stays true after a scan that found nothing, so ftdi_device_count does not scan again each time
  // it is asked about an empty list.
  bool list_built = false;
  ft_handle handle = nullptr;
  bool device_open = false;
  ft_status last_status = kOk;
  ftdi_pod_list pods;
};

// Constant initialisation keeps this independent of the start-up order of other static objects;
// the state inside comes into being in ftdi_init.
constinit unit_state<ftdi_state> state;

ftdi_state& st() {
  return state.get();
}

// Gate for calls into the library. The null test alone would not do, because a library with one
// missing name still leaves the other slots filled.
template <class F>
bool callable(F entry) {
  return st().usable && entry != nullptr;
}

// Texts pass through a buffer as long as the longest the library writes; only the first 49
// characters are kept.
struct text_buffer {
  std::array<char, kListTextBytes> chars{};
  // Ends the text at index 49 before reading it, so a 60-character description keeps its
  // characters 0 to 48, while a shorter one ends at the zero the library wrote.
  ftdi_text text() {
    chars[kFtdiTextMax] = '\0';
    chars.back() = '\0';
    return ftdi_text(std::string_view(chars.data()));
  }
};

// Asks for one text of one device and hands the status back instead of storing it; the two
// wrappers below put it in last_status. The output is cleared first, so a failure leaves it empty.
ft_status list_text(std::int32_t index, std::uint32_t flags, short_string& out) {
  ftdi_state& s = st();
  out.clear();
  if (!callable(s.entries.list_by_index)) return kLibraryNotLoaded;
  text_buffer buffer;
  // With the by-index flags the library expects the index itself in the pointer argument, not the
  // address of a variable holding it.
  void* device = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
  ft_status status = s.entries.list_by_index(device, buffer.chars.data(), flags);
  if (status == kOk) out = buffer.text();
  return status;
}

// Compares in upper case, so "tvk-1" matches "TVK". A text shorter than the prefix fails because
// its head is shorter too: "TV" does not match "TVK". An empty prefix matches any text.
bool begins_with(std::string_view text, std::string_view prefix) {
  short_string head = upper_case(text.substr(0, std::min(text.size(), prefix.size())));
  return head == upper_case(prefix);
}

void clear_tables() {
  ftdi_state& s = st();
  s.serial_numbers.fill({});
  s.descriptions.fill({});
}

template <class Entry>
bool resolve(platform::shared_library& library, Entry& slot, const char* name) {
  slot = reinterpret_cast<Entry>(library.entry(name));
  if (slot) return true;
  status_line(std::string(name) + " not found in TVK USB-FTDI DLL.");
  return false;
}

// Uses &= rather than && so that the search goes on after a miss and each missing name gets its
// own status line.
bool resolve_all(platform::shared_library& lib, ftdi_entries& e) {
  bool all = true;
  all &= resolve(lib, e.open, "FT_Open");
  all &= resolve(lib, e.open_ex, "FT_OpenEx");
  all &= resolve(lib, e.close, "FT_Close");
  all &= resolve(lib, e.read, "FT_Read");
  all &= resolve(lib, e.write, "FT_Write");
  all &= resolve(lib, e.set_baud_rate, "FT_SetBaudRate");
  all &= resolve(lib, e.set_data_characteristics, "FT_SetDataCharacteristics");
  all &= resolve(lib, e.set_flow_control, "FT_SetFlowControl");
  all &= resolve(lib, e.reset_device, "FT_ResetDevice");
  all &= resolve(lib, e.set_dtr, "FT_SetDtr");
  all &= resolve(lib, e.clr_dtr, "FT_ClrDtr");
  all &= resolve(lib, e.set_rts, "FT_SetRts");
  all &= resolve(lib, e.clr_rts, "FT_ClrRts");
  all &= resolve(lib, e.get_modem_status, "FT_GetModemStatus");
  all &= resolve(lib, e.set_chars, "FT_SetChars");
  all &= resolve(lib, e.purge, "FT_Purge");
  all &= resolve(lib, e.set_timeouts, "FT_SetTimeouts");
  all &= resolve(lib, e.get_queue_status, "FT_GetQueueStatus");
  all &= resolve(lib, e.list_count, "FT_ListDevices");
  all &= resolve(lib, e.list_by_index, "FT_ListDevices");
  all &= resolve(lib, e.ee_ua_read, "FT_EE_UARead");
  all &= resolve(lib, e.ee_ua_write, "FT_EE_UAWrite");
  all &= resolve(lib, e.ee_program, "FT_EE_Program");
  all &= resolve(lib, e.ee_read, "FT_EE_Read");
  all &= resolve(lib, e.set_latency_timer, "FT_SetLatencyTimer");
  return all;
}

}  // namespace

bool ftdi_usable() {
  return st().usable;
}

// Any earlier library is unloaded first, along with its open pod. False covers a file that did not
// open, a missing entry and an exception; in the missing-entry case the file stays mapped, but
// unusable, until the next unload.
bool ftdi_load_library(const std::string& file) {
  ftdi_unload_library();
  ftdi_state& s = st();
  try {
    if (!s.library.open(file)) return false;
    s.usable = resolve_all(s.library, s.entries);
  } catch (const std::exception&) {
    ftdi_unload_library();
  }
  return s.usable;
}

void ftdi_unload_library() {
  // The pod must be closed while the library is still mapped, since closing calls its FT_Close
  // entry. Clearing the entries afterwards removes pointers into unmapped code.
  ftdi_close_device();
  ftdi_state& s = st();
  // A library with a missing entry is released too, so no handle outlives its use.
  s.library.close();
  s.entries = ftdi_entries{};
  s.usable = false;
  s.device_open = false;
  s.handle = nullptr;
}

std::string ftdi_loaded_file() {
  return st().library.mapped_file();
}

// Zero can mean no devices, a failed call or no library; last_status tells them apart.
std::int32_t GetFTDeviceCount() {
  ftdi_state& s = st();
  if (!callable(s.entries.list_count)) {
    s.last_status = kLibraryNotLoaded;
    return 0;
  }
  std::uint32_t number = 0;
  s.last_status = s.entries.list_count(&number, nullptr, kListNumberOnly);
  if (s.last_status != kOk) return 0;
  // Capped at the largest signed value, because a count such as 0x80000000 would turn negative in
  // the conversion.
  return static_cast<std::int32_t>(std::min<std::uint32_t>(number, 0x7FFFFFFF));
}

bool GetFTDeviceSerialNo(std::int32_t index, short_string& serial) {
  st().last_status = list_text(index, kListByIndexSerial, serial);
  return st().last_status == kOk;
}

bool GetFTDeviceDescription(std::int32_t index, short_string& description) {
  st().last_status = list_text(index, kListByIndexDescription, description);
  return st().last_status == kOk;
}

// Fills the tables without gaps: if devices 0 and 2 match and device 1 does not, they become pods
// 1 and 2. The library's own index is not kept, which is why opening goes by serial number.
void ftdi_build_device_list(std::string_view serial_prefix, std::string_view description_prefix) {
  ftdi_state& s = st();
  s.list_built = true;
  s.pod_count = 0;
  ftdi_close_device();
  clear_tables();
  std::int32_t number = std::min(GetFTDeviceCount(), kFtdiMaxListedDevices);
  for (std::int32_t index = 0; index < number; ++index) {
    short_string serial;
    // A device whose serial number cannot be read or does not match is skipped before its
    // description is asked for, saving a library call.
    if (!GetFTDeviceSerialNo(index, serial) || !begins_with(serial, serial_prefix)) continue;
    short_string description;
    // The count test keeps a 20th matching pod from being written past the end of the 19-slot
    // tables.
    if (!GetFTDeviceDescription(index, description) ||
        !begins_with(description, description_prefix) || s.pod_count >= kFtdiMaxPods) {
      continue;
    }
    s.serial_numbers[static_cast<std::size_t>(s.pod_count)] = serial;
    s.descriptions[static_cast<std::size_t>(s.pod_count)] = description;
    ++s.pod_count;
  }
}

bool ftdi_list_built() {
  return st().list_built;
}

std::int32_t ftdi_device_count() {
  if (!st().list_built) ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
  return st().pod_count;
}

// Does not build the list itself. Before the first scan pod_count is 0, so every n gives an empty
// text.
short_string ftdi_serial_number(std::int32_t n) {
  if (n < 1 || n > st().pod_count) return {};
  return st().serial_numbers[static_cast<std::size_t>(n - 1)];
}

short_string ftdi_description(std::int32_t n) {
  if (n < 1 || n > st().pod_count) return {};
  return st().descriptions[static_cast<std::size_t>(n - 1)];
}

// Stores the handle but leaves device_open alone; ftdi_open_device sets that flag, and the
// transfer and close functions test it. A failed open leaves the stored handle as it was.
bool Open_USB_Device_By_Serial_Number(std::string_view serial) {
  ftdi_state& s = st();
  if (!callable(s.entries.open_ex)) {
    s.last_status = kLibraryNotLoaded;
    return false;
  }
  text_buffer buffer;
  std::string_view kept = serial.substr(0, std::min(serial.size(), kFtdiTextMax));
  // At most 49 characters go into a zero-filled buffer, so the text handed to the library stays
  // terminated.
  std::copy(kept.begin(), kept.end(), buffer.chars.begin());
  ft_handle handle = nullptr;
  s.last_status = s.entries.open_ex(buffer.chars.data(), kOpenBySerialNumber, &handle);
  if (s.last_status != kOk) return false;
  s.handle = handle;
  return true;
}

// The range test comes before the close, so a bad n leaves the open pod as it is. The test may
// itself build the list when that has not been done yet.
bool ftdi_open_device(std::int32_t n) {
  if (n < 1 || n > ftdi_device_count()) return false;
  ftdi_close_device();
  ftdi_state& s = st();
  if (!Open_USB_Device_By_Serial_Number(ftdi_serial_number(n))) return false;
  // The time-outs and latency do not decide the result: once the serial number has opened, the pod
  // counts as open. last_status ends up holding the outcome of the latency call.
  s.last_status = callable(s.entries.set_timeouts)
                      ? s.entries.set_timeouts(s.handle, kFtdiTimeoutMs, kFtdiTimeoutMs)
                      : kLibraryNotLoaded;
  s.last_status = callable(s.entries.set_latency_timer)
                      ? s.entries.set_latency_timer(s.handle, kFtdiLatencyMs)
                      : kLibraryNotLoaded;
  s.device_open = true;
  return true;
}

// Does nothing when no pod is open, so several callers can close in turn. The handle is dropped
// even if the library reports a failure, and last_status keeps that report.
void ftdi_close_device() {
  ftdi_state& s = st();
  if (!s.device_open) return;
  s.last_status = callable(s.entries.close) ? s.entries.close(s.handle) : kLibraryNotLoaded;
  s.device_open = false;
  s.handle = nullptr;
}

bool ftdi_device_open() {
  return st().device_open;
}

// The steps run regardless of one another's outcome, each replacing last_status, so what remains
// afterwards is the status of the user area read.
void ftdi_reset() {
  ftdi_state& s = st();
  if (!s.device_open) return;
  ftdi_entries& e = s.entries;
  s.last_status = callable(e.reset_device) ? e.reset_device(s.handle) : kLibraryNotLoaded;
  s.last_status = callable(e.purge) ? e.purge(s.handle, kPurgeReceive) : kLibraryNotLoaded;
  s.last_status = callable(e.purge) ? e.purge(s.handle, kPurgeTransmit) : kLibraryNotLoaded;
  std::uint8_t probe[kUserAreaProbeBytes] = {};
  std::uint32_t moved = 0;
  s.last_status = callable(e.ee_ua_read) ? e.ee_ua_read(s.handle, probe, kUserAreaProbeBytes, &moved)
                                         : kLibraryNotLoaded;
}

// Calls on a closed pod never reach the library: its handle is gone.
std::int32_t ftdi_bytes_waiting() {
  ftdi_state& s = st();
  if (!s.device_open) return 0;
  std::uint32_t waiting = 0;
  s.last_status = callable(s.entries.get_queue_status)
                      ? s.entries.get_queue_status(s.handle, &waiting)
                      : kLibraryNotLoaded;
  // A failed query reads as an empty queue; last_status shows the difference.
  if (s.last_status != kOk) return 0;
  return static_cast<std::int32_t>(std::min<std::uint32_t>(waiting, 0x7FFFFFFF));
}

// Returns how many bytes the library took, which can be fewer than given. The cap keeps a wrong
// count from exceeding the caller's own size.
std::uint32_t ftdi_write(std::span<const std::uint8_t> bytes) {
  ftdi_state& s = st();
  if (!s.device_open) return 0;
  if (!callable(s.entries.write)) {
    s.last_status = kLibraryNotLoaded;
    return 0;
  }
  std::uint32_t moved = 0;
  // The library's face takes a writable buffer but only reads it.
  s.last_status = s.entries.write(s.handle, const_cast<std::uint8_t*>(bytes.data()),
                                  static_cast<std::uint32_t>(bytes.size()), &moved);
  return std::min<std::uint32_t>(moved, static_cast<std::uint32_t>(bytes.size()));
}

// A read that times out can return fewer bytes than asked for, so callers must go by the returned
// count. Capping it at the buffer size lets them slice the buffer with it.
std::uint32_t ftdi_read(std::span<std::uint8_t> into) {
  ftdi_state& s = st();
  if (!s.device_open) return 0;
  if (!callable(s.entries.read)) {
    s.last_status = kLibraryNotLoaded;
    return 0;
  }
  std::uint32_t moved = 0;
  s.last_status = s.entries.read(s.handle, into.data(), static_cast<std::uint32_t>(into.size()),
                                 &moved);
  return std::min<std::uint32_t>(moved, static_cast<std::uint32_t>(into.size()));
}

std::uint32_t ftdi_last_status() {
  return st().last_status;
}

// Tries the full path beside this module first, then the bare name through the system's own
// search. The pod list is registered even if both fail; it then lists no pods.
void ftdi_init() {
  ftdi_state& s = state.create();
  clear_tables();
  if (!ftdi_load_library(platform::own_directory_file(kFtdiLibraryFile))) {
    ftdi_load_library(std::string(kFtdiLibraryFile));
  }
  set_pod_source(kPodFtdi, &s.pods);
}

// Unregisters before releasing, since the port driver holds a pointer into the state, and leaves a
// source that someone else installed in place. The first test lets it run without a matching
// ftdi_init.
void ftdi_fini() {
  if (!state.exists()) return;
  if (get_pod_source(kPodFtdi) == &st().pods) set_pod_source(kPodFtdi, nullptr);
  ftdi_close_device();
  ftdi_unload_library();
  state.release();
}

}  // namespace qdx
