#include "link/osbdm_link.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "core/msgbox.h"
#include "core/shared_memory.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/link_packet.h"
#include "link/osbdm_api.h"
#include "link/port_driver.h"
#include "platform/shared_library_loader.h"

namespace qdx {

namespace {

using namespace osbdm_api;

constexpr std::int32_t kSelectorId = 1;
constexpr std::int32_t kSelectorName = 2;
constexpr std::int32_t kSelectorSecondId = 3;
constexpr std::int32_t kSelectorWhole = 99;
constexpr std::size_t kSerialMax = 50;
constexpr std::uint8_t kResultFailed = 0;
constexpr std::uint8_t kBootloaderCircuit = 0;
constexpr std::uint8_t kArchitectureCount = 10;
constexpr std::uint8_t kTargetCfv234 = 0;
constexpr std::uint8_t kOsbdmIdWithoutS08 = 6;
constexpr std::uint8_t kFirmwareKindBit = 0x01;

constexpr std::array<std::string_view, kArchitectureCount> kArchitectureNames = {
    "CFV234", "CFV1", "S08", "RS08", "S12", "DSC", "CoreTypeUnknown", "Kinetis", "Qorivva", "S12Z",
};
constexpr std::uint8_t kTargetS08 = 2;
constexpr std::uint8_t kTargetRs08 = 3;
constexpr std::string_view kUnsupportedPattern = "Architecture_Not_Supported.*";
// By target type; the CFV234 entry is the generic firmware's.
constexpr std::array<std::string_view, kArchitectureCount> kFirmwarePatterns = {
    "osbdmvqs_generic_cfv234.*", "osbdmvqs_cfv1.*", "osbdmvqs_s08.*", "osbdmvqs_rs08.*",
    "osbdmvqs_s12.*",            "osbdmvqs_dsc.*",  kUnsupportedPattern, "osbdmvqs_arm.*",
    "osbdmvqs_eppc.*",           "osbdmvqs_s12z.*",
};
constexpr std::array<std::string_view, 2> kFirmwareKindNames = {"", "Embedded"};

constexpr std::string_view kDeviceName = "Embedded OSBDM/OSJTAG Device";
constexpr std::string_view kBootloaderDeviceName = "Embedded OSBDM/OSJTAG Device - Bootloader Mode";
constexpr std::string_view kNotLoaded = " - ERROR - the library is not loaded. 35789.";

// The commands the circuit's firmware runs itself.
constexpr std::uint8_t kRelayedCommands[] = {0, 1, 2, 5, 16, 17, 51, 52, 170};
constexpr std::uint8_t kFirstRelayedBlockCommand = 64;
constexpr std::uint8_t kLastRelayedBlockCommand = 76;

struct osbdm_entries {
  osbdm_DLL_VERSION_fn dll_version = nullptr;
  osbdm_open_fn open = nullptr;
  osbdm_close_fn close = nullptr;
  osbdm_init_fn init = nullptr;
  osbdm_init_hardware_fn init_hardware = nullptr;
  osbdmAPI_exchange_special_feature_command_fn exchange_special_feature = nullptr;
  osbdm_get_version_fn get_version = nullptr;
  osbdm_set_speed_fn set_speed = nullptr;
  osbdm_get_speed_fn get_speed = nullptr;
  osbdm_target_reset_fn target_reset = nullptr;
  osbdm_target_halt_fn target_halt = nullptr;
  osbdm_target_go_fn target_go = nullptr;
  osbdm_target_step_fn target_step = nullptr;
  osbdm_bootloader_open_device_fn bootloader_open_device = nullptr;
  osbdm_bootloader_erase_flash_block_fn bootloader_erase_flash_block = nullptr;
  osbdm_bootloader_program_flash_block_fn bootloader_program_flash_block = nullptr;
  osbdm_bootloader_verify_flash_block_fn bootloader_verify_flash_block = nullptr;
  osbdm_write_block_fn write_block = nullptr;
  osbdm_read_block_fn read_block = nullptr;
  osbdm_write_fill_fn write_fill = nullptr;
};

struct circuit_entry {
  short_string name;
  short_string description;
  bounded_string<kSerialMax> serial;
};

// The circuit's pod packets: sent whole, the reply kept for reads to consume.
class osbdm_packet_carrier final : public packet_pod_carrier {
 public:
  // A status of 1 is no error for the link.
  std::int32_t status() override {
    std::uint8_t e = osbdm_last_error_status();
    return e > 1 ? e : 0;
  }

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    return osbdm_sendpacket(payload);
  }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t timeout_ms) override {
    std::uint32_t n = 0;
    if (!osbdm_receivepacket(into, n, timeout_ms)) return -1;
    return static_cast<std::int32_t>(n);
  }
  void reset_device() override { osbdm_reset_device(); }
};

