// Two pieces of work at once: one on a second thread, one on the calling thread.
#pragma once

#include <functional>

namespace qdx {

// Runs beside on a second thread and here on the calling thread, and returns when both have
// ended. Without a second thread, beside runs first on the calling thread. Neither may throw; they
// must share nothing that either writes.
void run_side_by_side(const std::function<void()>& beside, const std::function<void()>& here) noexcept;

// The calling thread runs at the lowest priority from now on, so it takes only what the other
// threads leave of the cores. Where the system will not lower it, it runs as it was.
void lower_this_thread_priority() noexcept;

}  // namespace qdx
