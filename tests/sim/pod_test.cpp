// The simulated pod, reached through the link layer and the transport switch as the library
// reaches a real one.
#include "pod/pod.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/timer.h"
#include "core/trace_capture.h"
#include "fresh_library.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "platform/clock.h"
#include "pod_carriers.h"

namespace qdx {
namespace {

using bytes = std::vector<std::uint8_t>;

// A target that records what each rising TCK edge saw and presents scripted TDO bits, each
// changing after a falling edge as a TAP's TDO does.
class recording_target : public sim::jtag_pins {
 public:
  struct edge {
    bool tms;
    bool tdi;
  };
  void set_pins(bool tck, bool tms, bool tdi) override {
    if (tck && !tck_) edges.push_back({tms, tdi});
    if (!tck && tck_ && !tdo_bits.empty()) tdo_bits.pop_front();
    tck_ = tck;
  }
  bool tdo() const override { return tdo_bits.empty() ? false : tdo_bits.front(); }
  void set_reset(bool asserted) override { in_reset = asserted; }

  // The pattern bits of the edges from `first`, bit i from edge first + i.
  std::uint16_t tms_bits(std::size_t first, std::size_t n) const { return bits(first, n, true); }
  std::uint16_t tdi_bits(std::size_t first, std::size_t n) const { return bits(first, n, false); }

  std::vector<edge> edges;
  std::deque<bool> tdo_bits;
  bool in_reset = false;

