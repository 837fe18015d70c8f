#include "commands/memory_cache.h"

#include "target/flash_page_write.h"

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
  set_page_write_cache_reset([] { set_cache_valid(false); });
}

void memory_cache_fini() {
  set_page_write_cache_reset(nullptr);
  state = memory_cache_state{};
}

}  // namespace qdx
