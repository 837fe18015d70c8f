// Both memories by word, long, 64-bit value, byte and block, through the simulated pod on the
// simulated chip, compared with the chip's own memory.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "target/chip_on_pod.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

// Data RAM 0x0000-0x07FF and program RAM 0x8000-0x87FF of the 56F8013 preset.
constexpr std::uint32_t kDataRam = 0x0100;
constexpr std::uint32_t kProgramRam = 0x8000;

class memory_test : public chip_on_pod {
 protected:
  void SetUp() override {
    chip_on_pod::SetUp();
    connect();
  }
  std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }
  // The target's words as big-endian byte pairs.
  std::vector<std::uint8_t> chip_bytes(mem_space s, std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i < n / 2; ++i) {
      std::uint16_t w = chip.peek(s, address + static_cast<std::uint32_t>(i));
      v.push_back(static_cast<std::uint8_t>(w >> 8));
      v.push_back(static_cast<std::uint8_t>(w));
    }
    return v;
  }
  std::mt19937 rng{1234};
};

TEST_F(memory_test, words_and_longs_in_both_spaces_land_where_the_chip_keeps_them) {
  EXPECT_TRUE(core_write_data_word(kDataRam, 0xBEEF));
  jtag_queue_flush();
  EXPECT_EQ(chip.peek(mem_space::data, kDataRam), 0xBEEF);
  chip.poke(mem_space::data, kDataRam + 1, 0x1234);
  EXPECT_EQ(core_read_data_word(kDataRam + 1), 0x1234);
  EXPECT_EQ(core_result_value(), 0x1234);

  EXPECT_TRUE(core_write_prog_word(kProgramRam, 0xCAFE));
  EXPECT_EQ(chip.peek(mem_space::program, kProgramRam), 0xCAFE);  // flushed at once
  EXPECT_EQ(core_read_prog_word(kProgramRam), 0xCAFE);

  core_write_data_long(kDataRam + 4, 0x89ABCDEF);
  jtag_queue_flush();
  EXPECT_EQ(chip.peek(mem_space::data, kDataRam + 4), 0xCDEF);
  EXPECT_EQ(chip.peek(mem_space::data, kDataRam + 5), 0x89AB);
  EXPECT_EQ(core_read_data_long(kDataRam + 4), 0x89ABCDEFu);

  core_write_prog_long(kProgramRam + 2, 0x01234567);
  EXPECT_EQ(chip.peek(mem_space::program, kProgramRam + 2), 0x4567);
  EXPECT_EQ(chip.peek(mem_space::program, kProgramRam + 3), 0x0123);
  EXPECT_EQ(core_read_prog_long(kProgramRam + 2), 0x01234567u);
  EXPECT_EQ(memory_error(), 0);
}

// Four consecutive words, nothing overlapping: the second long lies two words above the first.
TEST_F(memory_test, sixty_four_bit_values_take_four_words_and_read_back_as_written) {
  core_write_data_64(kDataRam, 1, 2);
  core_write_data_64(kDataRam + 4, 0x11112222, 0x33334444);
  EXPECT_EQ(core_read_data_64(kDataRam), (std::uint64_t{2} << 32) | 1);
  EXPECT_EQ(core_read_data_64(kDataRam + 4), 0x3333444411112222ull);
  EXPECT_EQ(chip.peek(mem_space::data, kDataRam + 2), 2);
  EXPECT_EQ(chip.peek(mem_space::data, kDataRam + 4), 0x2222);

  core_write_prog_64(kProgramRam, 1, 2);
  EXPECT_EQ(core_read_prog_64(kProgramRam), (std::uint64_t{1} << 32) | 2);
  EXPECT_EQ(chip.peek(mem_space::program, kProgramRam + 2), 2);
}

