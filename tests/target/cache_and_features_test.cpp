// The read cache and the special features on the simulated chip behind the simulated pod.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "commands/memory_cache.h"
#include "commands/run_control.h"
#include "commands/special_features.h"
#include "core/status.h"
#include "core/trace.h"
#include "core/vlm_decl.h"
#include "link/interface_identification.h"
#include "qdxdsc/qdxdsc.h"
#include "target/chip_on_pod.h"
#include "target/exec_control.h"
#include "core/host_double.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

class cache_test : public chip_on_pod {
 protected:
  void SetUp() override {
    chip_on_pod::SetUp();
    connect();
    set_default_data_space(1);
    set_cache_valid(false);
  }
  std::uint32_t fills_during(auto&& f) {
    std::uint32_t before = cache_line_fills();
    f();
    return cache_line_fills() - before;
  }
};

TEST_F(cache_test, lines_are_shared_by_space_and_address_and_replaced_round_robin) {
  chip.poke(mem_space::data, 0x100, 0x1111);
  chip.poke(mem_space::data, 0x11F, 0x2222);
  chip.poke(mem_space::program, 0x100, 0x3333);
  struct row {
    const char* name;
    std::uint8_t space;
    std::uint32_t address;
    std::uint16_t value;
    std::uint32_t fills;
  };
  const row rows[] = {
      {"first read fills", 1, 0x100, 0x1111, 1},
      {"same line", 1, 0x11F, 0x2222, 0},
      {"next line", 1, 0x120, 0, 1},
      {"program space apart", 0, 0x100, 0x3333, 1},
      {"data again hits", 1, 0x100, 0x1111, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    set_default_data_space(r.space);
    std::uint16_t v = 0;
    EXPECT_EQ(fills_during([&] { v = read_target_word_cached(r.address); }), r.fills);
    EXPECT_EQ(v, r.value);
  }
  // Thirteen more lines fill the cache; the seventeenth replaces line 0 (data 0x100).
  set_default_data_space(1);
  for (std::uint32_t i = 0; i < 14; ++i)
    EXPECT_EQ(fills_during([&] { read_target_word_cached(0x200 + 0x20 * i); }), 1u);
  EXPECT_EQ(fills_during([] { read_target_word_cached(0x120); }), 0u);
  EXPECT_EQ(fills_during([] { read_target_word_cached(0x100); }), 1u);
}

TEST_F(cache_test, writes_and_switches_invalidate_and_a_running_target_is_not_read) {
  read_target_word_cached(0x100);
  write_target_word(0x100, 0xABCD);
  std::uint16_t v = 0;
  EXPECT_EQ(fills_during([&] { v = read_target_word_cached(0x100); }), 1u);
  EXPECT_EQ(v, 0xABCD);
  EXPECT_EQ(read_target_long_cached(0x100), 0xABCDu | std::uint32_t{chip.peek(mem_space::data, 0x101)} << 16);
  set_cache_enabled(false);
  EXPECT_EQ(fills_during([&] { v = read_target_word_cached(0x100); }), 0u);
  EXPECT_EQ(v, 0xABCD);
  set_cache_enabled(true);
  EXPECT_FALSE(cache_valid());
  set_target_running_flag(true);
  EXPECT_EQ(fills_during([&] { v = read_target_word_cached(0x100); }), 0u);
  EXPECT_EQ(v, 0);
  set_target_running_flag(false);
}

TEST_F(cache_test, line_sizes) {
  const std::pair<std::int32_t, std::int32_t> rows[] = {{100, 128}, {5000, 1024}, {0, 2}, {64, 64}, {3, 4}};
  for (auto [asked, got] : rows) {
    set_cache_line_size(asked);
    EXPECT_EQ(cache_line_size(), got) << asked;
  }
  set_cache_line_size(kCacheDefaultLineBytes);
}

TEST_F(cache_test, read_bytes_reports_a_failed_word_as_a_failure) {
  std::vector<std::uint8_t> buffer(8);
  std::int32_t done = 0;
  pod.faults().cut_answer_to = 3;
  EXPECT_EQ(read_bytes(0x300, buffer.data(), 8, &done), QDX_MEM_ACCESS_FAILED);
  EXPECT_EQ(mem_result(), QDX_MEM_ACCESS_FAILED);
  pod.faults().cut_answer_to = -1;
  connect();
  chip.poke(mem_space::data, 0x300, 0x5AA5);
  EXPECT_EQ(read_bytes(0x300, buffer.data(), 2, &done), QDX_MEM_DONE);
  EXPECT_EQ(buffer[0], 0x5A);
}

using features_test = cache_test;

TEST_F(features_test, each_code_with_its_direction_and_data) {
  chip.poke(mem_space::data, 0x40, 0x1234);
  struct byte_record {
    std::uint32_t word_address, selector, value;
  };
  std::uint8_t block[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct block_record {
    std::uint32_t word_address, count;
    std::uint8_t* bytes;
  };
  std::int32_t space_program = 2, space_bad = 3;
  std::uint8_t byte = 0xFF;
  byte_record read_odd{0x40, 1, 0};
  byte_record write_even{0x41, 0, 0x77};
  byte_record bad_selector{0x40, 2, 0};
  block_record write_block{0x50, 4, block};
  std::uint32_t force_two = 2;
  std::uint8_t step_off = 0;
  struct row {
    const char* name;
    std::uint32_t code;
    bool set;
    void* data;
    bool result;
  };
  const row rows[] = {
      {"space 2", SF_SET_DEFAULT_MEMORY_SPACE, true, &space_program, true},
      {"space 3", SF_SET_DEFAULT_MEMORY_SPACE, true, &space_bad, false},
      {"space as a get", SF_SET_DEFAULT_MEMORY_SPACE, false, &space_program, false},
      {"space without data", SF_SET_DEFAULT_MEMORY_SPACE, true, nullptr, false},
      {"odd byte read", SF_READ_MEMORY_BYTE, false, &read_odd, true},
      {"even byte write", SF_WRITE_MEMORY_BYTE, true, &write_even, true},
      {"bad selector", SF_READ_MEMORY_BYTE, false, &bad_selector, false},
      {"block write", SF_WRITE_MEMORY_BLOCK, true, &write_block, true},
      {"device registers as a set", SF_READ_DEVICE_REGISTERS, true, &byte, false},
      {"force update 2", SF_FORCE_FIRMWARE_UPDATE, true, &force_two, true},
      {"not OSBDM", SF_QUERY_NOT_OSBDM, false, &byte, true},
      {"cache switch without data", SF_CACHE_ENABLED, true, nullptr, true},
      {"step before run off", SF_STEP_BEFORE_RUN, true, &step_off, true},
      {"invalidate", SF_INVALIDATE_CACHE, false, nullptr, true},
      {"unknown code", 0x12345678, true, &byte, false},
      {"reboot not built", SF_REBOOT_INTERFACE, true, &force_two, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(special_features(r.code, r.set, r.data) != 0, r.result);
  }
  EXPECT_EQ(default_data_space(), 0);
  EXPECT_EQ(read_odd.value, 0x12u);
  EXPECT_EQ(chip.peek(mem_space::data, 0x41) & 0xFF, 0x77);
  // The block's address goes to the byte path as it stands: byte 0x50 is the low byte of word 0x28.
  EXPECT_EQ(chip.peek(mem_space::data, 0x28), 0xB2A1);
  EXPECT_EQ(byte, 1);  // not an OSBDM pod
  EXPECT_FALSE(step_off_before_run());
  EXPECT_EQ(memory_error(), 0);
}

TEST_F(features_test, failed_byte_and_block_accesses_answer_false) {
  std::uint8_t bytes[2] = {0x12, 0x34};
  struct {
    std::uint32_t word_address, count;
    std::uint8_t* bytes;
  } block{0x60, 2, bytes};
  struct {
    std::uint32_t word_address, selector, value;
  } one{0x60, 0, 0x56};
  struct {
    const char* name;
    std::uint32_t code;
    bool set;
    void* data;
  } cases[] = {
      {"byte read", SF_READ_MEMORY_BYTE, false, &one},
      {"byte write", SF_WRITE_MEMORY_BYTE, true, &one},
      {"block read", SF_READ_MEMORY_BLOCK, false, &block},
      {"block write", SF_WRITE_MEMORY_BLOCK, true, &block},
  };
  // Before any interface is open (a start-up that found none) the link's state is still good,
  // and only the access layer tells that nothing was written; a pod that stops answering fails
  // the link; a core out of debug mode takes no access over a good link.
  struct fault {
    const char* name;
    void (*on)(sim::usb_pod&);
  };
  const fault faults[] = {
      {"no interface open",
       [](sim::usb_pod&) {
         close_port_driver();
         library_shutdown();
         library_startup();
       }},
      {"the pod silent", [](sim::usb_pod& p) { p.faults().silent = true; }},
      {"the core running", [](sim::usb_pod&) { core_go(); }},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    f.on(pod);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(special_features(c.code, c.set, c.data));
      bool byte_code = c.code == SF_READ_MEMORY_BYTE || c.code == SF_WRITE_MEMORY_BYTE;
      if (byte_code) {
        EXPECT_EQ(memory_error(), 0) << "the byte codes still clear it";
      }
    }
    pod.faults() = {};
    attach_test_pod_carrier(packet, kPodWinDriver);
    connect();
  }
}

TEST_F(features_test, a_missing_record_is_reported_without_the_error_flag) {
  EXPECT_FALSE(special_features(SF_QUERY_TRACE_INTERFACE, false, nullptr));
  EXPECT_FALSE(special_features(SF_FORCE_FIRMWARE_UPDATE, true, nullptr));
  EXPECT_TRUE(special_features(SF_FORCE_FIRMWARE_UPDATE, false, nullptr));
}

}  // namespace
}  // namespace qdx::testing

namespace qdx::testing {
namespace {

TEST_F(features_test, device_register_sequences_follow_the_part_number) {
  host_double host;
  host.install();
  host.attach_device();
  struct row {
    const char* part;
    std::size_t values;
  };
  const row rows[] = {{"MC56F8400", kSequenceAValues}, {"wct1000", kSequenceBValues}, {"XYZ", 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.part);
    host.device.fill(0);
    host.device[host_double_offsets::kPartNumber] = static_cast<std::uint8_t>(std::strlen(r.part));
    std::memcpy(host.device.data() + host_double_offsets::kPartNumber + 1, r.part,
                std::strlen(r.part));
    std::vector<std::uint32_t> values(kSequenceAValues + 1, 0xDEADBEEF);
    EXPECT_TRUE(special_features(SF_READ_DEVICE_REGISTERS, false, values.data()));
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(values[i] == 0xDEADBEEF, i >= r.values) << i;
    // The simulated chip does not decode these sequences' words (it records them as unknown), so
    // only the choice of sequence and the record's extent are checked.
    EXPECT_TRUE(special_features(SF_WRITE_DEVICE_REGISTERS, true, values.data()));
  }
}

}  // namespace
}  // namespace qdx::testing
