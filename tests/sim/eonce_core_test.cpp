// The EOnCE controller and the core: register widths, injected instructions and their real
// effects, leaving debug mode, counted steps, DEBUGHLT, loops in user code and breakpoints.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jtag_host.h"

namespace {

using namespace simtest;

class SimDebug : public ::testing::Test {
 protected:
  SimDebug() : h(c) {
    h.enter_debug();
    c.record().clear();
  }
  std::size_t errors() const { return const_cast<chip&>(c).record().errors().size(); }
  chip c;
  jtag_host h;
};

TEST_F(SimDebug, EonceRegisterWidths) {
  struct row {
    std::uint8_t select;
    unsigned width;
    std::uint64_t written;
    std::uint64_t read_back;
  };
  const row table[] = {
      {eonce::ocr, 8, 0xA5, 0xA5},
      {eonce::ocntr, 24, 0xABCDEF, 0xABCDEF},
      {eonce::otxrxsr, 8, 0xFF, eonce::rie | eonce::tie},  // only the enables are writable
      {eonce::orx, 32, 0x12345678, 0x12345678},
      {eonce::orx1, 16, 0x9ABC, 0x9ABC},
      {eonce::otbcr, 16, 0xBEEF, 0xBEEF},
      {eonce::otbpr, 8, 0xFF, 0x07},
      {eonce::obcr, 24, 0x123456, 0x123456},
      {eonce::obar1, 24, 0x654321, 0x654321},
      {eonce::obar2, 32, 0xCAFEF00D, 0xCAFEF00D},
      {eonce::obmsk, 32, 0xFFFFFFFF, 0xFFFFFFFF},
      {eonce::obcntr, 16, 0x1234, 0x1234},
  };
  for (const auto& r : table) {
    h.once_write(r.select, r.width, r.written);
    EXPECT_EQ(h.once_read(r.select, r.width), r.read_back) << int(r.select);
  }
  EXPECT_EQ(h.once_read(eonce::obase, 8), eonce::obase_value);
  // OSR shows the debug status in OS[1:0].
  EXPECT_EQ(h.once_read(eonce::osr, 16), 0x0030u);
  EXPECT_EQ(errors(), 0u);

  // A scan of the wrong length is reported; the register keeps what a real shifter holds.
  h.once_write(eonce::ocr, 16, 0x0042);
  ASSERT_EQ(errors(), 1u);
  EXPECT_EQ(c.record().errors()[0].kind, protocol_error_kind::dr_length);
  // A select without a register is reported too.
  h.once_command(0x1C | eonce::cmd_read);
  EXPECT_EQ(c.record().errors().back().kind, protocol_error_kind::no_such_register);
}

struct inject_case {
  std::string name;
  std::vector<std::uint16_t> words;
  std::function<void(chip&)> setup;
  std::function<void(chip&)> check;
};

TEST_F(SimDebug, InjectedInstructionsHaveTheirRealEffect) {
  const std::uint16_t pc = 0x8010;
  const std::vector<inject_case> table = {
      {"move.w X:(R0)+,Y0 F500",
       {0xF500},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0100);
         k.poke(mem_space::data, 0x0100, 0x1234);
       },
       [](chip& k) {
         EXPECT_EQ(k.reg(core_reg::y0), 0x1234u);
         EXPECT_EQ(k.reg(core_reg::r0), 0x0101u);
       }},
      {"move.w P:(R0)+,Y0 8568",
       {0x8568},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x8004);
         k.poke(mem_space::program, 0x8004, 0xBEEF);
       },
       [](chip& k) {
         EXPECT_EQ(k.reg(core_reg::y0), 0xBEEFu);
         EXPECT_EQ(k.reg(core_reg::r0), 0x8005u);
       }},
      {"move.w R4,A2 848C",
       {0x848C},
       [](chip& k) { k.set_reg(core_reg::r4, 0x000009); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::a2), 0x9u); }},
      {"move.w R4,B2 858C",
       {0x858C},
       [](chip& k) { k.set_reg(core_reg::r4, 0x000006); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::b2), 0x6u); }},
      {"inferred: C2 into R4 7C27",
       {0x7C27},
       [](chip& k) { k.set_reg(core_reg::c2, 0xA); },
       [](chip& k) {
         EXPECT_EQ(k.reg(core_reg::r4), 0xAu);
         EXPECT_NE(k.record().events().back().text.find("inferred"), std::string::npos);
       }},
      {"inferred: D2 into R4 7C37",
       {0x7C37},
       [](chip& k) { k.set_reg(core_reg::d2, 0x5); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r4), 0x5u); }},
      {"inferred: E02C leaves R4",
       {0xE02C},
       [](chip& k) { k.set_reg(core_reg::r4, 0x123456); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r4), 0x123456u); }},
      {"inferred: E4FF before a PC write",
       {0xE4FF},
       [](chip& k) { k.set_reg(core_reg::r4, 0x1); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r4), 0x1u); }},
      {"inferred: 8A84 before a PC write",
       {0x8A84},
       [](chip& k) { k.set_reg(core_reg::r4, 0x2); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r4), 0x2u); }},
      {"move.w Y0,X:(R2) D516 to OTX1",
       {0xD516},
       [](chip& k) {
         k.set_reg(core_reg::r2, 0xFFFFFF);
         k.set_reg(core_reg::y0, 0x5A5A);
       },
       [](chip& k) {
         EXPECT_EQ(k.eonce_register(eonce::otx1), 0x5A5Au);
         EXPECT_EQ(k.reg(core_reg::r2), 0xFFFFFFu);
         EXPECT_TRUE(k.eonce_register(eonce::otxrxsr) & eonce::tdf);
       }},
      {"move.w Y0,P:(R0)+ 8560",
       {0x8560},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x8020);
         k.set_reg(core_reg::y0, 0x1111);
       },
       [](chip& k) { EXPECT_EQ(k.peek(mem_space::program, 0x8020), 0x1111u); }},
      {"move.l PC,R4 E716",
       {0xE716},
       nullptr,
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r4), 0x8010u); }},
      {"move.l #,PC E71E",
       {0xE71E, 0x0456, 0x0001},
       nullptr,
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::pc), 0x10456u); }},
      {"move.l #,R0 E418",
       {0xE418, 0xFFFE, 0x00FF},
       nullptr,
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r0), 0xFFFFFEu); }},
      {"move.w #,Y0 8745",
       {0x8745, 0x0003},
       nullptr,
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::y0), 3u); }},
      {"move.l R0,X:>>$FFFFFE (E37F D87D FFFF)",
       {0xE37F, 0xD87D, 0xFFFF},
       [](chip& k) { k.set_reg(core_reg::r0, 0x123455); },
       [](chip& k) { EXPECT_EQ(k.eonce_register(eonce::otx), 0x123455u); }},
      {"move.w A2,X:>>$FFFFFE (E77F D4FC FFFE)",
       {0xE77F, 0xD4FC, 0xFFFE},
       [](chip& k) { k.set_reg(core_reg::a2, 0x7); },
       [](chip& k) { EXPECT_EQ(k.eonce_register(eonce::otx) & 0xF, 0x7u); }},
      {"move.l A10,X:>>$FFFFFE (E37F D07D FFFF)",
       {0xE37F, 0xD07D, 0xFFFF},
       [](chip& k) {
         k.set_reg(core_reg::a1, 0xAAAA);
         k.set_reg(core_reg::a0, 0x5555);
       },
       [](chip& k) { EXPECT_EQ(k.eonce_register(eonce::otx), 0xAAAA5555u); }},
      {"move.w SR,X:>>$FFFFFF (E77F DDFC FFFF)",
       {0xE77F, 0xDDFC, 0xFFFF},
       [](chip& k) { k.set_reg(core_reg::sr, 0x0301); },
       [](chip& k) { EXPECT_EQ(k.eonce_register(eonce::otx1), 0x0301u); }},
      {"move.l X:(R5),R1 F93D from ORX",
       {0xF93D},
       [](chip& k) { k.set_reg(core_reg::r5, 0xFFFFFE); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r1), 0x00C0DEu); }},
      {"move.w X:(R2),A1 F096 from ORX1",
       {0xF096},
       [](chip& k) {
         k.set_reg(core_reg::r2, 0xFFFFFF);
         k.set_reg(core_reg::a2, 0xF);
       },
       [](chip& k) {
         EXPECT_EQ(k.reg(core_reg::a1), 0x0000u);
         EXPECT_EQ(k.reg(core_reg::a2), 0xFu);  // only A1 changes
       }},
      {"move.l X:(R0),A F034 sign-extends",
       {0xF034},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0200);
         k.poke(mem_space::data, 0x0200, 0x5678);
         k.poke(mem_space::data, 0x0201, 0x9234);
       },
       [](chip& k) {
         EXPECT_EQ(k.reg(core_reg::a0), 0x5678u);
         EXPECT_EQ(k.reg(core_reg::a1), 0x9234u);
         EXPECT_EQ(k.reg(core_reg::a2), 0xFu);
       }},
      {"move.l A10,X:(R0) D034",
       {0xD034},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0300);
         k.set_reg(core_reg::a1, 0x0102);
         k.set_reg(core_reg::a0, 0x0304);
       },
       [](chip& k) {
         EXPECT_EQ(k.peek(mem_space::data, 0x0300), 0x0304u);
         EXPECT_EQ(k.peek(mem_space::data, 0x0301), 0x0102u);
       }},
      {"tfra SP,R4 81BC",
       {0x81BC},
       [](chip& k) { k.set_reg(core_reg::sp, 0x000777); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::r4), 0x777u); }},
      {"tfra R4,SP 81AB",
       {0x81AB},
       [](chip& k) { k.set_reg(core_reg::r4, 0x000444); },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::sp), 0x444u); }},
      {"move.bp Y0,X:(R0)+ D5A0 writes the odd byte",
       {0xD5A0},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0201);  // byte address: word 0x100, upper byte
         k.poke(mem_space::data, 0x0100, 0x1234);
         k.set_reg(core_reg::y0, 0x00AB);
       },
       [](chip& k) {
         EXPECT_EQ(k.peek(mem_space::data, 0x0100), 0xAB34u);
         EXPECT_EQ(k.reg(core_reg::r0), 0x0202u);
       }},
      {"move.b X:(R0+1),Y0 F5E0",
       {0xF5E0, 0x0001},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0100);
         k.poke(mem_space::data, 0x0100, 0x8012);
       },
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::y0), 0xFF80u); }},
      {"move.b A1,X:(R0+1) 9804",
       {0x9804},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0100);
         k.poke(mem_space::data, 0x0100, 0x1234);
         k.set_reg(core_reg::a1, 0x0077);
       },
       [](chip& k) { EXPECT_EQ(k.peek(mem_space::data, 0x0100), 0x7734u); }},
      {"move.w #,C2 8650",
       {0x8650, 0x0009},
       nullptr,
       [](chip& k) { EXPECT_EQ(k.reg(core_reg::c2), 0x9u); }},
      {"move.w #,X:(R2+$13) 8646",
       {0x8646, 0x0080, 0x0013},
       [](chip& k) { k.set_reg(core_reg::r2, 0x0100); },
       [](chip& k) { EXPECT_EQ(k.peek(mem_space::data, 0x0113), 0x0080u); }},
      {"bfset #$20,X:(R2+$13) 8246",
       {0x8246, 0x0013, 0x0020},
       [](chip& k) {
         k.set_reg(core_reg::r2, 0x0100);
         k.poke(mem_space::data, 0x0113, 0x0001);
       },
       [](chip& k) { EXPECT_EQ(k.peek(mem_space::data, 0x0113), 0x0021u); }},
      {"move.l R4,HWS 875B pushes",
       {0x875B},
       [](chip& k) {
         k.set_reg(core_reg::hws0, 0x111);
         k.set_reg(core_reg::r4, 0x222);
       },
       [](chip& k) {
         EXPECT_EQ(k.reg(core_reg::hws0), 0x222u);
         EXPECT_EQ(k.reg(core_reg::hws1), 0x111u);
       }},
      {"word store of a whole accumulator is limited",
       {0xD014},
       [](chip& k) {
         k.set_reg(core_reg::r0, 0x0400);
         k.set_reg(core_reg::a2, 0x1);
         k.set_reg(core_reg::a1, 0x0000);
       },
       [](chip& k) { EXPECT_EQ(k.peek(mem_space::data, 0x0400), 0x7FFFu); }},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    c.set_reg(core_reg::pc, pc);
    h.once_write(eonce::orx, 32, 0x0000C0DE);
    if (t.setup) t.setup(c);
    std::size_t before = c.record().instructions().size();
    switch (t.words.size()) {
      case 1:
        h.inject({t.words[0]});
        break;
      case 2:
        h.inject({t.words[0], t.words[1]});
        break;
      default:
        h.inject({t.words[0], t.words[1], t.words[2]});
        break;
    }
    EXPECT_EQ(c.record().errors().size(), 0u)
        << (c.record().errors().empty() ? "" : c.record().errors()[0].text);
    ASSERT_EQ(c.record().instructions().size(), before + 1);
    EXPECT_EQ(c.record().instructions().back().source, instruction_source::injected);
    t.check(c);
    if (t.words[0] != 0xE71E) {
      EXPECT_EQ(c.reg(core_reg::pc), pc);
    }
    c.record().clear();
  }
}

