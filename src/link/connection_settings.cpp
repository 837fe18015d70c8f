#include "link/connection_settings.h"

#include <algorithm>
#include <array>

#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/port_table.h"

namespace qdx {

namespace {

constexpr std::string_view kStartup = "STARTUP";
constexpr std::string_view kStartup12 = "STARTUP12";
constexpr std::string_view kCwdbg = "CWDBG";
constexpr std::string_view kPortSection = "PORT";

constexpr std::uint16_t kPciFirst = 11;
constexpr std::uint16_t kPciLast = 19;
constexpr std::uint16_t kUsbPodLast = 39;
constexpr std::uint16_t kNetworkProgrammerFirst = 40;
constexpr std::uint16_t kUsbProgrammerLast = 119;
constexpr std::uint16_t kTracePodFirst = 120;
constexpr std::uint16_t kTracePodLast = 179;
constexpr std::uint16_t kEmbeddedFirst = 180;
constexpr std::uint16_t kEmbeddedLast = 189;
constexpr std::uint16_t kSerialFirst = 190;
constexpr std::uint16_t kNetworkProgrammerLast = 99;
constexpr std::uint16_t kNetworkTracePodLast = 159;

// A range's base is never a port: a stored base means the first port of its range.
constexpr std::array<std::int32_t, 9> kRangeBases = {0, 10, 20, 40, 100, 120, 160, 180, 190};

// What a value read from the profile may be; anything else falls back to the default, since
// the interface would receive it cut to 16 or 8 bits. A pod family takes speed codes; the
// codes 32-38 are kept too, as set_port_speed stores them for a pod selection. An HBX-class
// family also takes the dividers up to 4095.
constexpr std::int32_t kFirstLongDivider = 63;
constexpr std::int32_t kByteTop = 255;
constexpr std::int32_t kWordTop = 65535;
// A delay is waited as delay x 1000 microseconds in 32 bits.
constexpr std::int32_t kMaxDelayMs = 2147483;

bool speed_code_value(std::int32_t v) {
  return v >= 0 && v <= kLastPowerCode;
}
bool divider_value(std::int32_t v) {
  return speed_code_value(v) || (v >= kFirstLongDivider && v <= kMaxDivider);
}
bool byte_value(std::int32_t v) {
  return v >= 0 && v <= kByteTop;
}
bool word_value(std::int32_t v) {
  return v >= 0 && v <= kWordTop;
}
bool delay_value(std::int32_t v) {
  return v >= 0 && v <= kMaxDelayMs;
}

// The seven speed keys in the order of the record.
using speed_field = std::int32_t link_speeds::*;
struct speed_key {
  std::string_view key;
  speed_field field;
  bool (*valid)(std::int32_t);
};
constexpr std::array<speed_key, 7> kSpeedKeys = {{
    {"FREQ_FX", &link_speeds::FREQ_FX, speed_code_value},
    {"FREQ_NORMAL", &link_speeds::FREQ_NORMAL, speed_code_value},
    {"FREQ_OSJTAG", &link_speeds::FREQ_OSJTAG, speed_code_value},
    {"FREQ_VORTENO", &link_speeds::FREQ_VORTENO, divider_value},
    {"FREQ_PLINVAREN", &link_speeds::FREQ_PLINVAREN, divider_value},
    {"FREQ_KESTROVIN", &link_speeds::FREQ_KESTROVIN, speed_code_value},
    {"FREQ_OPENSDA", &link_speeds::FREQ_OPENSDA, divider_value},
}};

// A port that failed to open is saved as the port the user chose, with the identity it had.
struct kept_port {
  std::uint16_t number = kDefaultPort;
  short_string identity;
  std::uint32_t opens_seen = 0;
};

struct connection_settings_state {
  link_speeds configured;
  link_speeds in_force;
  std::int32_t interface_selection = kSelectSerial;
  std::uint16_t io_delay_count = 1;
  std::uint16_t reset_delay = 0;
  bool show_hstep_assembly_details = false;
  bool attach_to_running_target = false;
  bool show_connection_assistant = true;
  power_settings power;
  short_string cpu_target_type_name;
  shift_speed_sender sender = nullptr;
  kept_port kept;
  // Until the settings have been read there is nothing of ours to save; saving then would
  // write the built-in defaults over the user's profile.
  bool loaded = false;
};

constinit unit_state<connection_settings_state> state;

connection_settings_state& st() {
  return state.get();
}

bool in_range(std::int32_t n, std::int32_t first, std::int32_t last) {
  return n >= first && n <= last;
}

short_string file() {
  return settings_file_name();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The element of the speed record that applies to a port, or to a selection outside 1..229;
// null where no speed applies.
speed_field speed_element(std::int32_t selection, std::int32_t port) {
  if (in_range(port, 1, kLastPort)) {
    if (in_range(port, kPciFirst, kPciLast)) return &link_speeds::FREQ_KESTROVIN;
    if (in_range(port, kUsbPodBase, kUsbPodLast)) {
      short_string name = upper_case(usb_pod_name(port - kUsbPodBase).view());
      if (contains(name, "OSBDM") || contains(name, "OSJTAG")) return &link_speeds::FREQ_OSJTAG;
      if (contains(name, "FX")) return &link_speeds::FREQ_FX;
      return &link_speeds::FREQ_NORMAL;
    }
    if (in_range(port, kNetworkProgrammerFirst, kUsbProgrammerLast) ||
        in_range(port, kSerialFirst, kLastPort)) {
      return &link_speeds::FREQ_VORTENO;
    }
    if (in_range(port, kTracePodFirst, kTracePodLast)) return &link_speeds::FREQ_PLINVAREN;
    if (in_range(port, kEmbeddedFirst, kEmbeddedLast)) return &link_speeds::FREQ_OPENSDA;
    return nullptr;
  }
  switch (selection) {
    case kSelectUsbPod:
      return &link_speeds::FREQ_NORMAL;
    case kSelectSerial:
    case kSelectNetwork:
    case kSelectUsbProgrammer:
      return &link_speeds::FREQ_VORTENO;
    case kSelectTracePodUsb:
    case kSelectTracePodNetwork:
      return &link_speeds::FREQ_PLINVAREN;
    case kSelectEmbedded:
      return &link_speeds::FREQ_OPENSDA;
    default:
      return nullptr;
  }
}

std::int32_t divider_for_code(std::int32_t code) {
  if (code >= kLastPowerCode) return kMaxDivider;
  return (1 << (code - 26)) - 1;
}

// An integer of section STARTUP; a value `valid` refuses gives the default, with a trace line.
std::int32_t read_checked(std::string_view key, std::int32_t default_value,
                          bool (*valid)(std::int32_t)) {
  std::int32_t v = GET_INI_INTEGER(file(), kStartup, key, default_value);
  if (valid(v)) return v;
  trace_line(short_string("Setting ") + key + "=" + long_to_str(v).view() +
             " is out of range; " + long_to_str(default_value).view() + " is used");
  return default_value;
}

void read_speeds() {
  connection_settings_state& s = st();
  for (const speed_key& k : kSpeedKeys) {
    s.configured.*k.field = read_checked(k.key, s.configured.*k.field, k.valid);
  }
  s.in_force = s.configured;
  if (HS_ERROR() != kLinkFailed && port_open()) reset_link_speeds();
}

void read_port() {
  connection_settings_state& s = st();
  s.reset_delay = static_cast<std::uint16_t>(read_checked("RESET_DELAY", s.reset_delay, word_value));
  std::int32_t port =
      static_cast<std::uint16_t>(GET_INI_INTEGER(file(), kStartup, "PORT", kDefaultPort));
  short_string name = GET_INI_STRING(file(), kStartup, "PORT_NAME_STRING", "");
  s.interface_selection = GET_INI_INTEGER(file(), kStartup, "interface_selection", kSelectSerial);
  if (std::find(kRangeBases.begin(), kRangeBases.end(), port) != kRangeBases.end()) ++port;
  bool network = in_range(port, kNetworkProgrammerFirst, kNetworkProgrammerLast) ||
                 in_range(port, kTracePodFirst, kNetworkTracePodLast);
  if (network && trim_both(name.view()).empty()) {
    short_string ini = just_pathname(module_file_path().view()) + settings_file_name().view();
    name = GET_INI_STRING(ini.view(), kPortSection, "IP", "");
  }
  std::uint16_t found = static_cast<std::uint16_t>(port);
  find_port_by_identity(0, true, name.view(), found);
  set_current_port(found);
  s.kept = {found, trim_both(name.view()), successful_open_count()};
}

void read_power() {
  connection_settings_state& s = st();
  power_settings& p = s.power;
  p.use_relays =
      static_cast<std::uint8_t>(read_checked("USE_VORTENOPRO_RELAYS", p.use_relays, byte_value));
  p.power_off_on_exit = static_cast<std::uint8_t>(
      read_checked("VortenoPro_poweroffonexit", p.power_off_on_exit, byte_value));
  p.voltage_code = read_checked("VortenoPro_currentvoltage", p.voltage_code, byte_value);
  p.hbx_power_down_delay_ms =
      read_checked("VortenoPro_PowerDownDelay", p.hbx_power_down_delay_ms, delay_value);
  p.hbx_power_up_delay_ms =
      read_checked("VortenoPro_PowerUpDelay", p.hbx_power_up_delay_ms, delay_value);
  p.pod_power_up_delay_ms =
      read_checked("Quillmark_PowerUpDelay", p.pod_power_up_delay_ms, delay_value);
  p.pod_power_down_delay_ms =
      read_checked("Quillmark_PowerDownDelay", p.pod_power_down_delay_ms, delay_value);
  s.cpu_target_type_name =
      GET_INI_STRING(file(), kStartup, "CPUTARGETTYPENAME", s.cpu_target_type_name.view());
}

// The port to save and its identity. A failed open leaves current_port 0 and an absent port
// has no identity; saving either would make the next start open another port, so the port
// last chosen (loaded, or opened since) is saved with the identity it had.
kept_port port_to_save() {
  connection_settings_state& s = st();
  if (successful_open_count() != s.kept.opens_seen) {
    s.kept = {last_opened_port(), last_opened_identity(), successful_open_count()};
  }
  std::uint16_t port = current_port();
  if (port == 0) return s.kept;
  short_string identity = port_identity(port);
  if (identity.empty() && port == s.kept.number) identity = s.kept.identity;
  return {port, identity, 0};
}

}  // namespace

void load_connection_settings() {
  connection_settings_state& s = st();
  s.io_delay_count = static_cast<std::uint16_t>(read_checked("IO_DELAY_CNT", 0, word_value));
  s.show_hstep_assembly_details =
      GET_INI_BOOLEAN(file(), kStartup12, "show_hstep_assembly_details_new", false);
  s.attach_to_running_target = GET_INI_BOOLEAN(file(), kCwdbg, "Connect", false);
  s.show_connection_assistant = GET_INI_BOOLEAN(
      file(), kStartup, "eclipse_show_connection_assistant", s.show_connection_assistant);
  read_speeds();
  read_port();
  read_power();
  s.loaded = true;
}

void save_connection_settings() {
  connection_settings_state& s = st();
  if (!s.loaded) return;
  const power_settings& p = s.power;
  PUT_INI_BOOLEAN(file(), kStartup12, "show_hstep_assembly_details_new",
                  s.show_hstep_assembly_details);
  PUT_INI_BOOLEAN(file(), kStartup, "eclipse_show_connection_assistant",
                  s.show_connection_assistant);
  PUT_INI_STRING(file(), kStartup, "CPUTARGETTYPENAME", s.cpu_target_type_name.view());
  PUT_INI_INTEGER(file(), kStartup, "USE_VORTENOPRO_RELAYS", p.use_relays);
  PUT_INI_INTEGER(file(), kStartup, "VortenoPro_poweroffonexit", p.power_off_on_exit);
  PUT_INI_INTEGER(file(), kStartup, "VortenoPro_currentvoltage", p.voltage_code);
  PUT_INI_INTEGER(file(), kStartup, "VortenoPro_PowerDownDelay", p.hbx_power_down_delay_ms);
  PUT_INI_INTEGER(file(), kStartup, "VortenoPro_PowerUpDelay", p.hbx_power_up_delay_ms);
  PUT_INI_INTEGER(file(), kStartup, "Quillmark_PowerDownDelay", p.pod_power_down_delay_ms);
  PUT_INI_INTEGER(file(), kStartup, "Quillmark_PowerUpDelay", p.pod_power_up_delay_ms);
  PUT_INI_INTEGER(file(), kStartup, "IO_DELAY_CNT", s.io_delay_count);
  for (const speed_key& k : kSpeedKeys) {
    PUT_INI_INTEGER(file(), kStartup, k.key, s.configured.*k.field);
  }
  PUT_INI_INTEGER(file(), kStartup, "RESET_DELAY", s.reset_delay);
  kept_port port = port_to_save();
  PUT_INI_INTEGER(file(), kStartup, "PORT", port.number);
  PUT_INI_STRING(file(), kStartup, "PORT_NAME_STRING", port.identity.view());
  PUT_INI_INTEGER(file(), kStartup, "interface_selection", s.interface_selection);
  PUT_INI_INTEGER(file(), kStartup, "SHOWDIALOG", 1);
}

std::int32_t get_port_speed(std::int32_t selection, std::int32_t port) {
  speed_field field = speed_element(selection, port);
  return field ? st().configured.*field : 0;
}

void set_port_speed(std::int32_t selection, std::int32_t port, std::int32_t code) {
  std::int32_t value = code;
  if (interface_selection_class() == 2 && code >= kFirstPowerCode) value = divider_for_code(code);
  speed_field field = speed_element(selection, port);
  if (field) st().configured.*field = value;
}

std::int32_t speed_value_to_code(std::int32_t value) {
  if (value < 0 || value > kMaxDivider) return 0;
  if (value < kFirstPowerCode) return value;
  // 32-63 -> 32, 64-127 -> 33, ... 2048-4095 -> 38.
  std::int32_t code = kFirstPowerCode;
  for (std::int32_t top = 63; value > top; top = top * 2 + 1) ++code;
  return code;
}

std::int32_t interface_selection_class() {
  switch (st().interface_selection) {
    case kSelectUsbPod:
      return 1;
    case kSelectSerial:
    case kSelectNetwork:
    case kSelectUsbProgrammer:
    case kSelectTracePodUsb:
    case kSelectTracePodNetwork:
    case kSelectEmbedded:
      return 2;
    default:
      return 0;
  }
}

void set_link_speeds(const link_speeds& speeds) {
  connection_settings_state& s = st();
  s.in_force = speeds;
  if (!port_open()) return;
  std::int32_t value = 0;
  if (interface_type() == kInterfaceUsbPod) {
    // The OSBDM/OSJTAG library sets its own speed.
    if (usb_pod_driver() == kPodOsbdm) return;
    value = pod_model() == kPodModelFx ? speeds.FREQ_FX : speeds.FREQ_NORMAL;
  } else if (interface_type() == kInterfaceHbx) {
    switch (hbx_device_kind()) {
      case kHbxProgrammer:
        value = speeds.FREQ_VORTENO;
        break;
      case kHbxTracePod:
        value = speeds.FREQ_PLINVAREN;
        break;
      case kHbxEmbedded:
        value = speeds.FREQ_OPENSDA;
        break;
      default:
        return;
    }
  } else {
    return;
  }
  if (s.sender) s.sender(static_cast<std::uint16_t>(value));
}

link_speeds get_link_speeds() {
  return st().in_force;
}

void reset_link_speeds() {
  set_link_speeds(st().configured);
}

link_speeds configured_link_speeds() {
  return st().configured;
}

void set_shift_speed_sender(shift_speed_sender sender) {
  st().sender = sender;
}

std::int32_t interface_selection() {
  return st().interface_selection;
}
void set_interface_selection(std::int32_t selection) {
  st().interface_selection = selection;
}
std::uint16_t io_delay_count() {
  return st().io_delay_count;
}
void set_io_delay_count(std::uint16_t count) {
  st().io_delay_count = count;
}
std::uint16_t reset_delay() {
  return st().reset_delay;
}
void set_reset_delay(std::uint16_t ms) {
  st().reset_delay = ms;
}
bool show_hstep_assembly_details() {
  return st().show_hstep_assembly_details;
}
bool attach_to_running_target() {
  return st().attach_to_running_target;
}
bool show_connection_assistant_setting() {
  return st().show_connection_assistant;
}
power_settings connection_power_settings() {
  return st().power;
}
short_string cpu_target_type_name() {
  return st().cpu_target_type_name;
}

void connection_settings_init() {
  state.create();
}

void connection_settings_fini() {
  // Unloading: nothing may escape, and a host that has gone takes no settings.
  try {
    save_connection_settings();
  } catch (...) {
  }
  state.release();
}

}  // namespace qdx