// The port driver's OSBDM pod list.
class osbdm_pod_list final : public pod_source {
 public:
  std::int32_t enumerate() override {
    if (!osbdm_load_attempted()) {
      try {
        external_load_osbdm_library();
      } catch (const std::exception&) {
      }
    }
    osbdm_enumerate_usb_devices();
    return osbdm_device_count();
  }
  std::int32_t count() const override { return osbdm_device_count(); }
  short_string field(std::int32_t index, std::int32_t selector) const override {
    if (selector == kSelectorId || selector == kSelectorSecondId) return osbdm_serial_number(index);
    if (selector == kSelectorName || selector == kSelectorWhole) return osbdm_device_name(index);
    return {};
  }
  pod_carrier* open(std::int32_t index) override {
    if (index < 1 || index > osbdm_device_count()) return nullptr;
    // Circuits of one architecture share their name: the serial number tells them apart.
    short_string serial = osbdm_serial_number(index);
    short_string key = serial.size() > 0 ? serial : osbdm_device_name(index);
    return osbdm_open_device(key) ? &carrier_ : nullptr;
  }
  void close() override { osbdm_close_device(); }

 private:
  osbdm_packet_carrier carrier_;
};

struct osbdm_state {
  platform::shared_library library;
  bool usable = false;
  bool load_attempted = false;
  osbdm_entries entries;
  osbdm_version_values version;
  std::vector<circuit_entry> circuits;
  bool device_open = false;
  short_string last_name;
  std::array<std::uint8_t, kExchangeBufferBytes> exchange{};
  std::uint32_t reply_length = 0;
  osbdm_command_class_type command_class = OSBDM_handled_in_PC;
  osbdm_pod_list pods;
};

constinit unit_state<osbdm_state> state;

osbdm_state& st() {
  return state.get();
}

short_string number(std::uint32_t n) {
  return long_to_str(static_cast<std::int32_t>(n));
}

std::string_view truth(bool b) {
  return b ? "TRUE" : "FALSE";
}

void trace_result(bool result) {
  trace_line(short_string("Result is ") + truth(result));
}

void trace_status() {
  trace_line(short_string("osbdm_last_error_status = ") + hex_long(st().version.last_error_status));
}

// An operation that needs the library: false (with its trace) when it is not usable.
bool library_ready(std::string_view operation) {
  if (st().usable) return true;
  trace_line(short_string(operation) + kNotLoaded);
  return false;
}

template <class Entry>
void link_function_to_dll(platform::shared_library& library, Entry& slot, const char* name) {
  slot = reinterpret_cast<Entry>(library.entry(name));
  if (!slot) {
    st().usable = false;
    trace_line(short_string("link_function_to_dll : DLL Load ERROR : ") + name + " not assigned(" +
               library.last_error() + ").");
  } else {
    trace_line(short_string("link_function_to_dll : ") + name + " linked properly.");
  }
}

