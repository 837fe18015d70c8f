#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace qdx::platform {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

struct clock_double {
  std::atomic<bool> installed{false};
  std::atomic<bool> has_counter{true};
  std::atomic<std::uint64_t> frequency{0};
  std::atomic<std::uint64_t> reading{0};
  std::atomic<std::uint64_t> step{0};
};

clock_double& fake() {
  static clock_double d;
  return d;
}

}  // namespace

bool perf_counter_frequency(std::uint64_t& counts_per_second) {
  clock_double& d = fake();
  if (d.installed) {
    counts_per_second = d.has_counter ? d.frequency.load() : 0;
    return d.has_counter;
  }
  counts_per_second = kNanosecondsPerSecond;
  return true;
}

std::uint64_t perf_counter_read() {
  clock_double& d = fake();
  if (d.installed) return d.reading.fetch_add(d.step);
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void clock_double_install(std::uint64_t frequency, bool has_counter, std::uint64_t step_per_read) {
  clock_double& d = fake();
  d.frequency = frequency;
  d.has_counter = has_counter;
  d.step = step_per_read;
  d.installed = true;
}

void clock_double_set(std::uint64_t reading) {
  fake().reading = reading;
}

void clock_double_remove() {
  fake().installed = false;
}

}  // namespace qdx::platform