TEST_F(SimDebug, WordsItDoesNotKnowAreReportedAndIgnored) {
  struct row {
    std::string name;
    std::vector<std::uint16_t> words;
    protocol_error_kind kind;
  };
  const std::vector<row> table = {
      {"unknown word", {0x7C00}, protocol_error_kind::unknown_instruction},
      {"three-word instruction given one word", {0xE418}, protocol_error_kind::instruction_length},
      {"one-word instruction given two words",
       {0xE700, 0xE700},
       protocol_error_kind::instruction_length},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    c.record().clear();
    c.set_reg(core_reg::r0, 0x42);
    if (r.words.size() == 1)
      h.inject({r.words[0]});
    else
      h.inject({r.words[0], r.words[1]});
    ASSERT_EQ(c.record().errors().size(), 1u);
    EXPECT_EQ(c.record().errors()[0].kind, r.kind);
    EXPECT_TRUE(c.record().instructions().empty());
    EXPECT_EQ(c.reg(core_reg::r0), 0x42u);
  }
  // Injecting into a running core is refused.
  c.load(mem_space::program, 0x8000, std::vector<std::uint16_t>{0xA97F});  // bra *+0
  c.set_reg(core_reg::pc, 0x8000);
  c.record().clear();
  h.go();
  h.inject({0xE700});
  ASSERT_EQ(c.record().errors().size(), 1u);
  EXPECT_EQ(c.record().errors()[0].kind, protocol_error_kind::not_in_debug_mode);
}

