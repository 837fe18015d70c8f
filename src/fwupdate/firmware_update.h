// The state the interface firmware update shares with the link and the identification, and the
// update check that the identification hands the interface's firmware to. No update image is
// ever found yet: the check leaves the interface as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

// The update check for the connected interface, given its version as "major.minor" (minor in
// two digits). Does nothing while a check is already running; firmware_update_running is set for
// the length of the check and cleared however it ends.
void ask_firmware_update(std::string_view version_text);

// 1 while ask_firmware_update runs: the cable reset skips its shift sequences, speeds and power,
// and the link recovery makes one attempt only.
std::uint8_t firmware_update_running();

// Cleared when a check starts, set once an update flow has dealt with the interface; the
// identification then searches no second folder.
std::uint8_t update_search_done();

// File-name patterns the check searches: a directory, then a name in which each '?' stands for one
// version digit of the extension. Pods set only the first.
short_string update_pattern_1();
short_string update_pattern_2();
short_string update_pattern_3();
short_string update_kernel_pattern();
void set_update_pattern_1(std::string_view pattern);
void set_update_pattern_2(std::string_view pattern);
void set_update_pattern_3(std::string_view pattern);
void set_update_kernel_pattern(std::string_view pattern);

// major x 100 + minor of the interface's firmware as handed over; 0 makes any image newer.
std::uint16_t firmware_version_number();
void set_firmware_version_number(std::uint16_t number);

// Set by the cable reset when the host asked for a forced update; read and cleared by the flows.
std::uint8_t force_update_pending();
void set_force_update_pending(std::uint8_t pending);

// Added by the update flows to their bootloader command codes (128 for some older pods).
std::uint8_t bootloader_command_base();
void set_bootloader_command_base(std::uint8_t base);

void firmware_update_init();
void firmware_update_fini();

}  // namespace qdx
