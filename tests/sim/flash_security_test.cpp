// The flash controllers driven by injected instructions the way a debugger does, and the
// secured part unsecured by the JTAG mass erase of its family.
#include <gtest/gtest.h>

#include "jtag_host.h"

namespace {

using namespace simtest;

constexpr std::uint32_t hfm_base = 0xF400;
constexpr std::uint32_t hfm_ustat = hfm_base + hfm::ustat;

// Debugger-side helpers built from injected instructions.
void set_r0(jtag_host& h, std::uint32_t v) {
  h.inject({0xE418, static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v >> 16)});
}
void write_data(jtag_host& h, std::uint32_t address, std::uint16_t v) {
  set_r0(h, address);
  h.inject({0x8640, v});  // move.w #v,X:(R0)
}
void write_program(jtag_host& h, std::uint32_t address, std::uint16_t v) {
  set_r0(h, address);
  h.inject({0x8745, v});  // move.w #v,Y0
  h.inject({0x8560});     // move.w Y0,P:(R0)+
}
std::uint16_t read_data(jtag_host& h, std::uint32_t address) {
  set_r0(h, address);
  h.inject({0xF514});                  // move.w X:(R0),Y0
  h.inject({0xE77F, 0xD57C, 0xFFFF});  // move.w Y0,X:>>$FFFFFF
  return static_cast<std::uint16_t>(h.once_read(eonce::otx1, 16));
}
// Polls USTAT as a host does, a bounded number of times; the last value read.
std::uint16_t wait_command_complete(jtag_host& h) {
  std::uint16_t st = 0;
  for (int i = 0; i < 100; ++i) {
    st = read_data(h, hfm_ustat);
    if (st & hfm::ustat_ccif) break;
  }
  return st;
}
// One HFM command: the array write gives address and data, CMD the command, CBEIF launches.
std::uint16_t hfm_command(jtag_host& h, std::uint16_t cmd, std::uint32_t address,
                          std::uint16_t data) {
  write_data(h, hfm_ustat, hfm::ustat_pviol | hfm::ustat_accerr | hfm::ustat_blank);
  write_program(h, address, data);
  write_data(h, hfm_base + hfm::cmd, cmd);
  write_data(h, hfm_ustat, hfm::ustat_cbeif);
  return wait_command_complete(h);
}

TEST(SimFlash, HfmPageEraseAndWordProgram) {
  chip c;
  jtag_host h(c);
  h.enter_debug();
  c.record().clear();  // the blank part ran into erased flash before the halt
  c.poke(mem_space::program, 0x0100, 0x1234);
  c.poke(mem_space::program, 0x01FF, 0x5678);
  c.poke(mem_space::program, 0x0200, 0x9ABC);  // next page

  // Without the clock divider the controller refuses with an access error.
  write_program(h, 0x0100, 0xFFFF);
  EXPECT_EQ(read_data(h, hfm_ustat) & hfm::ustat_accerr, hfm::ustat_accerr);
  write_data(h, hfm_ustat, hfm::ustat_accerr);
  write_data(h, hfm_base + hfm::clkdiv, 0x27);
  EXPECT_EQ(read_data(h, hfm_base + hfm::clkdiv), hfm::clkdiv_divld | 0x27);

  // Page erase: array write, command, launch; poll for CBEIF and CCIF.
  write_program(h, 0x0100, 0xFFFF);
  write_data(h, hfm_base + hfm::cmd, hfm::cmd_page_erase);
  write_data(h, hfm_ustat, hfm::ustat_cbeif);
  std::uint16_t st = read_data(h, hfm_ustat);
  EXPECT_EQ(st & (hfm::ustat_cbeif | hfm::ustat_ccif), hfm::ustat_cbeif | hfm::ustat_ccif);
  EXPECT_EQ(st & (hfm::ustat_pviol | hfm::ustat_accerr), 0);
  EXPECT_EQ(c.peek(mem_space::program, 0x0100), 0xFFFFu);
  EXPECT_EQ(c.peek(mem_space::program, 0x01FF), 0xFFFFu);
  EXPECT_EQ(c.peek(mem_space::program, 0x0200), 0x9ABCu);

  // Word program only clears bits.
  struct row {
    std::uint16_t program, result;
  };
  const row table[] = {{0xF0F0, 0xF0F0}, {0x0FFF, 0x00F0}, {0xFFFF, 0x00F0}};
  for (const auto& r : table) {
    write_program(h, 0x0104, r.program);
    write_data(h, hfm_base + hfm::cmd, hfm::cmd_word_program);
    write_data(h, hfm_ustat, hfm::ustat_cbeif);
    // The command takes some clocks: poll as a host does.
    EXPECT_EQ(c.peek(mem_space::data, hfm_ustat) & hfm::ustat_ccif, 0);
    ASSERT_EQ(wait_command_complete(h) & hfm::ustat_ccif, hfm::ustat_ccif);
    EXPECT_EQ(c.peek(mem_space::program, 0x0104), r.result);
  }
  // A plain write into flash without a command changes nothing.
  c.run(20);
  EXPECT_EQ(c.peek(mem_space::program, 0x0104), 0x00F0u);

  // Protection: PROT bit 0 covers the array's first 1/16 (words 0-0x1FF here). A program or a
  // page erase there, or a mass erase, is a protection violation, launches nothing, and takes
  // no further command until cleared; the next 1/16 stays open.
  write_data(h, hfm_base + hfm::prot, 0x0001);
  EXPECT_EQ(hfm_command(h, hfm::cmd_word_program, 0x0104, 0x0000),
            hfm::ustat_cbeif | hfm::ustat_ccif | hfm::ustat_pviol);
  EXPECT_EQ(c.peek(mem_space::program, 0x0104), 0x00F0u);
  write_program(h, 0x0200, 0x0000);  // refused while PVIOL is set
  EXPECT_EQ(hfm_command(h, hfm::cmd_page_erase, 0x0100, 0xFFFF),
            hfm::ustat_cbeif | hfm::ustat_ccif | hfm::ustat_pviol);
  EXPECT_EQ(c.peek(mem_space::program, 0x0104), 0x00F0u);
  EXPECT_EQ(hfm_command(h, hfm::cmd_mass_erase, 0x0200, 0xFFFF),
            hfm::ustat_cbeif | hfm::ustat_ccif | hfm::ustat_pviol);
  EXPECT_EQ(c.peek(mem_space::program, 0x0200), 0x9ABCu);
  EXPECT_EQ(hfm_command(h, hfm::cmd_word_program, 0x0200, 0x1111),
            hfm::ustat_cbeif | hfm::ustat_ccif);
  EXPECT_EQ(c.peek(mem_space::program, 0x0200), 0x1010u);
  for (const auto& e : c.record().errors()) ADD_FAILURE() << e.text;
}

