#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fresh_library.h"
#include "platform/clock.h"
#include "trace_capture.h"

namespace qdx {
namespace {

class timer_test : public fresh_library {
 protected:
  void TearDown() override { platform::clock_double_remove(); }
  void use_counter(std::uint64_t hz, std::uint64_t first, std::uint64_t step = 0) {
    platform::clock_double_install(hz, true, step);
    platform::clock_double_set(first);
    timer_init();
  }
};

TEST_F(timer_test, microseconds_at_10mhz_and_1ghz) {
  struct {
    std::uint64_t hz;
    std::uint64_t delta;
    std::uint64_t want_us;
  } cases[] = {
      {10'000'000, 10, 1},
      {10'000'000, 12'345'670, 1'234'567},
      // Past 2^32 counts the high half is kept to 11 bits below 100 MHz.
      {10'000'000, (1ull << 40), (1ull << 40) / 10},
      {1'000'000'000, 1000, 1},
      {1'000'000'000, 5'000'000'000ull, 5'000'000},
      {1'000'000'000, (1ull << 50), (1ull << 50) / 1000},
  };
  for (const auto& c : cases) {
    use_counter(c.hz, 1000);
    EXPECT_EQ(timer_microseconds(), 0u);  // starts the clock at the base
    platform::clock_double_set(1000 + c.delta);
    EXPECT_EQ(timer_microseconds(), c.want_us) << c.hz << " " << c.delta;
  }
}

TEST_F(timer_test, mask_wraps_high_bits) {
  use_counter(10'000'000, 0);
  timer_microseconds();
  // 2^43 counts is one past the 11-bit high mask: it reads as 0.
  platform::clock_double_set(1ull << 43);
  EXPECT_EQ(timer_microseconds(), 0u);
}

TEST_F(timer_test, reading_below_base_restarts_and_top_bit_is_ignored) {
  use_counter(1'000'000'000, 5'000'000);
  timer_microseconds();
  platform::clock_double_set(1'000'000);
  EXPECT_EQ(timer_microseconds(), 0u);
  platform::clock_double_set((1ull << 63) | 3'000'000);
  EXPECT_EQ(timer_microseconds(), 2000u);
}

TEST_F(timer_test, no_counter_clock_stands_still_and_delay_returns) {
  platform::clock_double_install(0, false, 0);
  timer_init();
  EXPECT_EQ(timer_microseconds(), 0u);
  EXPECT_FALSE(timer_has_counter());
  delay_in_microseconds_no_async(1'000'000);  // must not hang
  EXPECT_EQ(timer_microseconds(), 0u);
}

TEST_F(timer_test, delay_spins_strictly_past_n) {
  // Each counter read moves 1 us on; the delay must see more than n pass.
  use_counter(1'000'000, 0, 1);
  trace_capture cap;
  std::uint64_t before = timer_microseconds();
  delay_in_microseconds_no_async(50);
  EXPECT_GT(timer_microseconds() - before, 50u);
  EXPECT_TRUE(cap.contains("QDX:delay_in_microseconds_no_async(50)."));
}

TEST_F(timer_test, zero_delay_traces_nothing) {
  trace_capture cap;
  delay_in_microseconds_no_async(0);
  EXPECT_EQ(cap.taken().size(), 1u);  // only the attach line
}

TEST_F(timer_test, elapsed_texts) {
  EXPECT_EQ(elapsed_ms_text(1000, 13345), "12.345mS");
  EXPECT_EQ(elapsed_ms_text(0, 0), "0.000mS");
  EXPECT_DOUBLE_EQ(elapsed_ms(0xFFFFFC18u, 1000), 2.0) << "32-bit wrap";
  use_counter(1'000'000, 0);
  stopwatch_start();
  platform::clock_double_set(2500);
  EXPECT_EQ(stopwatch_elapsed_text(), "2.500mS");
}

TEST_F(timer_test, threads_meeting_at_the_first_reading_share_one_start) {
  for (int round = 0; round < 20; ++round) {
    timer_init();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> first(4);
    for (std::size_t i = 0; i < first.size(); ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        first[i] = timer_microseconds();
        // Later readings of every thread are on the one clock.
        EXPECT_GE(timer_microseconds(), first[i]);
      });
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(timer_has_counter());
  }
}

TEST(timer_real, readings_never_go_backwards) {
  std::uint64_t last = timer_microseconds();
  for (int i = 0; i < 10000; ++i) {
    std::uint64_t now = timer_microseconds();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace qdx
