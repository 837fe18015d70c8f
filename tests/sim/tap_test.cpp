// The JTAG side of the simulated chip: the TAP state machine, the IR captures, the IDCODEs,
// the TAP linking module, TDO timing and the JTAG-visible faults.
#include <gtest/gtest.h>

#include "jtag_host.h"

namespace {

using namespace simtest;
using ts = tap_state;

TEST(SimTap, StateTableFollowsIeee1149) {
  struct row {
    ts state, on_low, on_high;
  };
  const row table[] = {
      {ts::test_logic_reset, ts::run_test_idle, ts::test_logic_reset},
      {ts::run_test_idle, ts::run_test_idle, ts::select_dr_scan},
      {ts::select_dr_scan, ts::capture_dr, ts::select_ir_scan},
      {ts::capture_dr, ts::shift_dr, ts::exit1_dr},
      {ts::shift_dr, ts::shift_dr, ts::exit1_dr},
      {ts::exit1_dr, ts::pause_dr, ts::update_dr},
      {ts::pause_dr, ts::pause_dr, ts::exit2_dr},
      {ts::exit2_dr, ts::shift_dr, ts::update_dr},
      {ts::update_dr, ts::run_test_idle, ts::select_dr_scan},
      {ts::select_ir_scan, ts::capture_ir, ts::test_logic_reset},
      {ts::capture_ir, ts::shift_ir, ts::exit1_ir},
      {ts::shift_ir, ts::shift_ir, ts::exit1_ir},
      {ts::exit1_ir, ts::pause_ir, ts::update_ir},
      {ts::pause_ir, ts::pause_ir, ts::exit2_ir},
      {ts::exit2_ir, ts::shift_ir, ts::update_ir},
      {ts::update_ir, ts::run_test_idle, ts::select_dr_scan},
  };
  for (const auto& r : table) {
    EXPECT_EQ(tap_next(r.state, false), r.on_low) << tap_state_name(r.state);
    EXPECT_EQ(tap_next(r.state, true), r.on_high) << tap_state_name(r.state);
  }
  // The chip follows the same table on its pins: five high clocks reset from anywhere.
  chip c;
  jtag_host h(c);
  h.tms_sequence({0, 1, 0, 0, 0, 1, 0});  // ... Pause-DR
  EXPECT_EQ(c.tap(), ts::pause_dr);
  h.tms_sequence({1, 1, 1, 1, 1});
  EXPECT_EQ(c.tap(), ts::test_logic_reset);
}

TEST(SimTap, IdcodesAndIrCapturesByRawPins) {
  chip c;
  jtag_host h(c);
  h.reset_tap();
  // After Test-Logic-Reset the chip TAP is linked and holds IDCODE.
  EXPECT_EQ(h.dr_scan(32, 0), 0x01F2401Du);
  EXPECT_EQ(h.ir_scan(jtag::chip_ir_length, jtag::chip_idcode), jtag::chip_ir_capture);
  // BYPASS is one bit: a pattern comes back one clock late.
  h.ir_scan(jtag::chip_ir_length, jtag::chip_bypass);
  EXPECT_EQ(h.dr_scan(8, 0xA5), 0x4Au);

  h.link_core_tap();
  EXPECT_EQ(c.linked_tap(), tap_id::core);
  EXPECT_EQ(h.core_ir(jtag::core_idcode), jtag::status_normal);
  EXPECT_EQ(h.dr_scan(32, 0), 0x02211004u);
  // The core TAP's IR is 4 bits: BYPASS loaded with four bits takes effect.
  h.core_ir(jtag::core_bypass);
  EXPECT_EQ(h.dr_scan(8, 0xA5), 0x4Au);

  // The debug request shows in the next capture; a TAP reset links the chip TAP again.
  h.core_ir(jtag::core_debug_request);
  h.idle(2);
  EXPECT_EQ(h.core_ir(jtag::core_enable_once), jtag::status_debug);
  h.reset_tap();
  EXPECT_EQ(c.linked_tap(), tap_id::chip);
  EXPECT_EQ(h.dr_scan(32, 0), 0x01F2401Du);
}

TEST(SimTap, OnlyTheTlmValuesOfTheTapsLinkThem) {
  // From either TAP the TLM register links the core TAP on 2 and the chip TAP on 1; any other
  // value leaves the link as it was (and is reported: the model gives it no meaning).
  for (tap_id from : {tap_id::chip, tap_id::core}) {
    for (std::uint8_t v = 0; v < 16; ++v) {
      chip c;
      jtag_host h(c);
      h.reset_tap();
      if (from == tap_id::core) h.link_core_tap();
      ASSERT_EQ(c.linked_tap(), from);
      if (from == tap_id::chip)
        h.ir_scan(jtag::chip_ir_length, jtag::chip_tlm_select);
      else
        h.core_ir(jtag::core_tlm_select);
      h.dr_scan(jtag::tlm_length, v);
      tap_id expected = v == jtag::tlm_core_tap   ? tap_id::core
                        : v == jtag::tlm_chip_tap ? tap_id::chip
                                                  : from;
      std::string where =
          std::string(from == tap_id::chip ? "chip" : "core") + " TAP, TLM " + std::to_string(v);
      EXPECT_EQ(c.linked_tap(), expected) << where;
      bool reported = false;  // (the blank part also reports the erased word it runs into)
      for (const auto& e : c.record().errors())
        reported |= e.kind == protocol_error_kind::unmodelled_value;
      EXPECT_EQ(reported, v != jtag::tlm_core_tap && v != jtag::tlm_chip_tap) << where;
      // The TAP between TDI and TDO now takes an IR of its own length and answers its ID.
      if (expected == tap_id::core)
        h.core_ir(jtag::core_idcode);
      else
        h.ir_scan(jtag::chip_ir_length, jtag::chip_idcode);
      EXPECT_EQ(h.dr_scan(32, 0), expected == tap_id::core ? 0x02211004u : 0x01F2401Du) << where;
    }
  }
}

TEST(SimTap, TdoChangesOnlyAfterTheFallingEdge) {
  chip c;
  jtag_host h(c);
  h.reset_tap();
  h.tms_sequence({1, 0, 0});  // Shift-DR on IDCODE
  std::uint32_t id = 0;
  for (unsigned i = 0; i < 32; ++i) {
    c.set_pins(false, i == 31, false);
    bool before = c.tdo();
    c.set_pins(true, i == 31, false);
    // Sampling right after the rising edge (as a parallel-port cable does) sees the same bit.
    EXPECT_EQ(c.tdo(), before) << "bit " << i;
    if (before) id |= 1u << i;
  }
  EXPECT_EQ(id, 0x01F2401Du);
}

TEST(SimTap, StatusCapturesOfTheFaults) {
  struct row {
    const char* name;
    chip_fault fault;
    std::uint8_t status_after_request;
  };
  const row table[] = {
      {"never enters debug mode", chip_fault::never_debug, jtag::status_normal},
      {"stays busy", chip_fault::stays_busy, jtag::status_busy},
      {"stop/wait", chip_fault::stop_wait, jtag::status_stop_wait},
  };
  for (const auto& r : table) {
    chip c;
    c.set_fault(r.fault, true);
    jtag_host h(c);
    h.reset_tap();
    h.link_core_tap();
    h.core_ir(jtag::core_debug_request);
    h.idle(4);
    EXPECT_EQ(h.core_ir(jtag::core_enable_once), r.status_after_request) << r.name;
  }
}

TEST(SimTap, CorruptedTdo) {
  struct row {
    tdo_fault fault;
    std::uint32_t id;
  };
  const row table[] = {
      {tdo_fault::stuck_low, 0x00000000u},
      {tdo_fault::stuck_high, 0xFFFFFFFFu},
      {tdo_fault::inverted, ~0x01F2401Du},
  };
  for (const auto& r : table) {
    chip c;
    c.set_tdo_fault(r.fault);
    jtag_host h(c);
    h.reset_tap();
    EXPECT_EQ(h.dr_scan(32, 0), r.id);
  }
}

TEST(SimTap, DebugRequestDuringResetStopsAtTheResetVector) {
  chip c;
  c.load(mem_space::program, 0x0000, std::vector<std::uint16_t>(8, 0xE700));  // nops
  c.run(5);
  jtag_host h(c);
  h.reset_tap();
  h.link_core_tap();
  c.set_reset(true);
  h.core_ir(jtag::core_debug_request);
  EXPECT_EQ(h.core_ir(jtag::core_debug_request), jtag::status_normal);  // in reset
  c.set_reset(false);
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0u);
  EXPECT_EQ(h.core_ir(jtag::core_enable_once), jtag::status_debug);
}

TEST(SimTap, RecorderKeepsEveryScan) {
  chip c;
  jtag_host h(c);
  h.reset_tap();
  h.dr_scan(32, 0);
  h.ir_scan(8, jtag::chip_tlm_select);
  h.dr_scan(4, jtag::tlm_core_tap);
  const auto& s = c.record().scans();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].target, "chip IDCODE");
  EXPECT_EQ(s[0].tdo, 0x01F2401Du);
  EXPECT_EQ(s[1].kind, scan_kind::ir);
  EXPECT_EQ(s[1].tdi, jtag::chip_tlm_select);
  EXPECT_EQ(s[2].target, "TLM");
  EXPECT_EQ(s[2].bits, 4u);
}

}  // namespace
