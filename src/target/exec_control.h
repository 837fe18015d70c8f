// Starting, single-stepping, waiting for and halting the 56800E core, the EOnCE hardware
// breakpoint unit, and the target's power-down at close. Halts are seen only by polling the core
// status; no wait here blocks without also watching the user's key and abort flag.
#pragma once

#include <cstdint>

namespace qdx {

inline constexpr std::uint32_t kStepModeValue = 0x25;  // step control: count instructions, halt
inline constexpr std::uint32_t kBreakUnit1Armed = 0xC00000;
inline constexpr std::uint32_t kBreakUnit2Armed = 0xC00400;
inline constexpr std::uint32_t kBreakDisarmed = 0;

// The user's registers written back, then the OnCE go command, flushed.
void core_go();
// One instruction; true when the core came back to debug mode over a link that held.
bool core_single_step();
// The steps that came back to debug mode since load (a count that wraps); a caller compares it
// before and after to learn whether a step was made.
std::uint32_t core_steps_completed();
// Up to ten status polls; true at the first that finds debug mode.
bool core_wait_halt();
// Until debug mode or a key (the first also forces the halt on a key).
void core_wait_halt_or_abort();
void core_wait_halt_or_key();
void core_go_timed();
bool core_halt_resync();
// No core answers the status scan, or the link has failed: no wait can end by a halt then, so
// the waits above end as well, without a key.
bool core_unreachable();
void power_off_on_close();
void hw_bp_set(std::uint32_t address, std::int32_t unit);
void hw_bp_clear(std::int32_t unit);

std::uint8_t stop_signal();
void set_stop_signal(std::uint8_t value);
void clear_stop_signal();
std::uint32_t run_start_time();
std::uint32_t run_end_time();

// Switches target power off (the identification's power command); installed by the unit that
// owns it. Without one, power_off_on_close sends nothing.
using power_down_step = void (*)();
void set_power_down_step(power_down_step step);

void exec_control_init();
void exec_control_fini();

}  // namespace qdx
