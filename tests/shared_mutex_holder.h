// A forked process that holds a named shared memory's mutex until it is told to let go (or is
// killed), for tests of what a live or a dead holder does to the other processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "child_process.h"
#include "core/shared_memory.h"

// Says kReady once it holds the mutex (0 when it could not take it); on the next word it
// unlocks and says kReady again, then waits to be ended.
inline std::unique_ptr<child_process> shared_mutex_holder(std::string_view map, std::uint32_t size,
                                                          std::string_view mutex) {
  return std::make_unique<child_process>([=](const child_channel& parent) {
    qdx::TSharedMemoryClass memory(map, size, mutex);
    parent.say(memory.Lock(1000) ? child_process::kReady : 0);
    parent.hear();
    memory.Unlock();
    parent.say(child_process::kReady);
    parent.hear();
  });
}