TEST(SimFlash, HfmSignatures) {
  chip c;
  jtag_host h(c);
  h.enter_debug();
  c.record().clear();
  write_data(h, hfm_base + hfm::clkdiv, 0x27);
  c.poke(mem_space::program, 0x0300, 0x0000);
  // One word 0x0000, passed up and back down: 0xFFFF -> 0xFFFE -> 0xFFFC (the feedback of
  // bits 1, 2, 4 and 15 is 0 both times).
  struct row {
    const char* name;
    std::uint16_t cmd;
    std::uint32_t address;
    std::uint16_t words;
    std::uint16_t status_errors;
    int signature;  // -1: not checked
  };
  const row table[] = {
      {"one word", hfm::cmd_data_signature, 0x0300, 1, 0, 0xFFFC},
      {"no words", hfm::cmd_data_signature, 0x0300, 0, hfm::ustat_accerr, -1},
      {"past the array", hfm::cmd_data_signature, 0x1FF0, 0x20, hfm::ustat_accerr, -1},
      {"information row", hfm::cmd_ifr_signature, 0x0000, 0, 0, -1},
  };
  for (const auto& r : table) {
    std::uint16_t st = hfm_command(h, r.cmd, r.address, r.words);
    EXPECT_EQ(st & hfm::ustat_ccif, hfm::ustat_ccif) << r.name;
    EXPECT_EQ(st & (hfm::ustat_pviol | hfm::ustat_accerr), r.status_errors) << r.name;
    if (r.signature >= 0) {
      EXPECT_EQ(read_data(h, hfm_base + hfm::data), r.signature) << r.name;
    }
  }
  // A signature sees every word: one changed bit changes it; the array itself is untouched.
  hfm_command(h, hfm::cmd_data_signature, 0x0300, 1);
  std::uint16_t before = read_data(h, hfm_base + hfm::data);
  c.poke(mem_space::program, 0x0300, 0x0100);
  hfm_command(h, hfm::cmd_data_signature, 0x0300, 1);
  EXPECT_NE(read_data(h, hfm_base + hfm::data), before);
  EXPECT_EQ(c.peek(mem_space::program, 0x0300), 0x0100u);
  for (const auto& e : c.record().errors()) ADD_FAILURE() << e.text;
}

