// The high-resolution counter the timer unit reads, in place of the performance counter, and a
// test double whose frequency and readings a test sets.
#pragma once

#include <cstdint>

namespace qdx::platform {

// False when the platform offers no counter.
bool perf_counter_frequency(std::uint64_t& counts_per_second);
std::uint64_t perf_counter_read();

// While installed, the counter answers from the double instead of the monotonic clock. Each read
// returns the current reading and then advances it by `step_per_read` counts, so busy-waits end
// without real time passing.
void clock_double_install(std::uint64_t frequency, bool has_counter, std::uint64_t step_per_read);
void clock_double_set(std::uint64_t reading);
void clock_double_remove();

}  // namespace qdx::platform
