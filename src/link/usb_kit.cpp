#include "link/usb_kit.h"

#include <array>
#include <exception>
#include <string>

#include "core/settings.h"
#include "core/shared_memory.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "platform/shared_library_loader.h"
#include "platform/paths.h"

namespace qdx {

namespace {

struct kit_entry_name {
  const char* name;
  bool required;
};

// Resolved in this order. Only six are ever called; the rest are resolved so that a kit without
// them is refused.
constexpr std::array<kit_entry_name, kUsbKitEntryCount> kEntryNames = {{
    {"WD_DriverName", false},        {"Stat2Str", true},
    {"EventRegister", true},         {"EventUnregister", true},
    {"EventAlloc", true},            {"EventFree", true},
    {"EventDup", true},              {"WDU_Init", true},
    {"WDU_Uninit", true},            {"WDU_GetDeviceInfo", true},
    {"WDU_SetInterface", true},      {"WDU_ResetPipe", true},
    {"WDU_ResetDevice", true},       {"WDU_Wakeup", true},
    {"WDU_Transfer", true},          {"WDU_HaltTransfer", true},
    {"WDU_TransferDefaultPipe", true}, {"WDU_TransferBulk", true},
    {"WDU_TransferIsoch", true},     {"WDU_TransferInterrupt", true},
    {"ThreadStart", true},           {"ThreadWait", true},
    {"OsEventCreate", true},         {"OsEventClose", true},
    {"OsEventWait", true},           {"OsEventSignal", true},
    {"FreeDllPtr", true},            {"WDU_StreamOpen", false},
    {"WDU_StreamClose", false},      {"WDU_StreamFlush", false},
    {"WDU_StreamRead", false},       {"WDU_StreamWrite", false},
    {"WDU_StreamStart", false},      {"WDU_StreamStop", false},
    {"WDU_StreamGetStatus", false},
}};

enum entry_index : std::size_t {
  kStat2Str = 1,
  kWduInit = 7,
  kWduUninit = 8,
  kWduSetInterface = 10,
  kWduResetPipe = 11,
  kWduTransferBulk = 17,
};

struct usb_kit_state {
  // Read by the kit's own thread without a lock: loading completes before the kit is
  // initialised, and unloading happens only after it has been shut down.
  bool usable = false;
  bool load_attempted = false;
  platform::shared_library library;
  std::array<void*, kUsbKitEntryCount> entries{};
  short_string library_name;
};

constinit unit_state<usb_kit_state> state;

template <class Fn>
Fn entry(entry_index i) {
  return reinterpret_cast<Fn>(state->entries[i]);
}

// A bare name goes to the system's search path.
bool bare_name(std::string_view name) {
  return name.find_first_of("\\/") == std::string_view::npos;
}

// A name that carries a directory is a path in the system's own spelling.
std::string file_system_name(std::string_view name) {
  if (bare_name(name)) return std::string(name);
  return platform::native_path(name);
}

}  // namespace

std::uint8_t version_class_of(std::uint32_t platform, std::uint32_t major, std::uint32_t minor) {
  constexpr std::uint8_t kNineXClasses[] = {1, 2, 3};
  constexpr std::uint32_t kNineXMinors[] = {0, 10, 90};
  if (platform == kPlatformWin32s) return kVersionClassWin32s;
  if (platform == kPlatformWindows9x) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (minor == kNineXMinors[i]) return kNineXClasses[i];
    }
    return kVersionClassOther;
  }
  if (platform != kPlatformWindowsNt) return kVersionClassOther;
  if (major < 5) return kVersionClassNt4;
  // NT 5.0 .. 5.2 are classes 5 .. 7, NT 6.0 .. 6.2 classes 8 .. 10.
  if ((major == 5 || major == 6) && minor <= 2) {
    return static_cast<std::uint8_t>((major == 5 ? 5 : 8) + minor);
  }
  return kVersionClassOther;
}

std::uint8_t windows_version_class() {
  return kVersionClassOther;
}

bool driver_libraries_allowed(std::uint8_t version_class) {
  return version_class > kVersionClassWin95 && version_class != kVersionClassNt4;
}

