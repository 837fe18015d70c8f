// The target-command dispatcher: every command whose code is below 1180.
#pragma once

#include <cstdint>

namespace qdx {

// Typed addresses are cut to the core's 24 address bits.
inline constexpr std::uint32_t address_mask = 0xFFFFFF;

// Works on the current line; also runs for an empty line, which only does the closing work.
void dispatch_target_command();

// The dispatcher's mask word: 0 at load, all ones from the first connection on (every
// connect_target sets it); no command of this system reads it.
inline constexpr std::uint32_t kCommandMaskAll = 0xFFFFFFFF;
std::uint32_t command_mask_word();
void set_command_mask_word(std::uint32_t value);

// What a command that needs the core finds: the core halted in debug mode, so that accesses
// reach it; running (a run under way, or the core left debug mode and has not come back, and
// says so); or out of reach (no link, or no core answering).
enum class core_reach : std::uint8_t { halted, running, out_of_reach };
core_reach reach_core();
// True when the core is halted. Otherwise the command's answer names why, and it does nothing:
// the numbered error `while_running` when the core runs (the error the command gives while the
// target runs), the error line "Target is not connected." when nothing answers.
bool core_halted_for_command(std::int32_t while_running);

// While set, the run and step commands ask for no view refresh.
bool quiet_mode();
void request_view_refresh_unless_quiet();

// The serial mode of the run commands and the line settings the SERIAL command stores.
struct serial_mode_settings {
  bool enabled = false;
  std::int32_t port = 0;
  std::int32_t baud = 0;
  char parity = ' ';
  std::int32_t data_bits = 0;
  std::int32_t stop_bits = 0;
};
const serial_mode_settings& serial_mode();
void set_serial_mode_enabled(bool enabled);

// After every line the dispatcher tests the link to the core while the target is halted; the
// answer is not used. Until the access layer exists there is no core to test.
using communication_test_fn = bool (*)();
// nullptr puts back the default that tests nothing.
void install_communication_test(communication_test_fn test);

// RESET and the LPT words reset and connect to the core again through this; until the start-up
// installs its own, the access layer's core connection is made and the PC read.
using target_connect_fn = void (*)();
// nullptr puts back that default.
void install_target_connect(target_connect_fn connect);

void target_commands_init();
void target_commands_fini();

}  // namespace qdx
