// The system's random source and the facts that tell one process from another.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qdx::platform {

// Fills the buffer from the kernel's random source; false when it cannot be read.
bool random_bytes(std::span<std::uint8_t> buffer);
// The process id; unique among the processes running at one time.
std::uint32_t process_id();
// When the process started, in clock ticks after boot; with its id it names one process for
// good, since an id is given out again only after its process ended. Nothing when there is no
// such process or the system does not tell.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// Whether the process that had this id and start time still runs. A start time of 0 (not
// known) asks only for the id.
bool process_alive(std::uint32_t pid, std::uint64_t start_time);

}  // namespace qdx::platform