void link_all(platform::shared_library& lib, osbdm_entries& e) {
  link_function_to_dll(lib, e.dll_version, "osbdm_DLL_VERSION");
  link_function_to_dll(lib, e.open, "osbdm_open");
  link_function_to_dll(lib, e.close, "osbdm_close");
  link_function_to_dll(lib, e.init, "osbdm_init");
  link_function_to_dll(lib, e.init_hardware, "osbdm_init_hardware");
  link_function_to_dll(lib, e.exchange_special_feature,
                       "osbdmAPI_exchange_special_feature_command");
  link_function_to_dll(lib, e.get_version, "osbdm_get_version");
  link_function_to_dll(lib, e.set_speed, "osbdm_set_speed");
  link_function_to_dll(lib, e.get_speed, "osbdm_get_speed");
  link_function_to_dll(lib, e.target_reset, "osbdm_target_reset");
  link_function_to_dll(lib, e.target_halt, "osbdm_target_halt");
  link_function_to_dll(lib, e.target_go, "osbdm_target_go");
  link_function_to_dll(lib, e.target_step, "osbdm_target_step");
  link_function_to_dll(lib, e.bootloader_open_device, "osbdm_bootloader_open_device");
  link_function_to_dll(lib, e.bootloader_erase_flash_block, "osbdm_bootloader_erase_flash_block");
  link_function_to_dll(lib, e.bootloader_program_flash_block,
                       "osbdm_bootloader_program_flash_block");
  link_function_to_dll(lib, e.bootloader_verify_flash_block,
                       "osbdm_bootloader_verify_flash_block");
  link_function_to_dll(lib, e.write_block, "osbdm_write_block");
  link_function_to_dll(lib, e.read_block, "osbdm_read_block");
  link_function_to_dll(lib, e.write_fill, "osbdm_write_fill");
}

// The library's own close; the circuit's debug session is not told.
void library_close() {
  if (st().usable) st().entries.close();
}

osbdm_command_class_type classify(std::span<const std::uint8_t> packet) {
  if (packet[0] != kLinkExtendedCommand) return OSBDM_ILLEGAL;
  std::uint8_t code = packet[1];
  if (code == kLinkShiftSpeed) return OSBDM_handled_in_PC;
  if (code >= kFirstRelayedBlockCommand && code <= kLastRelayedBlockCommand) {
    return OSBDM_send_to_OSBDM;
  }
  for (std::uint8_t relayed : kRelayedCommands) {
    if (code == relayed) return OSBDM_send_to_OSBDM;
  }
  return OSBDM_ILLEGAL;
}

// Library calls with a data block: the library's face takes a writable pointer but reads only.
std::uint8_t* library_data(std::span<const std::uint8_t> data) {
  return const_cast<std::uint8_t*>(data.data());
}

bool flash_block(std::string_view operation, osbdm_bootloader_program_flash_block_fn fn,
                 std::uint32_t address, std::span<const std::uint8_t> data) {
  trace_scope scope(short_string(operation) + "(" + hex_long(address).view() + ":" +
                    hex_long(static_cast<std::uint32_t>(data.size())).view() + ") - start");
  if (!library_ready(operation)) return false;
  st().version.last_error_status =
      fn(address, static_cast<std::uint32_t>(data.size()), library_data(data));
  bool ok = st().version.last_error_status == kOk;
  trace_status();
  trace_result(ok);
  return ok;
}

}  // namespace

// ---- The library ----------------------------------------------------------------------------

void external_load_osbdm_library() {
  trace_scope scope("external_load_osbdm_library");
  osbdm_state& s = st();
  s.load_attempted = true;
  if (s.usable) return;
  trace_line(short_string("Loading libusb dll (") + kLibusbLibraryFile + ")...");
  // The driver library needs libusb; it is only checked for and released again.
  platform::shared_library libusb;
  if (!libusb.open(platform::own_directory_file(kLibusbLibraryFile)) &&
      !libusb.open(std::string(kLibusbLibraryFile))) {
    trace_line(short_string("ERROR Loading libusb dll (") + kLibusbLibraryFile + ")...");
    report_foreign_shared_objects();
    return;
  }
  trace_line("OK!");
  trace_line("Unloading libusb dll");
  libusb.close();
  if (!load_osbdm_library(platform::own_directory_file(kOsbdmLibraryFile)) &&
      !load_osbdm_library(std::string(kOsbdmLibraryFile))) {
    trace_line(short_string("Unable to load OSBDMDRIVER : ") + kOsbdmLibraryFile);
  }
  report_foreign_shared_objects();
}

