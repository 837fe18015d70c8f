#include "core/timer.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/msgbox.h"
#include "core/trace.h"
#include "core/unit_state.h"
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

// The conversion, fixed when the clock starts.
struct clock_scale {
  std::uint64_t frequency = kLoadTimeFrequency;
  std::uint64_t mask = kSlowMask;
  std::uint64_t multiplier = 1'000'000;
  std::uint64_t divisor = kLoadTimeFrequency;
  bool has_timer = false;
};

// Threads may read the clock at once, the first reading included: the clock starts once, under
// the lock, and the scale is published before `started` says so.
struct timer_state {
  std::mutex start_lock;
  std::atomic<bool> started{false};
  clock_scale scale;
  std::atomic<std::uint64_t> base{0};
  std::atomic<std::uint32_t> stopwatch{0};
};

constinit unit_state<timer_state> state;

timer_state& st() {
  return *state;
}

bool start_clock() {
  timer_state& s = st();
  bool warn = false;
  {
    std::lock_guard<std::mutex> hold(s.start_lock);
    if (s.started.load(std::memory_order_acquire)) return s.scale.has_timer;
    clock_scale scale;
    std::uint64_t f = 0;
    if (platform::perf_counter_frequency(f) && f != 0) {
      scale.has_timer = true;
      scale.frequency = f;
      if (f < kFastCounterHz) {
        scale.divisor = f;
      } else {
        scale.mask = kFastMask;
        scale.multiplier = 1000;
        scale.divisor = f / 1000;
      }
      s.base.store(platform::perf_counter_read() & kTopBitClear);
    }
    s.scale = scale;
    s.started.store(true, std::memory_order_release);
    warn = !scale.has_timer;
  }
  // Outside the lock: the box goes to the host, which may read the clock itself.
  if (warn)
    TKMessageDlg(true, "Error: No Hi-Res Timer. Use FREQ command-line parameter.", mt_error, 0,
                 mb_ok);
  return !warn;
}

const clock_scale& scale() {
  timer_state& s = st();
  if (!s.started.load(std::memory_order_acquire)) start_clock();
  return s.scale;
}

}  // namespace

std::uint64_t timer_microseconds() {
  const clock_scale& c = scale();
  if (!c.has_timer) return 0;
  std::uint64_t reading = platform::perf_counter_read() & kTopBitClear;
  std::atomic<std::uint64_t>& base = st().base;
  std::uint64_t b = base.load();
  while (reading < b && !base.compare_exchange_weak(b, reading)) {
  }
  if (reading < b) b = reading;
  return ((reading - b) & c.mask) * c.multiplier / c.divisor;
}

std::uint32_t timer_microseconds32() {
  return static_cast<std::uint32_t>(timer_microseconds());
}

bool timer_has_counter() {
  return scale().has_timer;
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
  state.create();
}

void timer_fini() {
  state.release();
}

}  // namespace qdx