TEST_F(SimDebug, CountedStepsThroughStepControl) {
  const std::vector<std::uint16_t> program(16, 0xE700);
  c.load(mem_space::program, 0x8000, program);
  c.set_reg(core_reg::pc, 0x8000);
  h.once_write(eonce::ocr, 8, 0x25);
  h.once_write(eonce::ocntr, 24, 2);  // the count minus one
  h.go();
  h.idle(20);
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0x8003u);
  EXPECT_EQ(h.core_ir(jtag::core_enable_once), jtag::status_debug);
  std::size_t executed = 0;
  for (const auto& i : c.record().instructions())
    if (i.source == instruction_source::program) ++executed;
  EXPECT_EQ(executed, 3u);
}

// The 56F8013 data sheet's vector table: the illegal instruction is vector 2 at VBA + P:$04,
// priority level 3. A word the core does not implement goes there, return address and SR on the
// stack, so a step from it completes at the vector.
TEST_F(SimDebug, WordsTheCoreDoesNotImplementTakeTheIllegalInstructionException) {
  struct row {
    const char* name;
    std::uint32_t pc;
    std::uint16_t word;
    std::uint16_t stacked_sr;  // the PC's bits 20-16 in P4-P0 (bits 14-10)
  };
  const row table[] = {
      {"erased flash", 0x8000, 0xFFFF, 0x0000},
      {"a byte-swapped nop", 0x8000, 0x00E7, 0x0000},
      {"a word above P:$FFFF", 0x12345, 0x7C00, 0x0400},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    c.record().clear();
    c.poke(mem_space::program, 0x8000, r.word);
    c.set_reg(core_reg::pc, r.pc);
    c.set_reg(core_reg::sp, 0x0100);
    c.set_reg(core_reg::sr, 0x0000);
    h.once_write(eonce::ocr, 8, 0x25);
    h.once_write(eonce::ocntr, 24, 0);  // one step
    h.go();
    h.idle(4);
    EXPECT_EQ(c.state(), run_state::debug);
    EXPECT_EQ(c.reg(core_reg::pc), 0x0004u);
    EXPECT_EQ(c.reg(core_reg::sp), 0x0102u);
    EXPECT_EQ(c.peek(mem_space::data, 0x0101), static_cast<std::uint16_t>(r.pc));
    EXPECT_EQ(c.peek(mem_space::data, 0x0102), r.stacked_sr);
    EXPECT_EQ(c.reg(core_reg::sr), 0x0300u);  // I1:I0 raised to level 3
    EXPECT_EQ(errors(), 0u);
  }
}