bool windriver_load(std::string_view file_name) {
  usb_kit_state& s = *state;
  s.library_name = short_string(file_name);
  windriver_unload();
  // The notice names only the last file tried; the trace says where each one was looked for.
  const std::string tried = "windriver_load(" + std::string(file_name) + ")" +
                            (bare_name(file_name) ? " on the search path" : "");
  if (!s.library.open(file_system_name(file_name))) {
    trace_line(tried + " : not loaded (" + s.library.last_error() + ")");
    s.usable = false;
    return false;
  }
  s.usable = true;
  std::string missing;
  // Every name is resolved even after a required one is missing.
  for (std::size_t i = 0; i < kEntryNames.size(); ++i) {
    s.entries[i] = s.library.entry(kEntryNames[i].name);
    if (s.entries[i] != nullptr || !kEntryNames[i].required) continue;
    s.usable = false;
    missing += std::string(missing.empty() ? "" : ", ") + kEntryNames[i].name;
  }
  trace_line(tried + " : " + (s.usable ? "loaded " : "refused, it lacks " + missing + " : ") +
             s.library.mapped_file());
  return s.usable;
}

void windriver_unload() {
  usb_kit_state& s = *state;
  // A refused kit is released too: nothing of it is ever called.
  s.library.close();
  s.entries.fill(nullptr);
  s.usable = false;
}

bool usb_kit_usable() {
  return state->usable;
}

short_string usb_kit_library_name() {
  return state->library_name;
}

bool usb_kit_load_attempted() {
  return state->load_attempted;
}

void usb_kit_forget_load_attempt() {
  state->load_attempted = false;
}

void usb_kit_load_in_order() {
  state->load_attempted = true;
  if (!driver_libraries_allowed(windows_version_class())) return;
  short_string own = just_pathname(module_file_path().view());
  const short_string candidates[] = {
      own + kUsbKitFileName,
      short_string(kUsbKitFileName),
      own + kUsbKitOldFileName,
      short_string(kUsbKitOldFileName),
  };
  for (const short_string& name : candidates) {
    if (windriver_load(name.view())) break;
  }
  // A kit beside the library that another user could have changed is not loaded: said before
  // the kit's own notice.
  report_foreign_shared_objects();
}

bool usb_kit_has_entry(std::string_view name) {
  for (std::size_t i = 0; i < kEntryNames.size(); ++i) {
    if (name == kEntryNames[i].name) return state->entries[i] != nullptr;
  }
  return false;
}

usbkit::status_t windriver_init(usbkit::driver_handle_t& driver, const usbkit::match_entry* table,
                                std::uint32_t table_count, const usbkit::event_table& events,
                                std::uint32_t options) {
  if (!usb_kit_usable()) return usbkit::kUsbKitFailed;
  return entry<usbkit::WDU_Init_fn>(kWduInit)(&driver, table, table_count, &events, options);
}

void windriver_uninit(usbkit::driver_handle_t driver) {
  if (usb_kit_usable()) entry<usbkit::WDU_Uninit_fn>(kWduUninit)(driver);
}

const char* windriver_stat2str(usbkit::status_t status) {
  if (!usb_kit_usable()) return nullptr;
  return entry<usbkit::Stat2Str_fn>(kStat2Str)(status);
}

usbkit::status_t windriver_set_interface(usbkit::device_handle_t device,
                                         std::uint32_t interface_number,
                                         std::uint32_t alternate_setting) {
  if (!usb_kit_usable()) return usbkit::kUsbKitSuccess;
  return entry<usbkit::WDU_SetInterface_fn>(kWduSetInterface)(device, interface_number,
                                                              alternate_setting);
}

usbkit::status_t windriver_reset_pipe(usbkit::device_handle_t device, std::uint32_t pipe) {
  if (!usb_kit_usable()) return usbkit::kUsbKitSuccess;
  return entry<usbkit::WDU_ResetPipe_fn>(kWduResetPipe)(device, pipe);
}

usbkit::status_t windriver_transfer_bulk(usbkit::device_handle_t device, std::uint32_t pipe,
                                         std::uint32_t read_flag, std::uint32_t options,
                                         void* buffer, std::uint32_t size,
                                         std::uint32_t& transferred, std::uint32_t timeout_ms) {
  if (!usb_kit_usable()) return usbkit::kUsbKitSuccess;
  return entry<usbkit::WDU_TransferBulk_fn>(kWduTransferBulk)(device, pipe, read_flag, options,
                                                              buffer, size, &transferred,
                                                              timeout_ms);
}

void usb_kit_init() {
  state.create();
}

void usb_kit_fini() {
  state.release();
}

}  // namespace qdx
