// The library started once for a fuzz target, apart from the machine's real cross-process
// objects and the user's own store, and shut down again at exit.
#pragma once

#include <cstdlib>

#include "api/startup.h"
#include "platform/named_shm.h"
#include "platform/user_store.h"

namespace qdx::fuzzing {

inline void start_library_once() {
  static bool started = [] {
    platform::set_shared_name_prefix("qdxfuzz.");
    platform::set_user_store_path("/nonexistent/qdxdsc-fuzz-store");
    ::setenv("QDX_UDP_LOOPBACK_ONLY", "1", 1);
    library_startup();
    std::atexit([] {
      library_shutdown();
      platform::shared_objects_unlink_prefixed();
    });
    return true;
  }();
  (void)started;
}

}  // namespace qdx::fuzzing
