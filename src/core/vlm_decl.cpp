#include "core/vlm_decl.h"

#include <array>
#include <string>

#include "core/thread_objects.h"

namespace qdx {

namespace {

constexpr std::size_t kQueueSlots = 26;

constexpr std::array<std::string_view, 32> kTargetStateTexts = {
    "Target is Running.",
    "Target is Halted.",
    "Target has Stepped",
    "Target Breakpoint Encountered.",
    "Target Data Breakpoint Encountered.",
    "tgt_NewConfiguration",
    "tgt_Reset",
    "tgt_Message",
    "tgt_Error",
    "tgt_Nochange",
    "Target is not connected.",
    "tgt_reserved2",
    "tgt_reserved3",
    "tgt_reserved4",
    "tgt_reserved5",
    "tgt_reserved6",
    "tgt_reserved7",
    "tgt_reserved8",
    "tgt_reserved9",
    "tgt_redo_screen",
    "tgt_update_mem_and_var",
    "tgt_LowPower1",
    "tgt_LowPower2",
    "tgt_LowPower3",
    "tgt_LowPower4",
    "tgt_LowPower5",
    "tgt_reserved_LowPower6",
    "tgt_reserved_LowPower7",
    "tgt_reserved_LowPower8",
    "tgt_reserved_LowPower9",
    "tgt_reserved_LowPower10",
    "tgt_last_item",
};

struct target_state_queue_record {
  std::array<std::int32_t, kQueueSlots> codes{};
  std::array<short_string, kQueueSlots> texts{};
  std::uint8_t read_index = 0;
  std::uint8_t write_index = 0;
  short_string current_text;
  std::int32_t last_run_state = tgt_NotConnected;
};

struct vlm_state {
  std::int32_t api_lock_number = -1;
  bool target_running_flag = false;
  target_state_queue_record queue;
};

vlm_state& st() {
  static vlm_state s;
  return s;
}

std::uint8_t next_slot(std::uint8_t i) {
  return static_cast<std::uint8_t>((i + 1) % kQueueSlots);
}

bool queue_empty() {
  return st().queue.read_index == st().queue.write_index;
}

std::uint8_t newest_slot() {
  std::uint8_t w = st().queue.write_index;
  return static_cast<std::uint8_t>(w == 0 ? kQueueSlots - 1 : w - 1);
}

// Codes that say where the target is, as opposed to events.
bool is_run_state(std::int32_t code) {
  return code == tgt_Running || code == tgt_Halted || code == tgt_NotConnected ||
         code == tgt_reserved2 || (code >= tgt_LowPower1 && code <= tgt_reserved_LowPower10);
}

}  // namespace

std::string_view target_state_text(std::int32_t code) {
  if (code < 0 || code >= static_cast<std::int32_t>(kTargetStateTexts.size())) return {};
  return kTargetStateTexts[static_cast<std::size_t>(code)];
}

void api_lock_enter() {
  acquire_thread_object(st().api_lock_number);
}
void api_lock_leave() {
  release_thread_object(st().api_lock_number);
}
std::int32_t api_lock_number() {
  return st().api_lock_number;
}

bool target_running_flag() {
  return st().target_running_flag;
}
void set_target_running_flag(bool running) {
  st().target_running_flag = running;
}

void state_queue_push(std::int32_t code, std::string_view text) {
  target_state_queue_record& q = st().queue;
  short_string t(text);
  if (code == state_queue_last_code() && t == state_queue_last_text()) return;
  q.codes[q.write_index] = code;
  q.texts[q.write_index] = t;
  q.write_index = next_slot(q.write_index);
  // A full ring drops only its oldest entry, so the newest 25 survive.
  if (q.write_index == q.read_index) q.read_index = next_slot(q.read_index);
  if (is_run_state(code)) q.last_run_state = code;
}

std::int32_t state_queue_pop() {
  target_state_queue_record& q = st().queue;
  if (queue_empty()) return tgt_Nochange;
  std::int32_t code = q.codes[q.read_index];
  q.current_text = q.texts[q.read_index];
  q.read_index = next_slot(q.read_index);
  return code;
}

void state_queue_clear() {
  st().queue.read_index = 0;
  st().queue.write_index = 0;
}

std::int32_t state_queue_last_code() {
  return queue_empty() ? tgt_Nochange : st().queue.codes[newest_slot()];
}

short_string state_queue_last_text() {
  return queue_empty() ? short_string() : st().queue.texts[newest_slot()];
}

void state_queue_replace_text(std::int32_t code, std::string_view text) {
  if (!queue_empty() && st().queue.codes[newest_slot()] == code)
    st().queue.texts[newest_slot()] = short_string(text);
}

short_string state_queue_current_text() {
  return st().queue.current_text;
}
void state_queue_set_current_text(std::string_view text) {
  st().queue.current_text = short_string(text);
}
std::int32_t state_queue_last_run_state() {
  return st().queue.last_run_state;
}
void state_queue_set_last_run_state(std::int32_t code) {
  st().queue.last_run_state = code;
}

void vlm_decl_init() {
  st().queue = target_state_queue_record{};
  st().target_running_flag = false;
  st().api_lock_number = create_thread_object();
}

void vlm_decl_fini() {
  st().api_lock_number = -1;
}

}  // namespace qdx