bool load_osbdm_library(const std::string& file) {
  trace_line(short_string("load_osbdm_library(") + file + ") - (internal)");
  unload_osbdm_library();
  osbdm_state& s = st();
  if (s.library.open(file)) {
    s.usable = true;
    link_all(s.library, s.entries);
  } else {
    trace_line(short_string("Error ") + s.library.last_error() + " while loading library : " +
               file);
  }
  trace_result(s.usable);
  return s.usable;
}

void unload_osbdm_library() {
  trace_line("unload_osbdm_library - called");
  osbdm_state& s = st();
  if (s.library.loaded()) {
    trace_line("freelibrary called.");
    s.library.close();
  }
  s.entries = osbdm_entries{};
  s.usable = false;
  s.device_open = false;
}

void external_unload_osbdm_library() {
  osbdm_close_device();
  unload_osbdm_library();
  // The next session's scan loads the library again.
  st().load_attempted = false;
}

bool osbdm_library_usable() {
  return st().usable;
}

bool osbdm_load_attempted() {
  return st().load_attempted;
}

std::string osbdm_loaded_file() {
  return st().library.mapped_file();
}

// ---- Circuits -------------------------------------------------------------------------------

void osbdm_enumerate_usb_devices() {
  trace_scope scope("osbdm_enumerate_usb_devices");
  osbdm_state& s = st();
  s.circuits.clear();
  if (!s.usable) {
    trace_line("osbdm_enumerate_usb_devices Early Exit - DLL is not loaded.");
    return;
  }
  s.entries.init();
  bool bootloader_circuit = osbdm_bootloader_open_device_in_bootloader_mode();
  if (bootloader_circuit) osbdm_bootloader_close_device();
  std::uint8_t n = s.entries.init();
  trace_line(short_string("osbdmdll_osbdm_init called. internal_num_osbdm_devices = ") + number(n));
  if (n > kOsbdmMaxCircuits) {
    trace_line("internal_num_osbdm_devices forced to 0.");
    n = 0;
  }
  for (std::uint8_t k = 1; k <= n; ++k) {
    circuit_entry e{short_string(kDeviceName), short_string(kDeviceName),
                    short_string("SER") + hex_byte(k).view()};
    s.version.last_error_status = s.entries.open(static_cast<std::uint8_t>(k - 1));
    if (s.version.last_error_status == kOk && osbdm_get_version() &&
        s.version.osbdm_TARGET_TYPE < kArchitectureCount) {
      e.name = short_string("Embedded ") + osbdm_architecture_name(s.version.osbdm_TARGET_TYPE) +
               " OSBDM/OSJTAG Device";
      e.description = e.name;
    }
    s.entries.close();
    s.circuits.push_back(e);
  }
  if (bootloader_circuit) {
    s.circuits.push_back({short_string(kBootloaderDeviceName), short_string(kBootloaderDeviceName),
                          {}});
    osbdm_bootloader_close_device();
  }
}

std::int32_t osbdm_device_count() {
  return static_cast<std::int32_t>(st().circuits.size());
}

short_string osbdm_device_name(std::int32_t n) {
  if (n < 1 || n > osbdm_device_count()) return {};
  return st().circuits[static_cast<std::size_t>(n - 1)].name;
}

short_string osbdm_device_description(std::int32_t n) {
  if (n < 1 || n > osbdm_device_count()) return {};
  return st().circuits[static_cast<std::size_t>(n - 1)].description;
}

short_string osbdm_serial_number(std::int32_t n) {
  if (n < 1 || n > osbdm_device_count()) return {};
  return st().circuits[static_cast<std::size_t>(n - 1)].serial;
}

