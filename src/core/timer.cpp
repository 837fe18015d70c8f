#include "core/timer.h"

#include <cstdio>

#include "core/msgbox.h"
#include "core/trace.h"
#include "platform/clock.h"

namespace qdx {

namespace {

// The PC timer chip's rate, kept when no counter is found.
constexpr std::uint64_t kLoadTimeFrequency = 1193182;
constexpr std::uint64_t kFastCounterHz = 100'000'000;
constexpr std::uint64_t kTopBitClear = 0x7FFF'FFFF'FFFF'FFFFull;
// The high half of a counter difference is cut so that the product with the multiplier stays
// within 64 bits: 11 bits with a multiplier of 10^6, 20 bits with 10^3.
constexpr std::uint64_t kLow32 = 0xFFFF'FFFFull;
constexpr std::uint64_t kSlowMask = (0x7FFull << 32) | kLow32;
constexpr std::uint64_t kFastMask = (0xFFFFFull << 32) | kLow32;

struct timer_state {
  std::uint64_t frequency = kLoadTimeFrequency;
  std::uint64_t base = 0;
  std::uint64_t mask = kSlowMask;
  std::uint64_t multiplier = 1'000'000;
  std::uint64_t divisor = kLoadTimeFrequency;
  bool started = false;
  bool has_timer = false;
  std::uint32_t stopwatch = 0;
};

timer_state& st() {
  static timer_state s;
  return s;
}

void start_clock() {
  timer_state& s = st();
  s.started = true;
  std::uint64_t f = 0;
  if (!platform::perf_counter_frequency(f) || f == 0) {
    s.has_timer = false;
    TKMessageDlg(true, "Error: No Hi-Res Timer. Use FREQ command-line parameter.", mt_error, 0,
                 mb_ok);
    return;
  }
  s.has_timer = true;
  s.frequency = f;
  s.base = platform::perf_counter_read() & kTopBitClear;
  if (f < kFastCounterHz) {
    s.mask = kSlowMask;
    s.multiplier = 1'000'000;
    s.divisor = f;
  } else {
    s.mask = kFastMask;
    s.multiplier = 1000;
    s.divisor = f / 1000;
  }
}

}  // namespace

std::uint64_t timer_microseconds() {
  timer_state& s = st();
  if (!s.started) start_clock();
  if (!s.has_timer) return 0;
  std::uint64_t reading = platform::perf_counter_read() & kTopBitClear;
  if (reading < s.base) s.base = reading;
  return ((reading - s.base) & s.mask) * s.multiplier / s.divisor;
}

std::uint32_t timer_microseconds32() {
  return static_cast<std::uint32_t>(timer_microseconds());
}

bool timer_has_counter() {
  if (!st().started) start_clock();
  return st().has_timer;
}

void delay_in_microseconds_no_async(std::int32_t n) {
  if (n == 0) return;
  std::uint64_t start = timer_microseconds();
  if (n > 0 && timer_has_counter()) {
    while (timer_microseconds() - start <= static_cast<std::uint64_t>(n)) {
    }
  }
  if (trace_enabled()) trace_line("delay_in_microseconds_no_async(" + std::to_string(n) + ").");
}

double elapsed_ms(std::uint32_t start, std::uint32_t end) {
  // Unsigned difference, so a wrap of the 32-bit clock still gives the time between.
  return static_cast<double>(static_cast<std::uint32_t>(end - start)) / 1000.0;
}

std::string elapsed_ms_text(std::uint32_t start, std::uint32_t end) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3fmS", elapsed_ms(start, end));
  return buf;
}

void stopwatch_start() {
  st().stopwatch = timer_microseconds32();
}

std::string stopwatch_elapsed_text() {
  return elapsed_ms_text(st().stopwatch, timer_microseconds32());
}

void timer_init() {
  st() = timer_state{};
}

void timer_fini() {}

}  // namespace qdx