// Erased flash holds no instruction, the vector included: every step from it completes there.
TEST(SimErasedFlash, StepsFromErasedFlashCompleteAtTheIllegalInstructionVector) {
  chip c;
  jtag_host h(c);
  h.enter_debug();
  c.set_reg(core_reg::pc, 0x0000);
  c.set_reg(core_reg::sp, 0x0200);
  for (std::uint32_t sp : {0x0202u, 0x0204u}) {
    h.once_write(eonce::ocr, 8, 0x25);
    h.once_write(eonce::ocntr, 24, 0);
    h.go();
    h.idle(4);
    ASSERT_EQ(c.state(), run_state::debug);
    EXPECT_EQ(c.reg(core_reg::pc), 0x0004u);
    EXPECT_EQ(c.reg(core_reg::sp), sp);
  }
  EXPECT_TRUE(c.record().errors().empty());
}

TEST_F(SimDebug, RunToDebughltLeavesPcPastIt) {
  // move.l #$000123,R0; move.w #$4242,Y0; move.w Y0,X:(R0)+; debughlt
  c.load(mem_space::program, 0x8000,
         std::vector<std::uint16_t>{0xE418, 0x0123, 0x0000, 0x8745, 0x4242, 0xD500, 0xE701});
  c.set_reg(core_reg::pc, 0x8000);
  h.go();
  h.idle(10);
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0x8007u);
  EXPECT_EQ(c.peek(mem_space::data, 0x0123), 0x4242u);
  EXPECT_EQ(c.reg(core_reg::r0), 0x0124u);
}

