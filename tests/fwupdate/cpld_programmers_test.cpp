// The logic programmers against the simulated MAX II and MAX 10 behind an FX pod: the five steps
// leave the device's arrays equal to the image, records count only wholly inside the range, a
// verify stops at the first row that differs, and a step whose link failed never succeeds.
#include "fwupdate/cpld_programmers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/host_double.h"
#include "fresh_library.h"
#include "fwupdate/firmware_update.h"
#include "link/link_packet.h"
#include "logic/logic_device.h"
#include "pod_bench.h"
#include "update_support.h"

namespace qdx {
namespace {

using test::pod_bench;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

std::uint16_t word_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t long_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool run_steps(TCPLD_programmer& p) {
  return p.InitializeLogic() && p.EraseLogic() && p.ProgramLogic() && p.VerifyLogic() &&
         p.FinalizeLogic();
}

class cpld_programmers_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    host.install();
  }
  // The image loader holds the records of these S-records once this returns true.
  bool load(const std::string& srecords) {
    const std::string image = test::make_image(scratch, "logic.img", srecords);
    return !image.empty() && image_loader().load_scrambled_image_unkeyed(image);
  }
  void open(pod_bench& bench) {
    ASSERT_TRUE(bench.open());
    set_update_kind(kUpdateKindPod);
  }

  host_double host;
  test::update_folder scratch;
};

TEST_F(cpld_programmers_test, max2_arrays_equal_the_image_in_the_clear_and_scrambled) {
  std::vector<std::uint8_t> image = pattern(TMAXII_programmer::image_size, 5);
  const std::uint8_t finals[] = {0x6B, 0xFF, 0xFF, 0xFF, 0xBF, 0xFC, 0xF9, 0xE7};
  std::copy(std::begin(finals), std::end(finals), image.begin());
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled ? "scrambled" : "in the clear");
    sim::max2_cpld device;
    pod_bench bench(kPodWinDriver, "USB-QM-DSC FX", {}, &device);
    open(bench);
    ASSERT_TRUE(load(test::srec_lines(3, TMAXII_programmer::image_start, image)));
    TMAXII_programmer programmer(scrambled);
    EXPECT_TRUE(programmer.ContainsValidProgramData());
    EXPECT_TRUE(run_steps(programmer));
    for (std::size_t k = 0; k < device.cfm().size(); ++k) ASSERT_EQ(device.cfm()[k], word_at(image, 2 * k)) << k;
    for (std::size_t k = 0; k < device.ufm().size(); ++k) {
      ASSERT_EQ(device.ufm()[k], word_at(image, TMAXII_programmer::ufm_offset + 2 * k)) << k;
    }
    EXPECT_EQ(device.configurations(), 1u);
    EXPECT_EQ(device.instruction(), sim::logic::kBypass);
    // One script per row of each array, three erases, the address scripts and the two steps'.
    EXPECT_EQ(bench.sent({7, static_cast<std::uint8_t>(scrambled ? 175 : 159)}),
              1u + 3 + (1 + 288 + 1 + 64) * 2 + 2);
    EXPECT_EQ(bench.sent({7, static_cast<std::uint8_t>(scrambled ? 159 : 175)}), 0u);
  }
}

TEST_F(cpld_programmers_test, max10_main_pages_the_last_page_and_the_configuration_words) {
  constexpr std::size_t kPage = TMAX10_programmer::kPageBytes;
  struct max10_case {
    const char* name;
    std::vector<std::size_t> pages;  // image pages with data
  };
  const max10_case cases[] = {
      {"first and last main page and the last page", {0, 155, 156}},
      {"no last page: only the configuration words are finalized", {1, 77, 78}},
  };
  for (const max10_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::max10_fpga device;
    pod_bench bench(kPodWinDriver, "USB-QM-DSC FX", {}, &device);
    open(bench);
    std::string srecords;
    for (std::size_t p : c.pages) {
      srecords += test::srec_lines(3, static_cast<std::uint32_t>(TMAX10_programmer::image_start + p * kPage),
                                   pattern(kPage, static_cast<std::uint8_t>(p)));
    }
    ASSERT_TRUE(load(srecords));
    TMAX10_programmer programmer;
    EXPECT_TRUE(run_steps(programmer));
    for (std::size_t p : c.pages) {
      const std::uint32_t address = p < TMAX10_programmer::kMainPages ? max10_page_address(p) : 0;
      const std::vector<std::uint8_t> bytes = pattern(kPage, static_cast<std::uint8_t>(p));
      for (std::size_t j = 0; j < TMAX10_programmer::kPageWords; ++j) {
        ASSERT_EQ(device.page_at(address)[j], long_at(bytes, 4 * j)) << p << " " << j;
      }
    }
    if (std::find(c.pages.begin(), c.pages.end(), 156) == c.pages.end()) {
      EXPECT_EQ(device.page_at(0)[0], 0xFFFFFFFFu);
    }
    EXPECT_EQ(device.configuration_word(0), 0x6C48A50Fu);
    EXPECT_EQ(device.configuration_word(1), 0x6C48A50Fu);
    EXPECT_EQ(device.configurations(), 1u);
    EXPECT_EQ(bench.sent({7, 159}), 0u);
  }
  // The page addresses: distinct multiples of 0x40 between 0x40 and 0x3F80.
  std::vector<std::uint32_t> addresses;
  for (std::size_t p = 0; p < TMAX10_programmer::kMainPages; ++p) addresses.push_back(max10_page_address(p));
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
  for (std::uint32_t a : addresses) {
    EXPECT_EQ(a % 0x40, 0u);
    EXPECT_GE(a, 0x40u);
    EXPECT_LE(a, 0x3F80u);
  }
}

