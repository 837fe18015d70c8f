#include "commands/memory_cache.h"

namespace qdx {

namespace {

struct memory_cache_state {
  bool valid = false;
};

memory_cache_state state;

}  // namespace

bool cache_valid() {
  return state.valid;
}

void set_cache_valid(bool valid) {
  state.valid = valid;
}

void memory_cache_init() {
  state = memory_cache_state{};
}

void memory_cache_fini() {
  state = memory_cache_state{};
}

}  // namespace qdx
