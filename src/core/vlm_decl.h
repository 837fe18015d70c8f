// The library-wide lock and the target-state queue that carries state changes to the host.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

enum target_state_code : std::int32_t {
  tgt_Running = 0,
  tgt_Halted = 1,
  tgt_Stepped = 2,
  tgt_Breakpoint = 3,
  tgt_DataBreakpoint = 4,
  tgt_NewConfiguration = 5,
  tgt_Reset = 6,
  tgt_Message = 7,
  tgt_Error = 8,
  tgt_Nochange = 9,
  tgt_NotConnected = 10,
  tgt_reserved2 = 11,
  tgt_reserved9 = 18,
  tgt_redo_screen = 19,
  tgt_update_mem_and_var = 20,
  tgt_LowPower1 = 21,
  tgt_LowPower5 = 25,
  tgt_reserved_LowPower6 = 26,
  tgt_reserved_LowPower10 = 30,
  tgt_last_item = 31,
};

// The fixed text of a state code 0-31; empty outside.
std::string_view target_state_text(std::int32_t code);

void api_lock_enter();
void api_lock_leave();
std::int32_t api_lock_number();

class api_lock_guard {
 public:
  api_lock_guard() { api_lock_enter(); }
  ~api_lock_guard() { api_lock_leave(); }
  api_lock_guard(const api_lock_guard&) = delete;
  api_lock_guard& operator=(const api_lock_guard&) = delete;
};

// Set while the target runs (a resume or a run command); the exports refuse target access then.
// Cleared at load.
bool target_running_flag();
void set_target_running_flag(bool running);

// The queue has no lock of its own; it is touched only under the library-wide lock.
void state_queue_push(std::int32_t code, std::string_view text);
std::int32_t state_queue_pop();
void state_queue_clear();
std::int32_t state_queue_last_code();
short_string state_queue_last_text();
void state_queue_replace_text(std::int32_t code, std::string_view text);
short_string state_queue_current_text();
// A state answered without the queue: get_state_string gives its text.
void state_queue_set_current_text(std::string_view text);
std::int32_t state_queue_last_run_state();
void state_queue_set_last_run_state(std::int32_t code);

void vlm_decl_init();
void vlm_decl_fini();

}  // namespace qdx
