// The one library start-up: every unit's init in dependency order, and the finis in reverse.
#pragma once

namespace qdx {

// Both are idempotent; tests call them again for a clean state.
void library_startup();
void library_shutdown();
// The shut-down at process exit: the host is cut off first, so no fini calls into it.
void library_shutdown_at_exit();
bool library_started();

}  // namespace qdx