std::string_view osbdm_architecture_name(std::uint8_t target_type) {
  return target_type < kArchitectureCount ? kArchitectureNames[target_type] : std::string_view();
}

bool osbdm_open_device(std::string_view name) {
  trace_scope scope(short_string("osbdm_open_device(") + name + ") - start");
  if (!library_ready("osbdm_open_device")) return false;
  osbdm_close_device();
  osbdm_state& s = st();
  std::int32_t k = 0;
  for (std::int32_t i = 1; i <= osbdm_device_count() && k == 0; ++i) {
    const circuit_entry& e = s.circuits[static_cast<std::size_t>(i - 1)];
    if (e.name == name || e.description == name || e.serial == name) k = i;
  }
  if (k == 0 && name.empty() && osbdm_device_count() == 1) k = 1;
  if (k == 0) {
    trace_line(short_string("osbdm_open_device(") + name + ") - not found!");
    return false;
  }
  const circuit_entry& entry = s.circuits[static_cast<std::size_t>(k - 1)];
  if (upper_case(entry.description).view().find("BOOTLOADER") != std::string_view::npos) {
    TKMessageDlg(true,
                 "Error - The OSBDM/OSJTAG is currently in bootloader mode. Remove the bootloader "
                 "jumper on the IRQ line, plug and unplug the board with the OSBDM/OSJTAG "
                 "circuit, and retry the connection.",
                 mt_error, 0, mb_ok);
    return false;
  }
  s.version.last_error_status = s.entries.open(static_cast<std::uint8_t>(k - 1));
  bool opened = s.version.last_error_status == kOk;
  if (opened) s.version.last_error_status = s.entries.init_hardware();
  s.device_open = opened;
  s.last_name = short_string(name);
  bool result = false;
  if (!opened) {
    trace_line("ERROR - Unable to access OSBDM/OSJTAG hardware. Check permissions.");
  } else if (osbdm_get_version()) {
    std::uint8_t type = s.version.osbdm_TARGET_TYPE;
    if (type == osbdm_architecture) {
      result = true;
    } else {
      if (type < kArchitectureCount) {
        TKMessageDlg(true,
                     short_string("Error - The OSBDM/OSJTAG is the wrong debug architecture(") +
                         osbdm_architecture_name(type) + "-" +
                         kFirmwareKindNames[s.version.osbdm_FIRMWARE_TYPE & kFirmwareKindBit] +
                         "). ",
                     mt_error, 0, mb_ok);
      }
      osbdm_close_device();
    }
  }
  trace_status();
  trace_result(result);
  return result;
}

void osbdm_close_device() {
  osbdm_state& s = st();
  if (!s.usable) return;
  if (!s.device_open) {
    s.version.last_error_status = kOk;
    trace_line("osbdm_close_device - ignored, device not open");
    return;
  }
  trace_line("osbdm_close_device - start");
  if (s.version.last_error_status == kOk && port_open() && HS_ERROR() == kLinkGood) {
    link_send_byte(kLinkExtendedCommand);
    link_execute_fast(kLinkOsbdmClose);
  }
  s.entries.close();
  s.version.last_error_status = kOk;
  s.device_open = false;
  trace_line("osbdm_close_device - end");
}

bool osbdm_device_open() {
  return st().device_open;
}

void osbdm_reset_device() {
  trace_line("osbdm_reset_device");
  if (!library_ready("osbdm_reset_device")) return;
  st().version.last_error_status = st().entries.init_hardware();
  trace_status();
}

short_string osbdm_last_name() {
  return st().last_name;
}