TEST_F(memory_test, data_bytes_by_byte_address) {
  chip.poke(mem_space::data, 0x100, 0xA55A);
  EXPECT_EQ(core_read_data_byte(0x201), 0xA5);  // word 0x100, the odd (high) byte
  EXPECT_EQ(core_read_data_byte(0x200), 0x5A);
  core_write_data_byte(0x203, 0x12);
  core_write_data_byte(0x202, 0x34);
  jtag_queue_flush();
  EXPECT_EQ(chip.peek(mem_space::data, 0x101), 0x1234);

  std::vector<std::uint8_t> out(5);
  const std::uint8_t in[5] = {1, 2, 3, 4, 5};
  core_write_data_bytes(0x401, 5, in);
  core_read_data_bytes(0x401, 5, out.data());
  EXPECT_EQ(out, std::vector<std::uint8_t>(in, in + 5));
  EXPECT_EQ(chip.peek(mem_space::data, 0x201), 0x0302);
}

// The slow loops, the pod's block packets and the byte path give the same memory.
TEST_F(memory_test, slow_fast_and_byte_paths_agree) {
  for (std::int32_t space : {kSpaceData, kSpaceProgram}) {
    SCOPED_TRACE(space);
    mem_space s = space == kSpaceData ? mem_space::data : mem_space::program;
    std::uint32_t base = space == kSpaceData ? kDataRam : kProgramRam;
    auto slow_in = random_bytes(64);
    auto fast_in = random_bytes(64);
    set_trennavar_framework(false);
    ASSERT_TRUE(core_write_block(base, 64, 2, space, slow_in.data()));
    set_trennavar_framework(true);
    ASSERT_TRUE(core_write_block(base + 32, 64, 2, space, fast_in.data()));
    EXPECT_EQ(chip_bytes(s, base, 64), slow_in);
    EXPECT_EQ(chip_bytes(s, base + 32, 64), fast_in);
    for (bool fast : {false, true}) {
      set_trennavar_framework(fast);
      std::vector<std::uint8_t> out(128);
      std::vector<std::uint8_t> status(128, 7);
      ASSERT_TRUE(core_read_block(base, 128, 2, space, out.data(), status.data()));
      EXPECT_EQ(out, chip_bytes(s, base, 128));
      EXPECT_EQ(status, std::vector<std::uint8_t>(128, 0));
    }
  }
  // Data bytes from a byte address read the same memory; the odd byte of a word is its high one.
  std::vector<std::uint8_t> bytes(6);
  ASSERT_TRUE(core_read_block(2 * kDataRam, 6, 1, kSpaceData, bytes.data(), nullptr));
  auto words = chip_bytes(mem_space::data, kDataRam, 6);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{words[1], words[0], words[3], words[2], words[5], words[4]}));
}

TEST_F(memory_test, data_longs_by_block_keep_the_low_word_below) {
  for (bool fast : {false, true}) {
    set_trennavar_framework(fast);
    const std::vector<std::uint8_t> in = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    ASSERT_TRUE(core_write_block(kDataRam, 8, 4, kSpaceData, in.data()));
    jtag_queue_flush();
    EXPECT_EQ(chip_bytes(mem_space::data, kDataRam, 8), in);
    std::vector<std::uint8_t> out(8);
    ASSERT_TRUE(core_read_block(kDataRam, 8, 4, kSpaceData, out.data(), nullptr));
    EXPECT_EQ(out, in);
  }
}

// Sizes around the packet chunks (1192 bytes written, 1196 read per packet), one word and the
// largest block the queue holds in one go.
TEST_F(memory_test, blocks_at_the_edge_sizes) {
  for (bool fast : {false, true}) {
    for (std::int32_t n : {2, 1190, 1192, 1194, 1196, 1198, 2384, 2392, 4000}) {
      SCOPED_TRACE(std::to_string(n) + (fast ? " fast" : " slow"));
      set_trennavar_framework(fast);
      auto in = random_bytes(static_cast<std::size_t>(n));
      ASSERT_TRUE(core_write_block(0, n, 2, kSpaceData, in.data()));
      jtag_queue_flush();
      EXPECT_EQ(chip_bytes(mem_space::data, 0, in.size()), in);
      // A guard after the block shows the read never writes past the caller's buffer.
      std::vector<std::uint8_t> out(in.size() + 4, 0xEE);
      ASSERT_TRUE(core_read_block(0, n, 2, kSpaceData, out.data(), nullptr));
      EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), in);
      EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + n, out.end()),
                std::vector<std::uint8_t>(4, 0xEE));
    }
  }
}

