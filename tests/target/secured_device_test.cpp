// A secured chip: the connection asks before it mass-erases through the chip TAP, and connects
// again after the erase.
#include "target/secured_device.h"

#include <gtest/gtest.h>

#include "target/core_access.h"
#include "target/device_bench.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

TEST(secured_family, part_numbers_pick_the_family) {
  struct family_case {
    const char* part;
    secured_family family;
  };
  const family_case cases[] = {
      {"MC56F8013", secured_family::a},  {"mc56f8025", secured_family::a},
      {"MC56F8245", secured_family::a},  {"MC56F8366", secured_family::b},
      {"MC56F8123", secured_family::b},  {"MC56F83789", secured_family::c},
      {"MC56F84789", secured_family::c}, {"MC56F8257", secured_family::a},
      {"WCT1001A", secured_family::c},   {"MPB-56", secured_family::c},
      {"MC9S08GT60", secured_family::none}, {"", secured_family::none},
  };
  for (const family_case& c : cases) EXPECT_EQ(secured_family_of(c.part), c.family) << c.part;
}

struct secured_case {
  const char* name;
  sim::chip_config (*config)();
  const char* part;
};

class secured_device_test : public device_bench,
                            public ::testing::WithParamInterface<secured_case> {
 protected:
  static constexpr std::uint32_t kUserWord = 0x0100;
  void secure_chip() {
    start(GetParam().config(), GetParam().part);
    chip().poke(mem_space::program, kUserWord, 0x1234);
    chip().secure();
    chip().set_reset(true);
    chip().set_reset(false);
    ASSERT_TRUE(chip().secured());
  }
};

TEST_P(secured_device_test, yes_erases_the_chip_and_the_core_connects) {
  secure_chip();
  answer_boxes(kHostPressedYes);
  ASSERT_TRUE(core_connect());
  EXPECT_EQ(questions, 1);
  EXPECT_FALSE(chip().secured());
  EXPECT_EQ(chip().peek(mem_space::program, kUserWord), 0xFFFF);
  EXPECT_TRUE(core_write_data_word(0x0120, 0x5AA5));
  EXPECT_EQ(core_read_data_word(0x0120), 0x5AA5);
  for (const auto& e : chip().record().errors()) ADD_FAILURE() << e.text;
}

TEST_P(secured_device_test, no_leaves_the_flash_and_the_connection_fails) {
  secure_chip();
  answer_boxes(kHostPressedNo);
  EXPECT_FALSE(core_connect());
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(chip().secured());
  EXPECT_EQ(chip().peek(mem_space::program, kUserWord), 0x1234);
}

TEST_P(secured_device_test, nobody_to_answer_counts_as_no) {
  secure_chip();
  host.install(/*with_shared=*/true, /*with_link=*/false);
  EXPECT_FALSE(core_connect());
  EXPECT_TRUE(chip().secured());
  EXPECT_EQ(chip().peek(mem_space::program, kUserWord), 0x1234);
}

INSTANTIATE_TEST_SUITE_P(
    families, secured_device_test,
    ::testing::Values(secured_case{"A", sim::mc56f8013_config, "MC56F8013"},
                      secured_case{"B", sim::mc56f8366_config, "MC56F8366"},
                      secured_case{"C", sim::mc56f84789_config, "MC56F84789"}),
    [](const auto& p) { return std::string(p.param.name); });

class secured_device_edges : public device_bench {};

TEST_F(secured_device_edges, a_part_without_a_procedure_is_not_asked_about) {
  start(sim::mc56f8013_config(), "MC9S08GT60");
  chip().secure();
  chip().set_reset(true);
  chip().set_reset(false);
  answer_boxes(kHostPressedYes);
  EXPECT_FALSE(core_connect());
  EXPECT_EQ(questions, 0);
  EXPECT_TRUE(chip().secured());
}

TEST_F(secured_device_edges, family_c_with_the_secured_bit_clear_connects_without_erasing) {
  start(sim::mc56f84789_config(), "MC56F84789");
  chip().poke(mem_space::program, 0x0100, 0x1234);
  answer_boxes(kHostPressedYes);
  ASSERT_TRUE(core_connect());
  EXPECT_TRUE(secured_device_unsecure("MC56F84789"));
  EXPECT_EQ(chip().peek(mem_space::program, 0x0100), 0x1234);
  for (const auto& e : chip().record().errors()) ADD_FAILURE() << e.text;
}

}  // namespace
}  // namespace qdx::testing
