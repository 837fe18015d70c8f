#include "core/side_by_side.h"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace qdx {

void run_side_by_side(const std::function<void()>& beside, const std::function<void()>& here) noexcept {
  std::thread second;
  try {
    second = std::thread(beside);
  } catch (const std::exception&) {
    // No thread, or no room to hand it the work.
    beside();
  }
  here();
  if (second.joinable()) second.join();
}

void lower_this_thread_priority() noexcept {
  // On Linux a thread's own id names that thread alone.
  constexpr int kLowestPriority = 19;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestPriority);
}

}  // namespace qdx