TEST_F(SimDebug, CodeWrittenThroughDataSpaceRuns) {
  // The 56F8013's RAM is one array: X:0x0000-0x07FF is P:0x8000-0x87FF. Stores through the
  // data bus put a nop and a debughlt at X:0x0200, which the core then runs at P:0x8200.
  c.set_reg(core_reg::r0, 0x0200);
  h.inject({0x8745, 0xE700});  // move.w #$E700,Y0
  h.inject({0xD500});          // move.w Y0,X:(R0)+
  h.inject({0x8745, 0xE701});  // move.w #$E701,Y0
  h.inject({0xD500});          // move.w Y0,X:(R0)+
  EXPECT_EQ(c.peek(mem_space::program, 0x8201), 0xE701u);
  h.inject({0xE71E, 0x8200, 0x0000});  // move.l #$8200,PC
  h.go();
  h.idle(4);
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0x8202u);
  // And the other way round: a program-space store reads back in data space.
  c.poke(mem_space::program, 0x87FF, 0x5A5A);
  EXPECT_EQ(c.peek(mem_space::data, 0x07FF), 0x5A5Au);
  EXPECT_EQ(c.peek(mem_space::data, 0x0800), 0u);  // past the RAM: unmapped
  EXPECT_EQ(errors(), 0u);
}