bool osbdm_get_version() {
  trace_scope scope("osbdm_get_version - start");
  if (!library_ready("osbdm_get_version")) return false;
  osbdm_state& s = st();
  s.exchange.fill(0);
  std::uint8_t status = s.entries.get_version(s.exchange.data());
  s.version.last_error_status = status;
  const std::uint8_t* v = s.exchange.data() + kVersionFirstByte;
  osbdm_version_values& r = s.version;
  r.osbdm_VERSION_HW = v[0];
  r.osbdm_VERSION_SW = v[1];
  r.osbdm_BUILD_VER = v[2];
  r.osbdm_TARGET_TYPE = v[3];
  r.osbdm_FIRMWARE_TYPE = v[4];
  r.osbdm_BUILD_VER_REV = v[5];
  r.osbdm_BOARD_ID = v[6];
  r.osbdm_OSBDM_ID = v[7];
  if (trace_enabled()) {
    const std::pair<std::string_view, std::uint8_t> values[] = {
        {"osbdm_VERSION_HW", r.osbdm_VERSION_HW},       {"osbdm_VERSION_SW", r.osbdm_VERSION_SW},
        {"osbdm_BUILD_VER", r.osbdm_BUILD_VER},         {"osbdm_TARGET_TYPE", r.osbdm_TARGET_TYPE},
        {"osbdm_FIRMWARE_TYPE", r.osbdm_FIRMWARE_TYPE}, {"osbdm_BUILD_VER_REV", r.osbdm_BUILD_VER_REV},
        {"osbdm_BOARD_ID", r.osbdm_BOARD_ID},           {"osbdm_OSBDM_ID", r.osbdm_OSBDM_ID},
    };
    for (const auto& [name, value] : values) trace_line(short_string(name) + " = " + number(value));
  }
  trace_status();
  trace_result(status == kOk);
  return status == kOk;
}

const osbdm_version_values& osbdm_version_record() {
  return st().version;
}

std::uint8_t osbdm_last_error_status() {
  return st().version.last_error_status;
}

short_string osbdm_firmware_pattern() {
  const osbdm_version_values& v = st().version;
  std::uint8_t type = v.osbdm_TARGET_TYPE;
  if (type >= kArchitectureCount) return kUnsupportedPattern;
  if (type == kTargetCfv234 && v.osbdm_FIRMWARE_TYPE != 0) return "osbdmvqs_embedded_cfv234.*";
  if ((type == kTargetS08 || type == kTargetRs08) && v.osbdm_OSBDM_ID == kOsbdmIdWithoutS08) {
    return kUnsupportedPattern;
  }
  return kFirmwarePatterns[type];
}

// ---- The packet relay -----------------------------------------------------------------------

bool osbdm_sendpacket(std::span<const std::uint8_t> packet) {
  osbdm_state& s = st();
  std::size_t length = packet.size();
  trace_scope scope(short_string("osbdm_sendpacket(") + number(static_cast<std::uint32_t>(length)) +
                    ") - start");
  if (!s.usable) {
    trace_line(short_string("osbdm_sendpacket(") + number(static_cast<std::uint32_t>(length)) +
               ") Early Exit - DLL is not loaded.");
    return false;
  }
  if (length > kOsbdmMaxPacket) {
    trace_line(short_string("OSBDM_sendpacket: Error... OSBDM packet too large ") +
               number(static_cast<std::uint32_t>(length)) + " bytes");
    return false;
  }
  // Without its class byte and command code a packet names no command.
  if (length < kOsbdmPacketHeader) {
    trace_line(short_string("OSBDM_sendpacket: Error... OSBDM packet too short ") +
               number(static_cast<std::uint32_t>(length)) + " bytes");
    return false;
  }
  std::fill_n(s.exchange.begin(), kExchangeDataOffset + 3, 0);
  s.reply_length = 0;
  s.command_class = classify(packet);
  bool ok = false;
  switch (s.command_class) {
    case OSBDM_send_to_OSBDM:
      std::copy(packet.begin() + 1, packet.end(), s.exchange.begin() + 1);
      s.reply_length = static_cast<std::uint32_t>(length - kOsbdmPacketHeader);
      s.version.last_error_status = s.entries.exchange_special_feature(
          packet[1], &s.reply_length, s.exchange.data() + kExchangeDataOffset);
      ok = s.version.last_error_status == kOk;
      break;
    case OSBDM_handled_in_PC:
      ok = true;
      break;
    case OSBDM_ILLEGAL:
      trace_line("ERROR - Command is OSBDM_ILLEGAL.");
      break;
  }
  if (ok) {
    s.exchange[1] = kLinkAcknowledge;
    ++s.reply_length;
  } else {
    s.exchange[1] = kResultFailed;
  }
  trace_status();
  trace_result(ok);
  return ok;
}

