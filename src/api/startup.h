// The one library start-up: every unit's init in dependency order, and the finis in reverse.
#pragma once

namespace qdx {

// Both are idempotent; tests call them again for a clean state.
void library_startup();
void library_shutdown();
bool library_started();

}  // namespace qdx