TEST_F(SimDebug, LoopsRunDeterministicallyAndHaltOnRequest) {
  // loop: move.w Y0,X:(R0)+ ; bra loop
  c.load(mem_space::program, 0x8000, std::vector<std::uint16_t>{0xD500, 0xA97E});
  // X:0x0000 is the loop itself (P:0x8000, the same RAM): store further up.
  c.set_reg(core_reg::r0, 0x0100);
  c.set_reg(core_reg::pc, 0x8000);
  h.go();
  c.record().clear();
  std::uint32_t start = c.reg(core_reg::r0);  // the clock after the exit ran the store once
  c.run(100);                                 // bra, store: 50 passes
  EXPECT_EQ(c.reg(core_reg::r0), start + 50);
  ASSERT_EQ(c.record().instructions().size(), 100u);
  EXPECT_EQ(c.record().instructions()[0].text, "bra *-1");
  EXPECT_EQ(c.record().instructions()[1].text, "move.w Y0,X:(R0)+");
  h.core_ir(jtag::core_debug_request);
  EXPECT_EQ(h.core_ir(jtag::core_enable_once), jtag::status_debug);
}

TEST_F(SimDebug, BreakpointUnitHaltsBeforeTheAddress) {
  c.load(mem_space::program, 0x8000, std::vector<std::uint16_t>(16, 0xE700));
  c.set_reg(core_reg::pc, 0x8000);
  h.once_write(eonce::obcntr, 16, 0);
  h.once_write(eonce::obar1, 24, 0x8009);
  h.once_write(eonce::obcr, 24, eonce::obcr_enable | eonce::obcr_halt);
  h.go();
  c.run(30);
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0x8009u);
  // Going on from the breakpoint does not stop at it again at once.
  h.once_write(eonce::obcr, 24, 0);
  h.go();
  c.run(3);
  EXPECT_EQ(c.state(), run_state::running);
  EXPECT_GT(c.reg(core_reg::pc), 0x8009u);
}

TEST_F(SimDebug, TransmitAndReceiveFlags) {
  // The host fills ORX: RDF; the core reads it: RDF clears.
  h.once_write(eonce::orx1, 16, 0x1234);
  EXPECT_EQ(h.once_read(eonce::otxrxsr, 8) & eonce::rdf, eonce::rdf);
  c.set_reg(core_reg::r2, 0xFFFFFF);
  h.inject({0xF516});  // move.w X:(R2),Y0
  EXPECT_EQ(c.reg(core_reg::y0), 0x1234u);
  EXPECT_EQ(h.once_read(eonce::otxrxsr, 8) & eonce::rdf, 0u);
  // The core fills OTX: TDF; the host reads it: TDF clears.
  h.inject({0xD516});
  EXPECT_EQ(h.once_read(eonce::otxrxsr, 8) & eonce::tdf, eonce::tdf);
  EXPECT_EQ(h.once_read(eonce::otx1, 16), 0x1234u);
  EXPECT_EQ(h.once_read(eonce::otxrxsr, 8) & eonce::tdf, 0u);
}

}  // namespace
