#include "target/once.h"

#include <array>
#include <utility>

#include "core/host_record.h"
#include "core/hostwire.h"
#include "core/msgbox.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/connection_settings.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"

namespace qdx {

namespace {

constexpr std::uint8_t kEntryClocks = 4;
constexpr std::uint8_t kIrExitClocks = 2;
constexpr std::uint16_t kIrExitData = 3;
constexpr std::uint8_t kCommandClocks = 16;
constexpr std::uint8_t kHalfScanClocks = 12;
constexpr std::uint8_t kTapResetClocks = 11;
constexpr std::uint16_t kCommandShift = 4;
constexpr std::uint16_t kLowHalfDataMask = 0x0FF0;

constexpr std::uint16_t last_clock(std::uint8_t bits) {
  return static_cast<std::uint16_t>(1u << (bits - 1));
}

constexpr int kDebugModePolls = 10;

// The scratch set by register number, and where each keeps its saved copy.
constexpr std::array<std::int32_t, 13> kScratch{kRegA2,  kRegA0, kRegA1, kRegY0, kRegX0,
                                                kRegM01, kRegSR, kRegR0, kRegR1, kRegR2,
                                                kRegR4,  kRegR5, kRegSP};
// Values the scratch pointers hold while the access layer works: R5 and R2 point at the
// memory-mapped transfer registers.
constexpr std::uint32_t kScratchR5 = 0xFFFFFE;
constexpr std::uint32_t kScratchR2 = 0xFFFFFF;
// OTXRXSR bits cleared while the context is saved: the transfer interrupts.
constexpr std::uint32_t kOtxrxsrInterruptEnables = 0x0C;
constexpr std::uint32_t kOtxrxsrTransmitFull = 0x02;
// The restore's word that puts the accumulator extension back in shape after A1 and A0.
constexpr std::uint16_t kRestoreFixWord = 0x8145;
constexpr std::uint32_t kOtxMappedAddress = 0xFFFFFE;

constexpr std::uint32_t kTestPattern1 = 0x123455;
constexpr std::uint32_t kTestPattern2 = 0x654321;
constexpr std::uint32_t kSecuredChipIdLow = 0x1D;
constexpr std::int32_t kPowerCycleDialog = 2;
constexpr std::int32_t kPowerCycleOk = 1;
constexpr std::uint8_t kStepControlConnect = 32;
constexpr std::uint32_t kStepCountConnect = 1;

struct once_state {
  std::uint8_t core_state = kCoreStateNoAnswer;
  bool context_saved = false;
  std::array<std::uint32_t, 13> saved{};
  std::uint32_t saved_otxrxsr = 0;
  // A save lost with the link after the SP read, which moves SP through R4, may have left SP in
  // the user's R4: its value is not known until the user writes it or runs the core.
  bool r4_unknown = false;
  // The copies were kept after a restore and go lost with the link, either of which may have
  // reached the core.
  bool go_may_have_reached = false;
  std::uint32_t saved_otx = 0;
  cable_reset_step reset_cable = nullptr;
  secured_device_step secured = nullptr;
};

constinit unit_state<once_state> state;

once_state& st() {
  return state.get();
}

std::int32_t scratch_index(std::int32_t number) {
  for (std::size_t i = 0; i < kScratch.size(); ++i)
    if (kScratch[i] == number) return static_cast<std::int32_t>(i);
  return -1;
}

void shift_dr_entry() {
  jtag_queue_add_nocapture(kTmsIdleToShiftDr, 0, kEntryClocks);
}
void shift_dr_exit() {
  jtag_queue_add_nocapture(kTmsExitToIdle, 0, kEntryClocks);
}

void chip_idcode_exchange() {
  jtag_ir_shift(kChipIdcode, kChipIrLength);
}

}  // namespace

// ---- TAP and data registers ------------------------------------------------------------------------

void jtag_tap_reset() {
  jtag_shift_and_flush_nocapture(kTmsTapReset, 0, kTapResetClocks);
}

std::int32_t jtag_ir_shift(std::uint8_t instruction, std::uint8_t length) {
  jtag_queue_add(kTmsIdleToShiftIr, 0, kEntryClocks);
  jtag_queue_add(last_clock(length), instruction, length, kResult16);
  jtag_queue_flush();
  std::int32_t captured = core_result_value();
  jtag_queue_add_nocapture(kTmsExitToIdle, kIrExitData, kIrExitClocks);
  return captured;
}

std::uint32_t JTAGEXCHANGE(std::uint32_t data, std::int32_t bits) {
  if (bits < 1 || bits > 32) {
    TKMessageDlg(true, "JTAGEXCHANGE - unsupported exchange size.", mt_information, 0, mb_ok);
    return 0;
  }
  if (bits <= 16) {
    jtag_queue_add(kTmsIdleToShiftDr, 0, kEntryClocks);
    jtag_queue_add(last_clock(static_cast<std::uint8_t>(bits)), static_cast<std::uint16_t>(data),
                   static_cast<std::uint8_t>(bits), kResult16);
  } else {
    auto high_bits = static_cast<std::uint8_t>(bits - 16);
    shift_dr_entry();
    jtag_queue_add(kTmsStayInShift, static_cast<std::uint16_t>(data), 16, kResult32);
    jtag_queue_add(last_clock(high_bits), static_cast<std::uint16_t>(data >> 16), high_bits);
  }
  shift_dr_exit();
  jtag_queue_flush();
  auto v = static_cast<std::uint32_t>(core_result_value());
  return bits == 32 ? v : v & ((1u << bits) - 1);
}

void jtag_enable_core_tap() {
  jtag_ir_shift(kChipTlmSelect, kChipIrLength);
  JTAGEXCHANGE(kTlmCoreTap, 4);
}

void jtag_select_core_tap() {
  jtag_tap_reset();
  chip_idcode_exchange();
  JTAGEXCHANGE(0, 32);
  jtag_enable_core_tap();
  jtag_ir_shift(kCoreIdcode, kCoreIrLength);
  JTAGEXCHANGE(0, 32);
}

std::uint16_t jtag_dr_read16() {
  shift_dr_entry();
  jtag_queue_add(last_clock(16), 0, 16, kResult16);
  shift_dr_exit();
  jtag_queue_flush();
  return static_cast<std::uint16_t>(core_result_value());
}

std::uint32_t jtag_dr_read32() {
  shift_dr_entry();
  jtag_queue_add(kTmsStayInShift, 0, 16, kResult32);
  jtag_queue_add(last_clock(16), 0, 16);
  shift_dr_exit();
  jtag_queue_flush();
  return static_cast<std::uint32_t>(core_result_value());
}

// ---- OnCE ------------------------------------------------------------------------------------------

void once_command(std::uint8_t command) {
  jtag_queue_add_nocapture(kTmsOnceCommand, static_cast<std::uint16_t>(command << kCommandShift),
                           kCommandClocks);
}

void once_command_flush(std::uint8_t command) {
  once_command(command);
  jtag_queue_flush();
}

void once_write_data16(std::uint16_t value) {
  jtag_queue_add_nocapture(kTmsDataLowHalf,
                           static_cast<std::uint16_t>((value << kCommandShift) & kLowHalfDataMask),
                           kHalfScanClocks);
  jtag_queue_add_nocapture(kTmsDataHighHalf, static_cast<std::uint16_t>((value >> 8) & 0xFF),
                           kHalfScanClocks);
}

void once_exec(std::uint16_t w1) {
  once_command(kOnceExecute);
  once_write_data16(w1);
}

void once_exec2(std::uint16_t w1, std::uint16_t w2) {
  once_command(kOnceLoadInstruction);
  once_write_data16(w1);
  once_exec(w2);
}

void once_exec3(std::uint16_t w1, std::uint16_t w2, std::uint16_t w3) {
  once_command(kOnceLoadInstruction);
  once_write_data16(w1);
  once_exec2(w2, w3);
}

void once_reg_write8(std::uint8_t select, std::uint32_t value) {
  once_command(select);
  shift_dr_entry();
  jtag_queue_add_nocapture(last_clock(8), static_cast<std::uint16_t>(value & 0xFF), 8);
  shift_dr_exit();
}

void once_reg_write16(std::uint8_t select, std::uint32_t value) {
  once_command(select);
  shift_dr_entry();
  jtag_queue_add_nocapture(last_clock(16), static_cast<std::uint16_t>(value), 16);
  shift_dr_exit();
}

void once_reg_write24(std::uint8_t select, std::uint32_t value) {
  once_command(select);
  shift_dr_entry();
  jtag_queue_add_nocapture(kTmsStayInShift, static_cast<std::uint16_t>(value), 16);
  jtag_queue_add_nocapture(last_clock(8), static_cast<std::uint16_t>((value >> 16) & 0xFF), 8);
  shift_dr_exit();
}

void once_reg_write32(std::uint8_t select, std::uint32_t value) {
  once_command(select);
  shift_dr_entry();
  jtag_queue_add_nocapture(kTmsStayInShift, static_cast<std::uint16_t>(value), 16);
  jtag_queue_add_nocapture(last_clock(16), static_cast<std::uint16_t>(value >> 16), 16);
  shift_dr_exit();
}

std::uint32_t once_reg_read8(std::uint8_t select) {
  once_command(static_cast<std::uint8_t>(select | kOnceRead));
  shift_dr_entry();
  jtag_queue_add(last_clock(8), 0, 8, kResult16);
  shift_dr_exit();
  jtag_queue_flush();
  return static_cast<std::uint32_t>(core_result_value()) & 0xFF;
}

std::uint32_t once_reg_read16(std::uint8_t select) {
  once_command(static_cast<std::uint8_t>(select | kOnceRead));
  return jtag_dr_read16();
}

std::uint32_t once_reg_read24(std::uint8_t select) {
  once_command(static_cast<std::uint8_t>(select | kOnceRead));
  shift_dr_entry();
  jtag_queue_add(kTmsStayInShift, 0, 16, kResult32);
  jtag_queue_add(last_clock(8), 0, 8);
  shift_dr_exit();
  jtag_queue_flush();
  return static_cast<std::uint32_t>(core_result_value()) & 0xFFFFFF;
}

std::uint32_t once_reg_read32(std::uint8_t select) {
  once_command(static_cast<std::uint8_t>(select | kOnceRead));
  return jtag_dr_read32();
}

std::uint32_t once_read_result() {
  return once_reg_read32(kSelectOtx);
}

std::uint16_t once_read_result16() {
  return static_cast<std::uint16_t>(once_reg_read16(kSelectOtx1));
}

void once_read_result16_into(void* where) {
  once_command(static_cast<std::uint8_t>(kSelectOtx1 | kOnceRead));
  shift_dr_entry();
  jtag_queue_add(last_clock(16), 0, 16, kResult16, where);
  shift_dr_exit();
}

void once_read_result8_into(void* where) {
  once_command(static_cast<std::uint8_t>(kSelectOtx1 | kOnceRead));
  shift_dr_entry();
  jtag_queue_add(last_clock(16), 0, 16, kResult8, where);
  shift_dr_exit();
}

// ---- Core status and debug mode ----------------------------------------------------------------------

bool core_status() {
  std::int32_t capture = jtag_ir_shift(kCoreStatus, kCoreIrLength);
  once_state& s = st();
  switch (capture) {
    case kStatusDebug:
      s.core_state = kCoreStateDebug;
      core_context_save();
      return true;
    case kStatusRunning:
    case kStatusRunningBusy:
      s.core_state = kCoreStateRunning;
      return false;
    case kStatusThird:
      s.core_state = kCoreStateThird;
      return false;
    default:
      s.core_state = kCoreStateNoAnswer;
      return false;
  }
}

std::uint8_t core_state() {
  return st().core_state;
}

bool core_enter_debug_mode() {
  jtag_ir_shift(kCoreDebugRequest, kCoreIrLength);
  jtag_ir_shift(kCoreDebugRequest, kCoreIrLength);
  if ((cable_port_read(static_cast<std::uint16_t>(lpt_base_address())) & kCableResetLine) == 0)
    cable_reset_release();
  int n = kDebugModePolls;
  for (;;) {
    std::int32_t capture = jtag_ir_shift(kCoreStatus, kCoreIrLength);
    if (n == 0) return false;
    --n;
    if (capture == kStatusDebug) return true;
  }
}

// Every register is read before the two pointers are written: a link lost among the reads then
// leaves the core as the user left it and the copies as they were (not saved), never a copy of
// nothing or a pointer of ours in a register of the user's.
void core_context_save() {
  once_state& s = st();
  if (s.context_saved) return;
  once_state_prepare();
  std::array<std::uint32_t, kScratch.size()> read{};
  // Also when the link's recovery ends the save by an exception among the reads.
  bool r4_was_unknown = std::exchange(s.r4_unknown, true);
  for (std::int32_t r : {kRegR5, kRegR2, kRegR4, kRegSR, kRegSP, kRegY0, kRegR0, kRegR1, kRegA1,
                         kRegA0, kRegA2, kRegM01, kRegX0})
    read[static_cast<std::size_t>(scratch_index(r))] = core_reg_read(r);
  if (link_failed_now()) return;
  s.r4_unknown = r4_was_unknown;
  s.go_may_have_reached = false;
  s.saved = read;
  s.context_saved = true;
  core_reg_write(kRegR5, kScratchR5);
  core_reg_write(kRegR2, kScratchR2);
}

void once_state_prepare() {
  once_state& s = st();
  s.saved_otxrxsr = core_reg_read(kRegOtxrxsr);
  core_reg_write(kRegOtxrxsr, s.saved_otxrxsr & ~kOtxrxsrInterruptEnables);
  s.saved_otx = core_reg_read(kRegOtx);
}

void once_state_restore() {
  once_state& s = st();
  core_write_data_long(kOtxMappedAddress, s.saved_otx);
  if ((s.saved_otxrxsr & kOtxrxsrTransmitFull) == 0) core_reg_read(kRegOtx);
  core_reg_write(kRegOtxrxsr, s.saved_otxrxsr);
}

void core_context_restore() {
  once_state& s = st();
  if (!s.context_saved) return;
  auto saved = [&](std::int32_t r) { return s.saved[static_cast<std::size_t>(scratch_index(r))]; };
  core_write_data_long(kOtxMappedAddress, s.saved_otx);
  for (std::int32_t r : {kRegX0, kRegM01, kRegA2, kRegA1, kRegA0, kRegR0, kRegR1, kRegSP, kRegR4})
    core_reg_write(r, saved(r));
  once_exec2(kRestoreFixWord, 0);
  for (std::int32_t r : {kRegY0, kRegSR, kRegR2, kRegR5}) core_reg_write(r, saved(r));
  if ((s.saved_otxrxsr & kOtxrxsrTransmitFull) == 0) core_reg_read(kRegOtx);
  core_reg_write(kRegOtxrxsr, s.saved_otxrxsr);
  s.context_saved = false;
}

bool context_saved() {
  return st().context_saved;
}

void set_context_saved(bool saved) {
  st().context_saved = saved;
}

bool saved_register(std::int32_t number, std::uint32_t& value) {
  once_state& s = st();
  if (number == kRegOtxrxsr) {
    value = s.saved_otxrxsr;
    return true;
  }
  if (number == kRegOtx) {
    value = s.saved_otx;
    return true;
  }
  std::int32_t i = scratch_index(number);
  if (i < 0) return false;
  value = s.saved[static_cast<std::size_t>(i)];
  return true;
}

bool saved_register_known(std::int32_t number) {
  return number != kRegR4 || !st().r4_unknown;
}

void forget_unknown_registers() {
  st().r4_unknown = false;
}

void keep_context_after_lost_go() {
  once_state& s = st();
  s.context_saved = true;
  s.go_may_have_reached = true;
}

bool set_saved_register(std::int32_t number, std::uint32_t value) {
  std::int32_t i = scratch_index(number);
  if (i < 0) return false;
  if (number == kRegR4) st().r4_unknown = false;
  st().saved[static_cast<std::size_t>(i)] = value;
  return true;
}

// ---- Connection ----------------------------------------------------------------------------------------

bool core_connect_attempt() {
  reset_link_speeds();
  cable_reset_assert();
  jtag_tap_reset();
  chip_idcode_exchange();
  JTAGEXCHANGE(0, 32);
  jtag_enable_core_tap();
  jtag_ir_shift(kCoreIdcode, kCoreIrLength);
  JTAGEXCHANGE(0, 32);
  if (!core_enter_debug_mode()) return false;
  core_status();
  core_reg_write(kRegStepCounter, kStepCountConnect);
  core_reg_write(kRegStepControl, kStepControlConnect);
  return true;
}

// A pattern written to R0 reads back. On a mismatch the saved copies stay as they are: they still
// hold the user's registers, which the next restore puts back.
bool r0_reads_back(std::uint32_t pattern) {
  core_reg_write(kRegR0, pattern);
  return core_reg_read(kRegR0) == pattern;
}

bool core_connect_tested() {
  bool good = core_connect_attempt();
  if (!good) {
    cable_reset_assert();
    if (show_power_dialog(kPowerCycleDialog) == kPowerCycleOk) good = core_connect_attempt();
  }
  if (good && !r0_reads_back(kTestPattern1)) {
    good = false;
    jtag_tap_reset();
    chip_idcode_exchange();
    std::uint32_t id = JTAGEXCHANGE(0, 32);
    once_state& s = st();
    if ((id & 0xFF) == kSecuredChipIdLow && s.secured) good = s.secured();
  }
  if (good) {
    if (!r0_reads_back(kTestPattern2)) good = false;
  } else {
    jtag_tap_reset();
    jtag_enable_core_tap();
  }
  return good;
}

namespace {

// The user's registers go back into a core that is still in debug mode before the connection
// resets it (a reset leaves the data and address registers as they are). After a lost link the
// TAPs may have been reset under the access layer, so the core is reached again first.
// - Without a go since the save, the core holds the working values, or the user's ones with
//   R4 moved by the save's SP read and the two pointers written in part: the pointers go in
//   place and every copy back.
// - A restore and go lost with the link may have reached the core in part, or whole with the
//   go after it: the pointers tell how far it got, since R2 goes back before R5 and only R5's
//   write needs neither; with both gone the core runs or ran with the user's registers.
// A core that left debug mode took the user's registers with it when it started.
void restore_before_reconnect() {
  once_state& s = st();
  if (!s.context_saved) return;
  s.context_saved = false;
  bool after_go = std::exchange(s.go_may_have_reached, false);
  jtag_select_core_tap();
  if (jtag_ir_shift(kCoreStatus, kCoreIrLength) != kStatusDebug) return;
  if (!after_go) {
    core_reg_write(kRegR5, kScratchR5);
    core_reg_write(kRegR2, kScratchR2);
  }
  if (!after_go || core_reg_read(kRegR2) == kScratchR2) {
    s.context_saved = true;
    core_context_restore();
    s.r4_unknown = false;
  } else if (core_reg_read(kRegR5) == kScratchR5) {
    core_reg_write(kRegR5, s.saved[static_cast<std::size_t>(scratch_index(kRegR5))]);
  }
  jtag_queue_flush();
}

}  // namespace

bool core_connect() {
  once_state& s = st();
  // A connection resets the core: nothing read before it is known to hold any more.
  target_memory_changed();
  (s.reset_cable ? s.reset_cable : RESET_CABLE)();
  reset_link_speeds();
  restore_before_reconnect();
  jtag_tap_reset();
  bool connected = core_connect_tested();
  clear_memory_error();
  if (connected && device_record_present()) {
    set_pc_mirror(device_pc_start());
    core_write_pc();
  }
  if (connected) link_connection_made();
  return connected;
}

void set_cable_reset_step(cable_reset_step step) {
  st().reset_cable = step;
}

void set_secured_device_step(secured_device_step step) {
  st().secured = step;
}

void once_init() {
  state.create();
  set_shift_sequence_loader(jtag_load_sequences);
  link_recovery_steps steps;
  steps.core_connect = core_connect;
  set_link_recovery_steps(steps);
}

void once_fini() {
  set_link_recovery_steps({});
  set_shift_sequence_loader(nullptr);
  trace_line("once finalized");
  state.release();
}

}  // namespace qdx
