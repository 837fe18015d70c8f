// The target memory read cache. So far only its valid flag: every command line clears it, so
// that no command works on memory read before the line.
#pragma once

namespace qdx {

bool cache_valid();
void set_cache_valid(bool valid);

void memory_cache_init();
void memory_cache_fini();

}  // namespace qdx
