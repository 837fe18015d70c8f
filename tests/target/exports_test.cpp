// The memory and register exports through the simulated pod on the simulated chip, as a host
// calls them.
#include <gtest/gtest.h>

#include <vector>

#include "core/status.h"
#include "link/link_packet.h"
#include "qdxdsc/qdxdsc.h"
#include "target/chip_on_pod.h"

namespace qdx::testing {
namespace {

using sim::core_reg;
using sim::mem_space;

class exports_test : public chip_on_pod {
 protected:
  void SetUp() override {
    chip_on_pod::SetUp();
    connect();
    set_default_data_space(1);
  }
};

TEST_F(exports_test, data_words_longs_and_bytes_in_the_default_space) {
  EXPECT_EQ(write_data_word(0x100, 0xBEEF), QDX_MEM_DONE);
  EXPECT_EQ(chip.peek(mem_space::data, 0x100), 0xBEEF);
  std::uint16_t w = 0;
  EXPECT_EQ(read_data_word(0x100, &w), QDX_MEM_DONE);
  EXPECT_EQ(w, 0xBEEF);
  EXPECT_EQ(write_data_long(0x102, 0x12345678), QDX_MEM_DONE);
  std::uint32_t l = 0;
  EXPECT_EQ(read_data_long(0x102, &l), QDX_MEM_DONE);
  EXPECT_EQ(l, 0x12345678u);
  EXPECT_EQ(chip.peek(mem_space::data, 0x103), 0x1234);
  EXPECT_EQ(write_data_byte(0x209, 0x5A), QDX_MEM_DONE);
  std::uint8_t b = 0;
  EXPECT_EQ(read_data_byte(0x209, &b), QDX_MEM_DONE);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(chip.peek(mem_space::data, 0x104) >> 8, 0x5A);
  EXPECT_EQ(mem_result(), QDX_MEM_DONE);

  set_default_data_space(0);
  EXPECT_EQ(write_data_word(0x8000, 0xCAFE), QDX_MEM_DONE);
  EXPECT_EQ(chip.peek(mem_space::program, 0x8000), 0xCAFE);
  EXPECT_EQ(getmem_prim(0x10001), 0xCA);  // the odd byte address takes the high byte
  EXPECT_EQ(getmem_prim(0x10000), 0xFE);
}

TEST_F(exports_test, blocks_and_byte_blocks) {
  const std::vector<std::uint8_t> in = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::vector<std::uint8_t> status(8, 9);
  EXPECT_TRUE(put_block(QDX_SPACE_PROGRAM, 0x8010, 8, 2, in.data(), status.data()));
  EXPECT_EQ(status, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(chip.peek(mem_space::program, 0x8010), 0x1122);
  std::vector<std::uint8_t> out(8);
  EXPECT_TRUE(get_block(QDX_SPACE_PROGRAM, 0x8010, 8, 2, out.data(), nullptr));
  EXPECT_EQ(out, in);

  std::int32_t done = -1;
  EXPECT_EQ(write_bytes(0x120, in.data(), 8, &done), QDX_MEM_DONE);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(chip.peek(mem_space::data, 0x121), 0x3344);
  std::vector<std::uint8_t> back(8);
  EXPECT_EQ(read_bytes(0x120, back.data(), 8, &done), QDX_MEM_DONE);
  EXPECT_EQ(back, in);
  EXPECT_EQ(read_bytes(0x120, back.data(), 3, &done), QDX_MEM_BAD_COUNT);
  EXPECT_EQ(mem_result(), QDX_MEM_BAD_COUNT);
}

TEST_F(exports_test, n_bit_values_by_space_flags) {
  std::int32_t status = -1;
  write_64bit_value(QDX_SPACE_DATA, 0x200, 0x1111222233334444ull, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_64bit_value(QDX_SPACE_DATA, 0x200, &status), 0x1111222233334444ull);
  write_64bit_value(QDX_SPACE_PROGRAM, 0x8020, 0x5555666677778888ull, &status);
  EXPECT_EQ(read_64bit_value(QDX_SPACE_PROGRAM, 0x8020, &status), 0x5555666677778888ull);
  write_32bit_value(QDX_SPACE_DATA | QDX_SPACE_PROGRAM, 0x210, 0xDEADBEEF, &status);
  EXPECT_EQ(chip.peek(mem_space::data, 0x210), 0xBEEF);  // data space wins
  EXPECT_EQ(read_32bit_value(QDX_SPACE_DATA, 0x210, &status), 0xDEADBEEFu);
  write_16bit_value(QDX_SPACE_PROGRAM, 0x8030, 0xABCD, &status);
  EXPECT_EQ(read_16bit_value(QDX_SPACE_PROGRAM, 0x8030, &status), 0xABCD);
  write_8bit_value(QDX_SPACE_DATA, 0x421, 0x77, &status);
  EXPECT_EQ(read_8bit_value(QDX_SPACE_DATA, 0x421, &status), 0x77);
  EXPECT_EQ(read_8bit_value(QDX_SPACE_PROGRAM, 0x10061, &status), 0xAB);
  EXPECT_EQ(status, 0);
  write_8bit_value(QDX_SPACE_PROGRAM, 0x10060, 0x12, &status);
  EXPECT_EQ(status, QDX_MEM_ACCESS_FAILED);
  EXPECT_EQ(chip.peek(mem_space::program, 0x8030), 0xABCD);
}

TEST_F(exports_test, registers_through_the_saved_context) {
  EXPECT_TRUE(set_register(kRegR3, 0x000456));
  EXPECT_EQ(chip.reg(core_reg::r3), 0x000456u);  // not a scratch register: straight to the core
  std::int32_t v = 0;
  EXPECT_TRUE(get_register(kRegR3, &v));
  EXPECT_EQ(v, 0x000456);
  EXPECT_TRUE(set_register(kRegR0, 0x000123));  // a scratch register: its saved copy
  EXPECT_TRUE(get_mcu_register(0, kRegR0, &v));
  EXPECT_EQ(v, 0x000123);
  EXPECT_FALSE(get_register(71, &v));
  EXPECT_EQ(v, static_cast<std::int32_t>(REG_UNREADABLE));
}

// Without an interface nothing can succeed.
TEST_F(exports_test, an_access_without_an_interface_fails) {
  close_port_driver();
  std::uint16_t w = 0;
  EXPECT_EQ(read_data_word(0x100, &w), QDX_MEM_ACCESS_FAILED);
  EXPECT_EQ(write_data_word(0x100, 1), QDX_MEM_ACCESS_FAILED);
}

}  // namespace
}  // namespace qdx::testing

namespace qdx::testing {
namespace {

class register_commands_test : public exports_test {};

TEST_F(register_commands_test, pc_and_register_words_write_the_core) {
  EXPECT_EQ(execute_command("R3 456"), 2);  // the host refreshes its views
  EXPECT_EQ(chip.reg(core_reg::r3), 0x456u);
  EXPECT_EQ(execute_command("PC FF8123"), 2);
  EXPECT_EQ(chip.reg(core_reg::pc), 0xFF8123u & 0x1FFFFF);  // 24 bits typed, 21 kept
  EXPECT_EQ(pc_mirror(), static_cast<std::int32_t>(chip.reg(core_reg::pc)));
  // A scratch register takes the value into its saved copy; the core gets it at the next go.
  EXPECT_EQ(execute_command("Y0 1234"), 2);
  std::int32_t v = 0;
  EXPECT_TRUE(get_register(kRegY0, &v));
  EXPECT_EQ(v, 0x1234);
}

}  // namespace
}  // namespace qdx::testing

namespace qdx::testing {
namespace {

class fill_command_test : public exports_test {};

TEST_F(fill_command_test, fill_writes_data_memory_by_byte_word_and_long) {
  execute_command("FILL 201 204 5A");  // byte addresses: the high byte of 0x100, then 0x101, 0x102
  EXPECT_EQ(chip.peek(mem_space::data, 0x100) >> 8, 0x5A);
  EXPECT_EQ(chip.peek(mem_space::data, 0x101), 0x5A5A);
  EXPECT_EQ(chip.peek(mem_space::data, 0x102) & 0xFF, 0x5A);
  execute_command("FILL.W 300 3FF BEEF");
  for (std::uint32_t a = 0x300; a <= 0x3FF; ++a) ASSERT_EQ(chip.peek(mem_space::data, a), 0xBEEF);
  execute_command("FILL.L 400 403 12345678");
  EXPECT_EQ(chip.peek(mem_space::data, 0x402), 0x5678);
  EXPECT_EQ(chip.peek(mem_space::data, 0x403), 0x1234);
  chip.poke(mem_space::data, 0x500, 7);
  execute_command("FILL.W 501 500 0");  // end below start: nothing written
  EXPECT_EQ(chip.peek(mem_space::data, 0x500), 7);
}

// A fill longer than the queue holds goes out in several flushes.
TEST_F(fill_command_test, a_long_fill_keeps_within_the_queue) {
  execute_command("FILL.W 0 1FFF 1234");
  EXPECT_EQ(chip.peek(mem_space::data, 0x0), 0x1234);
  EXPECT_EQ(chip.peek(mem_space::data, 0x7FF), 0x1234);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

}  // namespace
}  // namespace qdx::testing
