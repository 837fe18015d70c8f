// The millisecond tick count of the platform (wraps after about 49.7 days), and a test double
// whose reading a test sets.
#pragma once

#include <cstdint>

namespace qdx::platform {

std::uint32_t tick_count_ms();

// While installed, tick_count_ms answers the reading last set instead of the monotonic clock.
void tick_double_install(std::uint32_t reading);
void tick_double_set(std::uint32_t reading);
void tick_double_remove();

}  // namespace qdx::platform
