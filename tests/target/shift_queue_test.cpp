// The shift queue against the chip's pins: batches through the pod capture what the same scans
// capture straight on the pins; packets close where the batch rules say; a full queue refuses.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/status.h"
#include "link/link_packet.h"
#include "target/chip_on_pod.h"

namespace qdx::testing {
namespace {

struct scan {
  std::uint8_t bits;
  std::uint16_t tms;
  std::uint16_t data;
};

// The reference: each scan clocked straight onto a chip's pins, TDO sampled before the rising
// edge; the word is returned in the queue's convention (captured bits in the top n).
std::uint16_t shift_on_pins(sim::chip& chip, const scan& s) {
  std::uint16_t word = 0;
  for (int i = 0; i < s.bits; ++i) {
    bool tms = (s.tms >> i) & 1;
    bool tdi = (s.data >> i) & 1;
    chip.set_pins(false, tms, tdi);
    bool tdo = chip.tdo();
    chip.set_pins(true, tms, tdi);
    word = static_cast<std::uint16_t>((word >> 1) | (tdo ? 0x8000 : 0));
  }
  chip.set_pins(false, false, false);
  return word;
}

class shift_queue_test : public chip_on_pod {
 protected:
  explicit shift_queue_test(std::uint8_t kind = kPodWinDriver) : chip_on_pod(kind) {}
};

class shift_queue_ftdi_test : public shift_queue_test {
 protected:
  shift_queue_ftdi_test() : shift_queue_test(kPodFtdi) {}
};

void random_batches_match_the_pins(sim::chip& chip, std::uint32_t seed) {
  sim::chip reference;
  std::mt19937 rng(seed);
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<scan> scans;
    int n = 1 + static_cast<int>(rng() % 300);
    std::vector<std::uint16_t> got(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Mostly the table's own shapes so the codes are exercised too.
      scan s{static_cast<std::uint8_t>(1 + rng() % 16), static_cast<std::uint16_t>(rng()),
             static_cast<std::uint16_t>(rng())};
      if (rng() % 3 == 0) s = {16, 0x1802, 0x0440};
      if (rng() % 5 == 0) s = {12, 0x0180, static_cast<std::uint16_t>(rng() & 0xFF)};
      scans.push_back(s);
      jtag_queue_add(s.tms, s.data, s.bits, kResult16, &got[static_cast<std::size_t>(i)]);
    }
    jtag_queue_flush();
    for (int i = 0; i < n; ++i) {
      const scan& s = scans[static_cast<std::size_t>(i)];
      std::uint16_t want = static_cast<std::uint16_t>(shift_on_pins(reference, s) >> (16 - s.bits));
      ASSERT_EQ(got[static_cast<std::size_t>(i)], want) << "batch " << batch << " entry " << i;
    }
    ASSERT_EQ(chip.tap(), reference.tap());
  }
}

TEST_F(shift_queue_test, random_batches_capture_what_the_pins_capture) {
  jtag_load_sequences();
  random_batches_match_the_pins(chip, 7);
}

TEST_F(shift_queue_ftdi_test, random_batches_capture_what_the_pins_capture_without_codes) {
  random_batches_match_the_pins(chip, 11);
}

// Packets close after 600 one-byte records or 239 five-byte ones (P = 1200).
TEST_F(shift_queue_test, batches_split_into_packets_by_record_bytes_and_reply_room) {
  jtag_load_sequences();
  struct row {
    const char* name;
    scan s;
    int entries;
    std::uint64_t packets;
  };
  const row table[] = {
      {"one-byte codes", {16, 0x1802, 0x0440}, 1300, 3},
      {"three-byte codes", {12, 0x0180, 0x0012}, 1300, 4},
      {"five-byte records", {7, 0x0000, 0x0012}, 500, 3},
      {"exactly one packet of codes", {16, 0x1802, 0x0440}, 600, 1},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    jtag_queue_reset_totals();
    for (int i = 0; i < r.entries; ++i) jtag_queue_add(r.s.tms, r.s.data, r.s.bits);
    jtag_queue_flush();
    EXPECT_EQ(jtag_queue_totals().packets, r.packets);
    EXPECT_EQ(HS_ERROR(), kLinkGood);
  }
}

TEST_F(shift_queue_test, an_empty_flush_sends_nothing_and_keeps_the_last_result) {
  set_core_result_value(0x1234);
  std::uint32_t frames = pod.frames_answered();
  jtag_queue_flush();
  EXPECT_EQ(pod.frames_answered(), frames);
  EXPECT_EQ(core_result_value(), 0x1234);
}

TEST_F(shift_queue_test, a_full_queue_refuses_the_entry_and_fails_the_link) {
  for (int i = 0; i < kJtagQueueSize; ++i) ASSERT_GE(jtag_queue_add(0, 0, 1), 0);
  EXPECT_TRUE(jtag_queue_nearly_full());
  EXPECT_EQ(jtag_queue_add(0, 0, 1), -1);
  EXPECT_EQ(jtag_queue_add_nocapture(0, 0, 1), 0);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  std::uint32_t frames = pod.frames_answered();
  jtag_queue_flush();
  EXPECT_EQ(jtag_queue_count(), 0);
  EXPECT_EQ(pod.frames_answered(), frames);  // nothing goes out over a failed link
}

// A 32-bit result: the low half from the first entry, the second's bits above it.
TEST_F(shift_queue_test, thirty_two_bit_results_join_two_entries_and_odd_sizes_are_refused) {
  connect();
  std::uint32_t id = 0;
  jtag_tap_reset();
  jtag_ir_shift(kChipIdcode, kChipIrLength);
  jtag_queue_add(kTmsIdleToShiftDr, 0, 4);
  jtag_queue_add(kTmsStayInShift, 0, 16, kResult32, &id);
  jtag_queue_add(0x8000, 0, 16);
  jtag_queue_add_nocapture(kTmsExitToIdle, 0, 4);
  jtag_queue_flush();
  EXPECT_EQ(id, 0x01F2401Du);
  // The IDCODE register again: 17 bits shift 16 + 1 and return the 17-bit value.
  EXPECT_EQ(JTAGEXCHANGE(0, 17), 0x01F2401Du & 0x1FFFF);
  std::uint64_t clocks = jtag_queue_totals().clocks;
  EXPECT_EQ(JTAGEXCHANGE(0, 0), 0u);
  EXPECT_EQ(JTAGEXCHANGE(0, 33), 0u);
  EXPECT_EQ(jtag_queue_totals().clocks, clocks);
}

}  // namespace
}  // namespace qdx::testing
