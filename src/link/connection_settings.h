// The connection settings: which port to open, how fast to shift, how the interface powers
// the target. Loaded from the host's profile at start-up and saved at close and unload; two
// copies of the shift speeds (the configured set and the set in force), and the speed codes
// offered to the user against the divider values the HBX-class devices take.
#pragma once

#include <cstdint>

#include "core/short_string.h"

namespace qdx {

// One shift speed per interface family, in the order of their setting keys. A pod family's
// value is a speed code 0-31; an HBX-class family's a divider (0-31, or 63 to 4095).
struct link_speeds {
  std::int32_t FREQ_FX = 24;         // USB pods of the FX model
  std::int32_t FREQ_NORMAL = 0;      // other USB pods
  std::int32_t FREQ_OSJTAG = 0;      // OSBDM/OSJTAG pods
  std::int32_t FREQ_VORTENO = 22;    // stand-alone programmers and serial devices
  std::int32_t FREQ_PLINVAREN = 22;  // trace pods
  std::int32_t FREQ_KESTROVIN = 14;  // the PCI card
  std::int32_t FREQ_OPENSDA = 0;     // embedded adapters

  friend bool operator==(const link_speeds&, const link_speeds&) = default;
};

// interface_selection values
inline constexpr std::int32_t kSelectUsbPod = 0;
inline constexpr std::int32_t kSelectSerial = 1;
inline constexpr std::int32_t kSelectNetwork = 2;
inline constexpr std::int32_t kSelectUsbProgrammer = 3;
inline constexpr std::int32_t kSelectParallel = 4;
inline constexpr std::int32_t kSelectTracePodUsb = 91;
inline constexpr std::int32_t kSelectTracePodNetwork = 92;
inline constexpr std::int32_t kSelectEmbedded = 99;

// Speed codes 32..38 stand for the dividers 2^(code - 26) - 1.
inline constexpr std::int32_t kFirstPowerCode = 32;
inline constexpr std::int32_t kLastPowerCode = 38;
inline constexpr std::int32_t kMaxDivider = 4095;

void load_connection_settings();
// Writes nothing until the settings have been loaded once.
void save_connection_settings();

// The configured speed value that applies to a port (or, outside 1..229, to a selection).
std::int32_t get_port_speed(std::int32_t selection, std::int32_t port);
// Stores a chosen speed code where get_port_speed reads; ports 1-10 store nothing.
void set_port_speed(std::int32_t selection, std::int32_t port, std::int32_t code);
std::int32_t speed_value_to_code(std::int32_t value);
// 1 for a USB pod selection, 2 for an HBX-class one, 0 otherwise.
std::int32_t interface_selection_class();

// Makes `speeds` the set in force and sends the open port's value.
void set_link_speeds(const link_speeds& speeds);
link_speeds get_link_speeds();
void reset_link_speeds();
link_speeds configured_link_speeds();

// Sends a shift speed to the open interface; installed by the identification unit, which
// owns the speed command. Without one, nothing is sent.
using shift_speed_sender = void (*)(std::uint16_t value);
void set_shift_speed_sender(shift_speed_sender sender);

// The values the settings carry, for the units that use them.
std::int32_t interface_selection();
void set_interface_selection(std::int32_t selection);
// Busy-loop iterations after every bit-banged port write (0 = no wait).
std::uint16_t io_delay_count();
void set_io_delay_count(std::uint16_t count);
// Milliseconds waited after the reset line is released.
std::uint16_t reset_delay();
void set_reset_delay(std::uint16_t ms);
bool show_hstep_assembly_details();
bool attach_to_running_target();
bool show_connection_assistant_setting();

struct power_settings {
  std::uint8_t use_relays = 1;         // power the target at every cable reset
  std::uint8_t power_off_on_exit = 0;  // power it down at close
  std::int32_t voltage_code = 255;
  std::int32_t hbx_power_down_delay_ms = 250;
  std::int32_t hbx_power_up_delay_ms = 250;
  std::int32_t pod_power_up_delay_ms = 1000;
  std::int32_t pod_power_down_delay_ms = 250;
};
power_settings connection_power_settings();
short_string cpu_target_type_name();

void connection_settings_init();
// Saves the settings once more: the library is being unloaded.
void connection_settings_fini();

}  // namespace qdx