TEST(SimFlash, FtfxSectorEraseAndLongwordProgram) {
  chip c(mc56f84789_config());
  jtag_host h(c);
  h.enter_debug();
  const std::uint32_t fc = c.config().flash_base;
  c.poke(mem_space::program, 0x0800, 0x0000);
  auto command = [&](std::uint8_t cmd, std::uint32_t word_address) {
    std::uint32_t b = word_address * 2;
    write_data(h, fc + ftfx::fstat, ftfx::fstat_errors);
    write_data(h, fc + ftfx::fccob_address, static_cast<std::uint16_t>(b));
    write_data(h, fc + ftfx::fccob_command, static_cast<std::uint16_t>((cmd << 8) | (b >> 16)));
    write_data(h, fc + ftfx::fstat, ftfx::fstat_ccif);
    return read_data(h, fc + ftfx::fstat);
  };
  EXPECT_EQ(command(ftfx::cmd_erase_sector, 0x0800), ftfx::fstat_ccif);
  EXPECT_EQ(c.peek(mem_space::program, 0x0800), 0xFFFFu);
  write_data(h, fc + ftfx::fccob_data, 0x1111);
  write_data(h, fc + ftfx::fccob_data + 1, 0x2222);
  EXPECT_EQ(command(ftfx::cmd_program_longword, 0x0800), ftfx::fstat_ccif);
  EXPECT_EQ(c.peek(mem_space::program, 0x0800), 0x1111u);
  EXPECT_EQ(c.peek(mem_space::program, 0x0801), 0x2222u);
  // A longword at a byte address that is not a multiple of 4 is an access error.
  EXPECT_EQ(command(ftfx::cmd_program_longword, 0x0801), ftfx::fstat_ccif | ftfx::fstat_accerr);

  // Protection: a write adds it (bit 0 covers the array's first 1/32, words 0-0xFFF here), a
  // write of ones does not take it away, and a protected sector is neither erased nor programmed.
  write_data(h, fc + ftfx::fprot_low, 0xFFFE);
  write_data(h, fc + ftfx::fprot_low, 0xFFFF);
  write_data(h, fc + ftfx::fprot_high, 0xFFFF);
  EXPECT_EQ(read_data(h, fc + ftfx::fprot_low), 0xFFFEu);
  EXPECT_EQ(command(ftfx::cmd_erase_sector, 0x0800), ftfx::fstat_ccif | ftfx::fstat_fpviol);
  EXPECT_EQ(c.peek(mem_space::program, 0x0800), 0x1111u);
  write_data(h, fc + ftfx::fccob_data, 0x0000);
  EXPECT_EQ(command(ftfx::cmd_program_longword, 0x0800), ftfx::fstat_ccif | ftfx::fstat_fpviol);
  EXPECT_EQ(c.peek(mem_space::program, 0x0800), 0x1111u);
  // The next 1/32 stays open.
  EXPECT_EQ(command(ftfx::cmd_erase_sector, 0x1000), ftfx::fstat_ccif);
  // Reset loads the registers again (unprotected in this model).
  c.set_reset(true);
  c.set_reset(false);
  EXPECT_EQ(c.peek(mem_space::data, fc + ftfx::fprot_low), 0xFFFFu);
}

TEST(SimSecurity, SecuredPartAnswersZerosUntilMassErased) {
  chip c;
  c.poke(mem_space::program, 0x0010, 0x4321);
  c.secure();
  c.set_reset(true);
  c.set_reset(false);
  ASSERT_TRUE(c.secured());

  jtag_host h(c);
  h.enter_debug();
  c.set_reg(core_reg::r0, 0x111111);
  // The core reports debug mode, but the EOnCE reads zeros and ignores injected words.
  EXPECT_EQ(h.core_ir(jtag::core_enable_once), jtag::status_debug);
  EXPECT_EQ(h.once_read(eonce::osr, 16), 0u);
  h.once_write(eonce::orx, 32, 0x123455);
  h.inject({0xE418, 0x3455, 0x0012});
  EXPECT_EQ(c.reg(core_reg::r0), 0x111111u);
  EXPECT_TRUE(c.record().instructions().empty());
  // The chip TAP still answers with its ID.
  h.reset_tap();
  EXPECT_EQ(h.dr_scan(32, 0) & 0xFF, 0x1Du);

  // Mass erase through the chip TAP: instruction 8 and the flash clock divider.
  h.ir_scan(jtag::chip_ir_length, jtag::chip_flash_erase);
  h.dr_scan(16, 0x2D);
  EXPECT_EQ(c.peek(mem_space::program, 0x0010), 0xFFFFu);
  EXPECT_TRUE(c.secured());  // until the next reset
  c.set_reset(true);
  c.set_reset(false);
  EXPECT_FALSE(c.secured());
  h.enter_debug();
  EXPECT_EQ(h.once_read(eonce::osr, 16), 0x0030u);
}

TEST(SimSecurity, StatusRegisterFamilyClearsTheSecuredBit) {
  chip c(mc56f84789_config());
  c.secure();
  c.set_reset(true);
  c.set_reset(false);
  jtag_host h(c);
  h.reset_tap();
  h.ir_scan(jtag::chip_ir_length, jtag::chip_security_status);
  EXPECT_EQ(h.dr_scan(16, 0) & 0x08, 0x08u);
  h.dr_scan(16, 0x8000);
  h.dr_scan(16, 0x8001);
  EXPECT_EQ(h.dr_scan(16, 0) & 0x08, 0u);
  EXPECT_FALSE(c.secured());
  EXPECT_EQ(c.peek(mem_space::program, c.config().security_word), 0xFFFFu);
}

}  // namespace
