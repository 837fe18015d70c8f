#include "platform/tick.h"

#include <atomic>
#include <chrono>

namespace qdx::platform {

namespace {

struct tick_double {
  std::atomic<bool> installed{false};
  std::atomic<std::uint32_t> reading{0};
};

tick_double& fake() {
  static tick_double d;
  return d;
}

}  // namespace

std::uint32_t tick_count_ms() {
  tick_double& d = fake();
  if (d.installed) return d.reading;
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void tick_double_install(std::uint32_t reading) {
  fake().reading = reading;
  fake().installed = true;
}

void tick_double_set(std::uint32_t reading) {
  fake().reading = reading;
}

void tick_double_remove() {
  fake().installed = false;
}

}  // namespace qdx::platform
