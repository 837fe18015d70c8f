// Numbered re-entrant critical sections with hold counts, so that contention shows in the trace.
#pragma once

#include <cstdint>

namespace qdx {

// -1 while the registry is disabled (or full); no section is created then.
std::int32_t create_thread_object();
// Both do nothing while disabled, for a number outside the registry or for a freed slot.
void acquire_thread_object(std::int32_t number);
// Does nothing, too, when the calling thread does not hold the section.
void release_thread_object(std::int32_t number);
// Disables the registry and frees every section nobody holds; held ones are abandoned.
void free_thread_objects();

// The hold count of one section (holder and waiters), -1 for a number outside the registry.
std::int32_t thread_object_holds(std::int32_t number);

void thread_objects_init();
void thread_objects_fini();

}  // namespace qdx
