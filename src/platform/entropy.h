// The system's random source and the facts that tell one process from another.
#pragma once

#include <cstdint>
#include <span>

namespace qdx::platform {

// Fills the buffer from the kernel's random source; false when it cannot be read.
bool random_bytes(std::span<std::uint8_t> buffer);
// The process id; unique among the processes running at one time.
std::uint32_t process_id();

}  // namespace qdx::platform
