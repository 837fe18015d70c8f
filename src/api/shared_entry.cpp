// Load and unload of the shared library: the start-up runs from the object's constructor, so the
// host finds every unit ready before its first call.
#include "api/startup.h"

namespace {

__attribute__((constructor)) void on_library_load() {
  try {
    qdx::library_startup();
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
