// Load and unload of the shared library: the start-up runs from the object's constructor, so the
// host finds every unit ready before its first call.
//
// Most hosts never unload the library; they return from main. The shut-down then runs from an
// exit handler registered at the end of the start-up: handlers run in reverse order, so it comes
// before the destructors of the host's statics made before the library was loaded, and long
// before the loader's destructor call. A host that unloads the library (dlclose) gets the whole
// shut-down from the destructor function while it is still whole; the exit handler, which the C
// library runs at the unload too, then finds nothing to do.
#include <cstdlib>

#include "api/startup.h"

namespace {

void on_process_exit() {
  try {
    qdx::library_shutdown_at_exit();
  } catch (...) {
  }
}

__attribute__((constructor)) void on_library_load() {
  try {
    qdx::library_startup();
    std::atexit(on_process_exit);
  } catch (...) {
    // Nothing may escape into the loader.
  }
}

__attribute__((destructor)) void on_library_unload() {
  try {
    qdx::library_shutdown();
  } catch (...) {
  }
}

}  // namespace