 private:
  std::uint16_t bits(std::size_t first, std::size_t n, bool tms) const {
    std::uint16_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (tms ? edges[first + i].tms : edges[first + i].tdi)
        v = static_cast<std::uint16_t>(v | 1u << i);
    return v;
  }
  bool tck_ = false;
};

struct sequence {
  std::uint8_t bits;
  std::uint16_t tms;
  std::uint16_t data;
};

// The host's predefined shifts: codes 64-79 whole, codes 80-95 bit count and TMS only.
constexpr sequence kWholeTable[16] = {
    {16, 0x1802, 0x0040}, {16, 0x1802, 0x0440}, {12, 0x0002, 0x0FF0}, {12, 0x0180, 0x0000},
    {12, 0x0180, 0x00E4}, {12, 0x0180, 0x00FF}, {12, 0x0002, 0x0000}, {12, 0x0002, 0x01A0},
    {12, 0x0002, 0x0180}, {4, 0x0001, 0x0000},  {4, 0x0002, 0x0000},  {16, 0x8000, 0x0000},
    {16, 0x1802, 0x0890}, {12, 0x0180, 0x0085}, {12, 0x0180, 0x0082}, {12, 0x0002, 0x0160},
};
constexpr sequence kPatternTable[16] = {
    {16, 0x1802, 0}, {12, 0x0002, 0}, {12, 0x0180, 0}, {4, 0x0001, 0},
    {4, 0x0002, 0},  {16, 0x8000, 0}, {4, 0x0003, 0},  {2, 0x0001, 0},
    {4, 0x0008, 0},  {8, 0x0080, 0},  {16, 0x0000, 0}, {11, 0x03FF, 0},
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
};

class sim_pod_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    attach_test_pod_carrier(stream, kPodFtdi);
  }
  void TearDown() override {
    close_port_driver();
    platform::clock_double_remove();
    timer_init();
  }
  static void fast_clock() {
    platform::clock_double_install(1'000'000'000, true, 100'000'000);
    timer_init();
  }

  // The four packets a cable reset sends: 7,16 and 7,17, each for slots 0-7 and 8-15.
  void load_sequences() {
    for (int first : {0, 8}) {
      link_send_byte(7);
      link_send_byte(16);
      link_send_byte(static_cast<std::uint8_t>(first));
      for (int i = 0; i < 8; ++i) {
        const sequence& s = kWholeTable[first + i];
        link_send_word(s.data);
        link_send_word(s.tms);
        link_send_byte(s.bits);
      }
      link_execute_fast(0);
    }
    for (int first : {0, 8}) {
      link_send_byte(7);
      link_send_byte(17);
      link_send_byte(static_cast<std::uint8_t>(first));
      for (int i = 0; i < 8; ++i) {
        const sequence& s = kPatternTable[first + i];
        link_send_word(s.tms);
        link_send_byte(s.bits);
      }
      link_execute_fast(0);
    }
  }
  // 7, 5, the count, the records; the last record byte closes the packet.
  static void send_batch(std::uint16_t count, const bytes& records) {
    link_send_byte(7);
    link_send_byte(5);
    link_send_word(count);
    for (std::size_t i = 0; i + 1 < records.size(); ++i) link_send_byte(records[i]);
    link_execute(records.back());
  }
  static std::uint16_t read_memory_word(std::uint16_t address) {
    link_send_byte(4);
    link_send_word(address);
    link_execute_fast(2);
    return RECV16();
  }
  static std::uint16_t extended_word(std::uint8_t command) {
    link_send_byte(7);
    link_execute_fast(command);
    return RECV16();
  }
  // Raw bytes to the pod and what it answers, past the link layer.
  bytes raw(const bytes& in) {
    pod.receive(in);
    bytes out(pod.output_size());
    pod.take_output(out);
    return out;
  }

  recording_target target;
  sim::usb_pod pod{target};
  testing::pod_stream_carrier stream{pod};
};

TEST_F(sim_pod_test, sequence_codes_shift_what_the_last_load_put_in_the_table) {
  send_batch(1, {65});
  EXPECT_EQ(HS_ERROR(), kLinkFailed) << "a code before any load is refused";
  EXPECT_TRUE(target.edges.empty());

  reset_link_state();
  load_sequences();
  send_batch(1, {65});
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  ASSERT_EQ(target.edges.size(), 16u);
  EXPECT_EQ(target.tms_bits(0, 16), 0x1802);
  EXPECT_EQ(target.tdi_bits(0, 16), 0x0440);
  RECV16();

  // Slot 1 reloaded on its own: the same code now shifts the new entry.
  link_send_byte(7);
  link_send_byte(16);
  link_send_byte(1);
  link_send_word(0x00A5);
  link_send_word(0x00F0);
  link_send_byte(8);
  link_execute_fast(0);
  send_batch(1, {65});
  ASSERT_EQ(target.edges.size(), 24u);
  EXPECT_EQ(target.tms_bits(16, 8), 0x00F0);
  EXPECT_EQ(target.tdi_bits(16, 8), 0x00A5);
}

TEST_F(sim_pod_test, batch_records_of_each_form_return_their_shift_words) {
  load_sequences();
  // TDO for the 12 + 16 + 4 clocks: 1,0,1,1 then 0s, then sixteen 1s, then 0,1,1,0.
  for (bool b : {true, false, true, true}) target.tdo_bits.push_back(b);
  for (int i = 0; i < 8; ++i) target.tdo_bits.push_back(false);
  for (int i = 0; i < 16; ++i) target.tdo_bits.push_back(true);
  for (bool b : {false, true, true, false}) target.tdo_bits.push_back(b);
  send_batch(3, {
                    12, 0x0A, 0xBC, 0x00, 0x02,  // bit count, data, TMS
                    80, 0x12, 0x34,              // pattern code and its data
                    73,                          // whole code: 4 bits, TMS 0001
                });
  ASSERT_EQ(HS_ERROR(), kLinkGood);
  ASSERT_EQ(target.edges.size(), 32u);
  EXPECT_EQ(target.tdi_bits(0, 12), 0x0ABC);
  EXPECT_EQ(target.tms_bits(0, 12), 0x0002);
  EXPECT_EQ(target.tms_bits(12, 16), 0x1802);
  EXPECT_EQ(target.tdi_bits(12, 16), 0x1234);
  EXPECT_EQ(target.tms_bits(28, 4), 0x0001);
  // A shift of n bits leaves its captured bits in the top n, the first lowest.
  EXPECT_EQ(RECV16(), 0x00D0);
  EXPECT_EQ(RECV16(), 0xFFFF);
  EXPECT_EQ(RECV16(), 0x6000);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(sim_pod_test, version_reads_answer_from_the_firmware_identity) {
  struct {
    const char* name;
    sim::pod_firmware_identity identity;
    std::uint16_t address;
    std::uint16_t want;
  } cases[] = {
      {"major digit and separator", {.major = 3, .minor = 7}, 0x4058, 0x332E},
      {"minor digits", {.major = 3, .minor = 7}, 0x405A, 0x3037},
      {"no checksum", {.checksum_present = false}, 0x7FFE, 0xFFFF},
      {"empty upgrade block", {}, 0x4000, 0xFFFF},
      {"high block leaves the low one erased", {.version_in_high_block = true}, 0x4058, 0xFFFF},
      {"high block major",
       {.major = 5, .minor = 12, .version_in_high_block = true},
       0xC058,
       0x352E},
      {"high block minor",
       {.major = 5, .minor = 12, .version_in_high_block = true},
       0xC05A,
       0x3132},
  };
  for (const auto& c : cases) {
    pod.power_up(c.identity);
    reset_link_state();
    EXPECT_EQ(read_memory_word(c.address), c.want) << c.name;
    EXPECT_EQ(HS_ERROR(), kLinkGood) << c.name;
  }
}

TEST_F(sim_pod_test, the_checksum_word_holds_the_upgrade_crc_the_pod_reports) {
  pod.power_up({.major = 4, .minor = 21});
  std::uint16_t checksum = read_memory_word(0x7FFE);
  EXPECT_NE(checksum, 0xFFFF);
  EXPECT_EQ(extended_word(149) & 0xFF, checksum & 0xFF);
  EXPECT_EQ(checksum & 0xFF, pod.upgrade_block_crc8());
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(sim_pod_test, framework_queries_answer_only_on_framework_firmware) {
  pod.power_up({.sector_framework = true,
                .component_versions = {0, 0x0203, 0, 0, 0x00010000, 0},
                .in_bootloader = true});
  struct {
    std::uint8_t sub;
    std::uint16_t high;
    std::uint16_t low;
  } cases[] = {{1, 0x0000, 0x0203}, {4, 0x0001, 0x0000}};
  for (const auto& c : cases) {
    link_send_byte(7);
    link_send_byte(162);
    link_execute_on_channel(c.sub, kHbxFrameworkChannel, 0);
    EXPECT_EQ(RECV16(), c.high);
    EXPECT_EQ(RECV16(), c.low);
  }
  link_send_byte(7);
  link_execute_on_channel(163, kHbxFrameworkChannel, 0);
  EXPECT_EQ(link_recv_byte(), 1);
  EXPECT_EQ(HS_ERROR(), kLinkGood);

  pod.power_up({});
  link_send_byte(7);
  link_send_byte(162);
  link_execute_on_channel(1, kHbxFrameworkChannel, 0);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_EQ(link_bytes_pending(), 0);
}

TEST_F(sim_pod_test, cable_registers_drive_the_reset_line_and_read_tdo) {
  EXPECT_FALSE(target.in_reset);
  cable_register_write(256, 0xF4);  // bit 3 clear
  EXPECT_TRUE(target.in_reset);
  EXPECT_EQ(pod.data_register(), 0xF4);
  cable_register_write(256, 0xFC);
  EXPECT_FALSE(target.in_reset);
  cable_register_write(258, 0x0B);
  EXPECT_EQ(pod.control_register(), 0x0B);
  target.tdo_bits = {true};
  EXPECT_EQ(cable_register_read(257), 0x80);
  target.tdo_bits = {false};
  EXPECT_EQ(cable_register_read(257), 0x00);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(sim_pod_test, speed_and_power_commands_keep_their_state) {
  link_send_byte(7);
  link_send_byte(10);
  link_execute_fast(5);
  EXPECT_EQ(pod.speed_code(), 5);
  EXPECT_EQ(extended_word(47), 0x0000);
  link_send_byte(7);
  link_send_byte(35);
  link_execute(2);
  EXPECT_EQ(extended_word(47), 0x8000);
  EXPECT_EQ(pod.target_voltage(), 2);
  link_send_byte(7);
  link_execute(34);
  EXPECT_FALSE(pod.target_powered());
  link_send_byte(7);
  link_execute(144);
  EXPECT_EQ(pod.updated_firmware_switches(), 1u);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(sim_pod_test, frames_are_parsed_strictly) {
  constexpr std::uint8_t kRefused = sim::usb_pod::kRefusal;
  bytes overlong{0xAA, 0x55, 0x04, 0xB1};
  overlong.resize(overlong.size() + 1201, 0x07);
  struct {
    const char* name;
    bytes in;
    bytes out;
  } cases[] = {
      {"noise before a frame is ignored",
       {0x00, 0x13, 0xAA, 0x55, 0x00, 0x02, 0x07, 0x2F},
       {0xEE, 0x00, 0x00}},
      {"second marker wrong", {0xAA, 0x54, 0x00, 0x02, 0x07, 0x2F}, {kRefused}},
      {"zero length", {0xAA, 0x55, 0x00, 0x00}, {kRefused}},
      {"payload over the firmware's buffer", overlong, {kRefused}},
      {"unknown class", {0xAA, 0x55, 0x00, 0x01, 0x09}, {kRefused}},
      {"unknown sub-command", {0xAA, 0x55, 0x00, 0x02, 0x07, 0x63}, {kRefused}},
      {"argument too many", {0xAA, 0x55, 0x00, 0x04, 0x07, 0x01, 0xFC, 0x00}, {kRefused}},
      {"speed without its code", {0xAA, 0x55, 0x00, 0x02, 0x07, 0x0A}, {kRefused}},
      {"power-up without its voltage", {0xAA, 0x55, 0x00, 0x02, 0x07, 0x23}, {kRefused}},
      {"memory read of 3 bytes", {0xAA, 0x55, 0x00, 0x04, 0x04, 0x40, 0x58, 0x03}, {kRefused}},
      {"memory read past the top", {0xAA, 0x55, 0x00, 0x04, 0x04, 0xFF, 0xFF, 0x02}, {kRefused}},
      {"batch count above its records",
       {0xAA, 0x55, 0x00, 0x09, 0x07, 0x05, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x01},
       {kRefused}},
      {"batch bytes left over",
       {0xAA, 0x55, 0x00, 0x0A, 0x07, 0x05, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00},
       {kRefused}},
      {"batch record of 17 bits",
       {0xAA, 0x55, 0x00, 0x09, 0x07, 0x05, 0x00, 0x01, 0x11, 0x00, 0x00, 0x00, 0x01},
       {kRefused}},
      {"sequence load without its end byte",
       {0xAA, 0x55, 0x00, 0x08, 0x07, 0x10, 0x00, 0x00, 0x40, 0x18, 0x02, 0x10},
       {kRefused}},
      {"sequence load past slot 15",
       {0xAA, 0x55, 0x00, 0x0E, 0x07, 0x10, 0x0F, 0x00, 0x40, 0x18, 0x02, 0x10, 0x00, 0x00, 0x40,
        0x18, 0x02, 0x10, 0x00},
       {kRefused}},
  };
  for (const auto& c : cases) {
    pod.power_up({});
    target.edges.clear();
    EXPECT_EQ(raw(c.in), c.out) << c.name;
    EXPECT_TRUE(target.edges.empty()) << c.name;
  }
}

// The pod's CRC-8 is the library's (polynomial 0x07 from 0, whose check value over "123456789"
// is 0xF4), over the upgrade block from its marker byte at 0x7FFE down to 0x4000, as the legacy
// update writes it.
TEST_F(sim_pod_test, the_upgrade_crc_is_the_librarys_crc8_of_the_block_from_its_marker_down) {
  const char* check = "123456789";
  EXPECT_EQ(crc8_update(reinterpret_cast<const std::uint8_t*>(check), 9, 0), 0xF4);
  constexpr std::size_t kBlock = 0x4000;
  constexpr std::size_t kMarker = 0x7FFE;
  auto descending_crc = [&] {
    std::uint8_t crc = 0;
    for (std::size_t a = kMarker + 1; a-- > kBlock;) crc = crc8_update(&pod.memory()[a], 1, crc);
    return crc;
  };
  struct {
    const char* name;
    std::function<void(std::span<std::uint8_t>)> fill;
  } cases[] = {
      {"erased", [](std::span<std::uint8_t>) {}},
      {"a pattern", [](std::span<std::uint8_t> b) {
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
       }},
      {"the edges only", [](std::span<std::uint8_t> b) {
         b.front() = 0x00;
         b.back() = 0x88;
       }},
  };
  for (const auto& c : cases) {
    pod.power_up({.checksum_present = false});
    reset_link_state();
    c.fill(std::span(pod.memory()).subspan(kBlock, kMarker - kBlock + 1));
    EXPECT_EQ(extended_word(149) & 0xFF, descending_crc()) << c.name;
    EXPECT_EQ(HS_ERROR(), kLinkGood) << c.name;
  }
  // The checksum word the firmware identity writes is the marker and the same CRC.
  pod.power_up({.major = 4, .minor = 21});
  EXPECT_EQ(pod.memory()[kMarker], 0x88);
  EXPECT_EQ(pod.memory()[kMarker + 1], descending_crc());
}

TEST_F(sim_pod_test, a_payload_of_the_firmwares_whole_buffer_is_taken) {
  load_sequences();
  // 7, 5, the count, 239 one-bit records and one whole code: 1200 bytes.
  constexpr std::uint16_t kRecords = 240;
  bytes payload = {0x07, 0x05, 0x00, static_cast<std::uint8_t>(kRecords)};
  for (int i = 0; i + 1 < kRecords; ++i) {
    payload.insert(payload.end(), {0x01, 0x00, 0x00, 0x00, 0x00});  // bit count, data, TMS
  }
  payload.push_back(73);
  ASSERT_EQ(payload.size(), sim::usb_pod::kPayloadLimit);
  bytes frame = {0xAA, 0x55, static_cast<std::uint8_t>(payload.size() >> 8),
                 static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  target.edges.clear();
  bytes out = raw(frame);
  ASSERT_EQ(out.size(), 1u + 2u * kRecords);
  EXPECT_EQ(out[0], kLinkAcknowledge);
  EXPECT_EQ(target.edges.size(), 239u + 4u);
}

TEST_F(sim_pod_test, fault_switches_break_the_link_as_a_faulty_pod_would) {
  fast_clock();
  struct {
    const char* name;
    std::function<void(sim::pod_faults&)> set;
    std::int16_t after_execute;
    std::int16_t after_receive;
  } cases[] = {
      {"wrong acknowledgement",
       [](sim::pod_faults& f) {
         f.wrong_acknowledge = true;
         f.acknowledge_byte = 0x5A;
       },
       kLinkFailed, kLinkFailed},
      {"silence", [](sim::pod_faults& f) { f.silent = true; }, kLinkFailed, kLinkFailed},
      {"reply cut short", [](sim::pod_faults& f) { f.cut_answer_to = 2; }, kLinkGood, kLinkFailed},
      {"stray bytes after each answer",
       [](sim::pod_faults& f) {
         f.stray_bytes = {0x01, 0x02};
       },
       kLinkGood, kLinkGood},
  };
  for (const auto& c : cases) {
    pod.power_up({});
    pod.faults() = {};
    c.set(pod.faults());
    reset_link_state();
    link_send_byte(4);
    link_send_word(0x4058);
    link_execute_fast(2);
    EXPECT_EQ(HS_ERROR(), c.after_execute) << c.name;
    RECV16();
    EXPECT_EQ(HS_ERROR(), c.after_receive) << c.name;
  }
}

TEST_F(sim_pod_test, stray_bytes_stand_before_the_next_reply_and_are_drained) {
  trace_capture trace;
  pod.faults().stray_bytes = {0x01, 0x02};
  EXPECT_EQ(read_memory_word(0x4058), 0x332E);
  EXPECT_EQ(stream.bytes_waiting(), 2);
  pod.faults() = {};
  EXPECT_EQ(read_memory_word(0x405A), 0x3037);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_TRUE(trace_capture::contains(" : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!"));
}

TEST_F(sim_pod_test, a_packet_carrier_reaches_the_same_pod) {
  testing::pod_packet_carrier packet{pod};
  attach_test_pod_carrier(packet, kPodWinDriver);
  EXPECT_EQ(read_memory_word(0x405A), 0x3037);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  pod.faults().silent = true;
  link_send_byte(7);
  link_execute(34);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
}

// ---- The pod on the simulated chip's pins ------------------------------------------------------

class pod_on_chip_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    attach_test_pod_carrier(stream, kPodFtdi);
  }
  void TearDown() override { close_port_driver(); }

  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::usb_pod pod{pins};
  testing::pod_stream_carrier stream{pod};
};

TEST_F(pod_on_chip_test, a_batch_reads_the_chip_idcode) {
  struct entry {
    std::uint8_t bits;
    std::uint16_t tms;
    std::uint16_t data;
  };
  // From any state: Test-Logic-Reset, Run-Test/Idle; IR scan of IDCODE; a 32-bit DR scan.
  const entry batch[] = {
      {6, 0x001F, 0},                       // five clocks high, one low
      {4, 0x0003, 0},                       // Select-DR, Select-IR, Capture-IR, Shift-IR
      {8, 0x0080, sim::jtag::chip_idcode},  // the instruction, Exit1-IR on its last bit
      {2, 0x0001, 0},                       // Update-IR, Run-Test/Idle
      {3, 0x0001, 0},                       // Select-DR, Capture-DR, Shift-DR
      {16, 0x0000, 0},                      // low half
      {16, 0x8000, 0},                      // high half, Exit1-DR on its last bit
      {2, 0x0001, 0},                       // Update-DR, Run-Test/Idle
  };
  link_send_byte(7);
  link_send_byte(5);
  link_send_word(std::size(batch));
  for (std::size_t i = 0; i < std::size(batch); ++i) {
    const entry& e = batch[i];
    link_send_byte(e.bits);
    link_send_word(e.data);
    link_send_byte(static_cast<std::uint8_t>(e.tms >> 8));
    if (i + 1 < std::size(batch))
      link_send_byte(static_cast<std::uint8_t>(e.tms));
    else
      link_execute(static_cast<std::uint8_t>(e.tms));
  }
  ASSERT_EQ(HS_ERROR(), kLinkGood);
  std::uint16_t words[std::size(batch)];
  for (std::uint16_t& w : words) w = RECV16();
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(words[2] >> 8, sim::jtag::chip_ir_capture);
  std::uint32_t idcode = static_cast<std::uint32_t>(words[6]) << 16 | words[5];
  EXPECT_EQ(idcode, chip.config().chip_idcode);
  EXPECT_EQ(chip.tap(), sim::tap_state::run_test_idle);
}

TEST_F(pod_on_chip_test, the_data_register_reset_line_holds_the_chip_in_reset) {
  EXPECT_FALSE(chip.reset_asserted());
  cable_register_write(256, 0xF4);
  EXPECT_TRUE(chip.reset_asserted());
  cable_register_write(256, 0xFC);
  EXPECT_FALSE(chip.reset_asserted());
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

}  // namespace
}  // namespace qdx
