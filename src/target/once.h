// The 56800E debug port on top of the shift queue: TAP control and instruction shifts on the chip
// and core TAPs, OnCE command and data shifts, reads and writes of OnCE/EOnCE registers,
// injection of one to three instruction words, the core status, entry into debug mode, the save
// and restore of the core registers the access layer uses as scratch, and the connection to the
// core with its read-back tests.
#pragma once

#include <cstdint>

namespace qdx {

// TMS patterns (bit i for clock i).
inline constexpr std::uint16_t kTmsIdleToShiftDr = 0x0002;  // 4 clocks
inline constexpr std::uint16_t kTmsIdleToShiftIr = 0x0003;  // 4 clocks
inline constexpr std::uint16_t kTmsExitToIdle = 0x0001;     // 4 clocks, or 2 after an IR shift
inline constexpr std::uint16_t kTmsOnceCommand = 0x1802;    // a whole 8-bit DR scan, 16 clocks
inline constexpr std::uint16_t kTmsDataLowHalf = 0x0002;    // a whole 16-bit DR scan: 12 clocks
inline constexpr std::uint16_t kTmsDataHighHalf = 0x0180;   // and 12 more
inline constexpr std::uint16_t kTmsTapReset = 0x03FF;       // 11 clocks
inline constexpr std::uint16_t kTmsStayInShift = 0x0000;

// Chip TAP (8-bit IR) and core TAP (4-bit IR) instructions.
inline constexpr std::uint8_t kChipIrLength = 8;
inline constexpr std::uint8_t kCoreIrLength = 4;
inline constexpr std::uint8_t kChipIdcode = 2;
inline constexpr std::uint8_t kChipTlmSelect = 5;
inline constexpr std::uint8_t kTlmCoreTap = 2;
inline constexpr std::uint8_t kCoreIdcode = 2;
inline constexpr std::uint8_t kCoreStatus = 6;
inline constexpr std::uint8_t kCoreDebugRequest = 7;

// OnCE command bytes besides the register selects.
inline constexpr std::uint8_t kOnceRead = 0x80;
inline constexpr std::uint8_t kOnceLoadInstruction = 0x04;
inline constexpr std::uint8_t kOnceExecute = 0x44;
inline constexpr std::uint8_t kOnceGo = 0x3F;

// OnCE selects: the command's low five bits; the bit above them is the exit bit.
inline constexpr std::uint8_t kOnceSelectBits = 0x1F;
inline constexpr std::uint8_t kSelectOtx = 7;
inline constexpr std::uint8_t kSelectOtx1 = 9;
inline constexpr std::uint8_t kSelectOrx = 11;
inline constexpr std::uint8_t kSelectOrx1 = 13;
inline constexpr std::uint8_t kSelectOtxrxsr = 6;

// Core status captures and core_state.
inline constexpr std::uint8_t kStatusDebug = 13;
inline constexpr std::uint8_t kStatusRunning = 1;
inline constexpr std::uint8_t kStatusRunningBusy = 9;
inline constexpr std::uint8_t kStatusThird = 5;
inline constexpr std::uint8_t kCoreStateNoAnswer = 0;
inline constexpr std::uint8_t kCoreStateDebug = 1;
inline constexpr std::uint8_t kCoreStateRunning = 2;
inline constexpr std::uint8_t kCoreStateThird = 3;

// ---- TAP and data registers ---------------------------------------------------------------------

void jtag_tap_reset();
// Returns the bits captured from the IR; the closing two clocks stay queued.
std::int32_t jtag_ir_shift(std::uint8_t instruction, std::uint8_t length);
// 1 to 32 bits through a data register; any other size shows a message and returns 0.
std::uint32_t JTAGEXCHANGE(std::uint32_t data, std::int32_t bits);
void jtag_enable_core_tap();
void jtag_select_core_tap();
std::uint16_t jtag_dr_read16();
std::uint32_t jtag_dr_read32();

// ---- OnCE (queued unless flushed is said) -------------------------------------------------------

void once_command(std::uint8_t command);
void once_command_flush(std::uint8_t command);
void once_write_data16(std::uint16_t value);
void once_exec(std::uint16_t w1);
void once_exec2(std::uint16_t w1, std::uint16_t w2);
void once_exec3(std::uint16_t w1, std::uint16_t w2, std::uint16_t w3);
void once_reg_write8(std::uint8_t select, std::uint32_t value);
void once_reg_write16(std::uint8_t select, std::uint32_t value);
void once_reg_write24(std::uint8_t select, std::uint32_t value);
void once_reg_write32(std::uint8_t select, std::uint32_t value);
// Flushed; the result cut to the width.
std::uint32_t once_reg_read8(std::uint8_t select);
std::uint32_t once_reg_read16(std::uint8_t select);
std::uint32_t once_reg_read24(std::uint8_t select);
std::uint32_t once_reg_read32(std::uint8_t select);
std::uint32_t once_read_result();
std::uint16_t once_read_result16();
// Queued: the 16-bit transfer register into `where` as 16 bits, or its low byte.
void once_read_result16_into(void* where);
void once_read_result8_into(void* where);

// ---- Core status and debug mode ------------------------------------------------------------------

// True only in debug mode, where it also saves the scratch registers.
bool core_status();
std::uint8_t core_state();
bool core_enter_debug_mode();
void core_context_save();
void core_context_restore();
bool context_saved();
void set_context_saved(bool saved);
// The saved copy of a scratch register (by register number), or of OnCE register 39 or 36.
bool saved_register(std::int32_t number, std::uint32_t& value);
bool set_saved_register(std::int32_t number, std::uint32_t value);
// False for a register whose user value a save lost with the link may have overwritten; a write
// to it, or a run of the core (forget_unknown_registers), makes it known again.
bool saved_register_known(std::int32_t number);
void forget_unknown_registers();
// A restore and go lost with the link: the copies stay the user's, and the next connection
// finds out how far they reached the core.
void keep_context_after_lost_go();
// The OnCE state put back for a direct access to registers 35, 36 or 39 while the context is
// saved, and prepared again afterwards.
void once_state_restore();
void once_state_prepare();

// ---- Connection ----------------------------------------------------------------------------------

bool core_connect_attempt();
bool core_connect_tested();
bool core_connect();

// What core_connect runs first: the identification's RESET_CABLE (the interface identified, its
// sequences loaded, speeds and power applied) unless a test installs another.
using cable_reset_step = void (*)();
void set_cable_reset_step(cable_reset_step step);
// The secured-device path a failed first read-back leads to on a chip whose ID ends in 0x1D
// (given the host's part-number text); until it is installed the connection fails there.
using secured_device_step = bool (*)();
void set_secured_device_step(secured_device_step step);

void once_init();
void once_fini();

}  // namespace qdx
