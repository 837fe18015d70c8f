// Connecting the library to the target: the script settings, the port scan, opening the
// configured port, the interface's cable reset, the core brought into debug mode and proved by
// a register write and read-back, and the reconnect loop through the host's connection
// assistant when that proof fails. The RESET command and show_communication_dialog reuse the
// connect and reconnect steps.
#pragma once

#include <cstdint>
#include <span>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::uint32_t kCommunicationTestValue = 0x654321;

// Section SCRIPTFILE of the settings. No operation plays the listed files.
void read_script_settings();
bool run_reset_script();
std::int32_t reset_script_run_mode();
bool extra_scripts_present();
// Entry 0 is the reset script; the extra scripts follow.
std::span<const short_string> script_file_list();

// The scan (its exceptions ignored), then interface_startup.
void start_interface();
void interface_startup();
// Reset and connect with the read-back proof; the reconnect loop when the proof fails.
void connect_target();
// Until connected; ends through terminate_program when the user gives up in the assistant.
void reconnect_loop();
// R0 written with 0x654321 and read back.
bool communication_test();
void run_state_reset();

bool first_connect();
bool attach_mode();

void target_startup_init();
void target_startup_fini();

}  // namespace qdx
