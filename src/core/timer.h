// Microsecond clock on the high-resolution counter, busy-waits and a stopwatch.
#pragma once

#include <cstdint>
#include <string>

namespace qdx {

std::uint64_t timer_microseconds();
std::uint32_t timer_microseconds32();
// Spins until more than n microseconds have passed; never sleeps or pumps messages. Without a
// high-resolution counter the clock stands still, so it returns at once.
void delay_in_microseconds_no_async(std::int32_t n);
double elapsed_ms(std::uint32_t start, std::uint32_t end);
std::string elapsed_ms_text(std::uint32_t start, std::uint32_t end);
void stopwatch_start();
std::string stopwatch_elapsed_text();

// Whether the clock found a counter; starts the clock.
bool timer_has_counter();

void timer_init();
void timer_fini();

}  // namespace qdx
