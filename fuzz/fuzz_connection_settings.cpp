// Whatever the host's profile holds, the connection settings load, apply and save without a
// crash, and what they keep stays within the ranges the link may send. The input is one value
// per line, given to the settings' keys in turn.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"
#include "fuzz_library.h"
#include "host_double.h"
#include "link/connection_settings.h"

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kKeys = {{
    {"STARTUP", "IO_DELAY_CNT"},
    {"STARTUP12", "show_hstep_assembly_details_new"},
    {"CWDBG", "Connect"},
    {"STARTUP", "eclipse_show_connection_assistant"},
    {"STARTUP", "FREQ_FX"},
    {"STARTUP", "FREQ_NORMAL"},
    {"STARTUP", "FREQ_OSJTAG"},
    {"STARTUP", "FREQ_VORTENO"},
    {"STARTUP", "FREQ_PLINVAREN"},
    {"STARTUP", "FREQ_KESTROVIN"},
    {"STARTUP", "FREQ_OPENSDA"},
    {"STARTUP", "RESET_DELAY"},
    {"STARTUP", "PORT"},
    {"STARTUP", "PORT_NAME_STRING"},
    {"STARTUP", "interface_selection"},
    {"PORT", "IP"},
    {"STARTUP", "USE_VORTENOPRO_RELAYS"},
    {"STARTUP", "VortenoPro_poweroffonexit"},
    {"STARTUP", "VortenoPro_currentvoltage"},
    {"STARTUP", "VortenoPro_PowerDownDelay"},
    {"STARTUP", "VortenoPro_PowerUpDelay"},
    {"STARTUP", "Quillmark_PowerUpDelay"},
    {"STARTUP", "Quillmark_PowerDownDelay"},
    {"STARTUP", "CPUTARGETTYPENAME"},
    {"STARTUP", "SPECIFY_NETWORKCARD_ENABLED"},
    {"STARTUP", "SPECIFY_NETWORKCARD"},
}};

// Ports of each family the assistant offers, with the interface selection it sets for them.
constexpr std::pair<std::int32_t, std::int32_t> kFamilyPorts[] = {
    {0, 21}, {0, 25}, {1, 191}, {1, 200}, {3, 101}, {3, 110}, {2, 41}, {2, 50}, {4, 5}, {4, 15},
};

bool in(std::int32_t v, std::int32_t low, std::int32_t high) {
  return v >= low && v <= high;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  static host_double* host = [] {
    auto* h = new host_double;
    h->install();
    return h;
  }();
  host->profile.clear();
  host->get_calls.clear();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [section, key] : kKeys) {
    if (input.empty()) break;
    std::size_t end = input.find('\n');
    std::string_view value = input.substr(0, end);
    host->profile[{std::string(section), std::string(key)}] = std::string(value);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  try {
    qdx::load_connection_settings();
    qdx::link_speeds speeds = qdx::configured_link_speeds();
    // The pod codes and the dividers the interfaces take, whatever the profile said.
    if (!in(speeds.FREQ_FX, 0, 38) || !in(speeds.FREQ_NORMAL, 0, 38)) std::abort();
    if (!in(speeds.FREQ_VORTENO, 0, 4095) || !in(speeds.FREQ_OPENSDA, 0, 4095)) std::abort();
    qdx::power_settings power = qdx::connection_power_settings();
    if (!in(power.voltage_code, 0, 255) || power.hbx_power_up_delay_ms < 0) std::abort();
    // A speed stored back for a port, with the selection of its family, as the connection
    // assistant stores the one the user chose.
    const std::int32_t loaded_selection = qdx::interface_selection();
    for (auto [selection, port] : kFamilyPorts) {
      qdx::set_interface_selection(selection);
      qdx::set_port_speed(selection, port, qdx::get_port_speed(selection, port));
    }
    qdx::set_interface_selection(loaded_selection);
    qdx::save_connection_settings();
  } catch (const qdx::CommandException&) {
  }
  // A run that ends with more blocks than it began with makes libFuzzer scan the whole heap
  // for leaks; what the profile kept is not one.
  host->profile.clear();
  host->get_calls.clear();
  return 0;
}