TEST_F(memory_test, block_arguments_are_checked_before_anything_is_sent) {
  struct row {
    const char* name;
    bool write;
    std::uint32_t address;
    std::int32_t length;
    std::int32_t width;
    std::int32_t space;
    bool accepted;
  };
  const row table[] = {
      {"long width at an odd address goes by words", false, 0x101, 8, 4, kSpaceData, true},
      {"long width with length 6 goes by words", false, 0x100, 6, 4, kSpaceData, true},
      {"long width with an odd length", false, 0x100, 7, 4, kSpaceData, false},
      {"read width 3", false, 0x100, 8, 3, kSpaceData, false},
      {"read space 2", false, 0x100, 8, 2, 2, false},
      {"read length 0", false, 0x100, 0, 2, kSpaceData, true},
      {"program bytes with an odd length", false, 0x8000, 3, 1, kSpaceProgram, false},
      {"write program bytes with an odd length", true, 0x8000, 3, 1, kSpaceProgram, true},
      {"write odd length by words", true, 0x100, 3, 2, kSpaceData, false},
      {"write space 5", true, 0x100, 4, 2, 5, false},
      {"write length 0", true, 0x100, 0, 2, kSpaceData, true},
      {"negative length", true, 0x100, -2, 2, kSpaceData, false},
  };
  std::vector<std::uint8_t> buffer(16, 0);
  std::vector<std::uint8_t> status(16, 9);
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    bool ok = r.write ? core_write_block(r.address, r.length, r.width, r.space, buffer.data())
                      : core_read_block(r.address, r.length, r.width, r.space, buffer.data(),
                                        status.data());
    EXPECT_EQ(ok, r.accepted);
    EXPECT_EQ(memory_error(), r.accepted ? 0 : 1);
  }
  // A refused access does not fail the next good one.
  EXPECT_TRUE(core_read_block(0x100, 4, 2, kSpaceData, buffer.data(), nullptr));
  EXPECT_EQ(memory_error(), 0);
  // Length 0 touches neither the target nor the status.
  status[0] = 9;
  chip.record().clear();
  EXPECT_TRUE(core_read_block(0x100, 0, 2, kSpaceData, buffer.data(), status.data()));
  EXPECT_EQ(status[0], 9);
  EXPECT_TRUE(chip.record().scans().empty());
}

// Every fault switch of the pod breaks a block mid-way: the access reports failure, and after the
// connection is made again a good access succeeds.
TEST_F(memory_test, every_link_fault_during_a_block_is_a_failed_access) {
  struct row {
    const char* name;
    void (*apply)(sim::pod_faults&);
    bool breaks_link;
  };
  const row table[] = {
      {"wrong acknowledgement", [](sim::pod_faults& f) { f.wrong_acknowledge = true; }, true},
      {"silence", [](sim::pod_faults& f) { f.silent = true; }, true},
      {"answer cut short", [](sim::pod_faults& f) { f.cut_answer_to = 3; }, true},
      // The link drains them before the next packet: the data still arrives whole.
      {"stray bytes", [](sim::pod_faults& f) { f.stray_bytes = {0x55, 0x66}; }, false},
  };
  for (bool fast : {false, true}) {
    for (const row& r : table) {
      SCOPED_TRACE(std::string(r.name) + (fast ? " fast" : " slow"));
      set_trennavar_framework(fast);
      r.apply(pod.faults());
      std::vector<std::uint8_t> out(2400);
      EXPECT_EQ(core_read_block(0, 2400, 2, kSpaceData, out.data(), nullptr), !r.breaks_link);
      EXPECT_EQ(memory_error(), r.breaks_link ? 1 : 0);
      if (!r.breaks_link) {
        EXPECT_EQ(out, chip_bytes(mem_space::data, 0, out.size()));
      }
      pod.faults() = {};
      packet.flush();
      ASSERT_TRUE(core_connect());
      chip.poke(mem_space::data, 0x10, 0x4321);
      EXPECT_EQ(core_read_data_word(0x10), 0x4321);
      EXPECT_EQ(memory_error(), 0);
    }
  }
}

}  // namespace
}  // namespace qdx::testing