bool osbdm_receivepacket(std::span<std::uint8_t> buffer, std::uint32_t& length, std::int32_t) {
  osbdm_state& s = st();
  trace_scope scope("osbdm_receivepacket - start");
  length = 0;
  if (!s.usable) {
    trace_line("osbdm_receivepacket Early Exit - DLL is not loaded.");
    return false;
  }
  length = s.reply_length;
  if (length >= kOsbdmReplyRefused || length > buffer.size()) {
    trace_line(short_string("OSBDM_receivepacket: Error... incoming OSBDM packet too large ") +
               number(length) + " bytes");
    return false;
  }
  std::copy_n(s.exchange.begin() + 1, length, buffer.begin());
  trace_result(true);
  return true;
}

osbdm_command_class_type osbdm_command_class() {
  return st().command_class;
}

// ---- Bootloader operations ------------------------------------------------------------------

bool osbdm_bootloader_open_device_in_bootloader_mode() {
  trace_scope scope("osbdm_bootloader_open_device_in_bootloader_mode - start");
  if (!library_ready("osbdm_bootloader_open_device_in_bootloader_mode")) return false;
  osbdm_state& s = st();
  s.entries.close();
  s.version.last_error_status = s.entries.bootloader_open_device(kBootloaderCircuit);
  bool ok = s.version.last_error_status == kOk;
  trace_status();
  trace_result(ok);
  return ok;
}

bool osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode() {
  trace_scope scope("osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode - start");
  if (!library_ready("osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode")) return false;
  st().entries.close();
  osbdm_enumerate_usb_devices();
  short_string name = st().last_name;
  bool ok = osbdm_open_device(name);
  trace_result(ok);
  return ok;
}

bool osbdm_bootloader_erase_flash_block(std::uint32_t first, std::uint32_t last) {
  trace_scope scope(short_string("osbdm_bootloader_erase_flash_block(") + hex_long(first).view() +
                    ":" + hex_long(last).view() + ") - start");
  if (!library_ready("osbdm_bootloader_erase_flash_block")) return false;
  osbdm_state& s = st();
  s.version.last_error_status = s.entries.bootloader_erase_flash_block(first, last);
  bool ok = s.version.last_error_status == kOk;
  trace_status();
  trace_result(ok);
  return ok;
}

bool osbdm_bootloader_program_flash_block(std::uint32_t address,
                                          std::span<const std::uint8_t> data) {
  return flash_block("osbdm_bootloader_program_flash_block",
                     st().usable ? st().entries.bootloader_program_flash_block : nullptr, address,
                     data);
}

bool osbdm_bootloader_verify_flash_block(std::uint32_t address,
                                         std::span<const std::uint8_t> data) {
  return flash_block("osbdm_bootloader_verify_flash_block",
                     st().usable ? st().entries.bootloader_verify_flash_block : nullptr, address,
                     data);
}

void osbdm_bootloader_close_device() {
  trace_line("osbdm_bootloader_close_device");
  if (!library_ready("osbdm_bootloader_close_device")) return;
  st().entries.close();
}

void osbdm_link_init() {
  osbdm_state& s = state.create();
  set_pod_source(kPodOsbdm, &s.pods);
}

void osbdm_link_fini() {
  if (!state.exists()) return;
  osbdm_state& s = st();
  if (get_pod_source(kPodOsbdm) == &s.pods) set_pod_source(kPodOsbdm, nullptr);
  // At unload nobody waits for the circuit's answer: the library alone closes it.
  if (s.device_open) library_close();
  s.device_open = false;
  unload_osbdm_library();
  state.release();
}

}  // namespace qdx