TEST_F(cpld_programmers_test, records_count_only_wholly_inside_the_range) {
  constexpr std::uint32_t kMax2End = TMAXII_programmer::image_end;
  constexpr std::uint32_t kMax10 = TMAX10_programmer::image_start;
  constexpr std::size_t kPage = TMAX10_programmer::kPageBytes;
  struct record_case {
    const char* name;
    std::string srecords;
    bool max10;
    bool contains;
  };
  const record_case cases[] = {
      {"a MAX II record past its end", test::srec_line(3, kMax2End - 7, pattern(16, 1)),
       false, false},
      {"a MAX II record ending at its end", test::srec_line(3, kMax2End - 15, pattern(16, 1)),
       false, true},
      {"a MAX 10 record below its start", test::srec_line(3, kMax10 - 8, pattern(16, 1)), true,
       false},
      {"another family's record", test::srec_line(3, kMax10, pattern(16, 1)), false, false},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::max2_cpld max2;
    sim::max10_fpga max10;
    pod_bench bench(kPodWinDriver, "USB-QM-DSC FX", {},
                    c.max10 ? static_cast<sim::jtag_pins*>(&max10) : &max2);
    open(bench);
    ASSERT_TRUE(load(c.srecords));
    std::unique_ptr<TCPLD_programmer> p;
    if (c.max10) {
      p = std::make_unique<TMAX10_programmer>();
    } else {
      p = std::make_unique<TMAXII_programmer>(false);
    }
    EXPECT_EQ(p->ContainsValidProgramData(), c.contains);
    if (!c.contains) {
      EXPECT_TRUE(p->InitializeLogic());
      EXPECT_FALSE(p->EraseLogic());
      EXPECT_FALSE(p->ProgramLogic());
      EXPECT_FALSE(p->VerifyLogic());
    }
  }
  // A MAX 10 record across a page boundary puts its bytes into both pages.
  sim::max10_fpga device;
  pod_bench bench(kPodWinDriver, "USB-QM-DSC FX", {}, &device);
  open(bench);
  ASSERT_TRUE(load(test::srec_line(3, kMax10 + kPage - 4, pattern(8, 9))));
  TMAX10_programmer p;
  EXPECT_TRUE(p.page(0).page_has_data);
  EXPECT_TRUE(p.page(1).page_has_data);
  EXPECT_FALSE(p.page(2).page_has_data);
  EXPECT_EQ(p.page(0).page_data[kPage - 4], pattern(8, 9)[0]);
  EXPECT_EQ(p.page(1).page_data[3], pattern(8, 9)[7]);
  EXPECT_EQ(p.page(0).page_data[0], 0);
}

TEST(logic_idcode, presence_and_maker_as_ieee_1149_1_gives_them) {
  struct row {
    std::uint32_t idcode;
    bool present;
    bool of_maker;
  };
  const row rows[] = {
      {0x020A20DD, true, true},    // a MAX II (EPM570)
      {0x031830DD, true, true},    // a MAX 10 (10M08)
      {0x4BA00477, true, false},   // an Arm JTAG debug port
      {0xFFFFFFFF, false, false},  // an open TDO
      {0x00000000, false, false},  // no IDCODE: a BYPASS register's zero
      {0x031830DC, false, true},   // bit 0 clear
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.idcode);
    EXPECT_EQ(logic_idcode_present(r.idcode), r.present);
    EXPECT_EQ(logic_idcode_of_maker(r.idcode), r.of_maker);
  }
}

TEST_F(cpld_programmers_test, a_max2_verify_stops_at_the_first_row_that_differs) {
  sim::max2_cpld device;
  pod_bench bench(kPodWinDriver, "USB-QM-DSC FX", {}, &device);
  open(bench);
  std::vector<std::uint8_t> image = pattern(TMAXII_programmer::image_size, 7);
  ASSERT_TRUE(load(test::srec_lines(3, TMAXII_programmer::image_start, image)));
  TMAXII_programmer programmer(false);
  ASSERT_TRUE(programmer.InitializeLogic() && programmer.EraseLogic() && programmer.ProgramLogic());
  // Another image, one byte apart in CFM row 5.
  image[2 * (4 * 24 + 10)] ^= 0x01;
  ASSERT_TRUE(load(test::srec_lines(3, TMAXII_programmer::image_start, image)));
  TMAXII_programmer other(false);
  const std::uint32_t before = bench.pod.logic_scripts();
  EXPECT_FALSE(other.VerifyLogic());
  EXPECT_EQ(bench.pod.logic_scripts() - before, 1u + 5);  // the address, rows 1 to 5
}

TEST_F(cpld_programmers_test, a_step_whose_link_failed_does_not_succeed) {
  // An image of zeros reads back as a dead link would: only the link tells them apart.
  sim::max2_cpld device;
  pod_bench bench(kPodWinDriver, "USB-QM-DSC FX", {}, &device);
  open(bench);
  ASSERT_TRUE(load(test::srec_lines(3, TMAXII_programmer::image_start,
                                    std::vector<std::uint8_t>(TMAXII_programmer::image_size, 0))));
  TMAXII_programmer programmer(false);
  ASSERT_TRUE(programmer.InitializeLogic() && programmer.EraseLogic() && programmer.ProgramLogic());
  ASSERT_TRUE(programmer.VerifyLogic());
  bench.pod.faults().silent = true;
  EXPECT_FALSE(programmer.VerifyLogic());
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
}

}  // namespace
}  // namespace qdx
