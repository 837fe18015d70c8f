#include "commands/memory_cache.h"

#include "core/status.h"
#include "core/vlm_decl.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"

namespace qdx {

namespace {

struct memory_cache_state {
  bool valid = false;
  bool enabled = true;
};

memory_cache_state state;

constexpr std::uint32_t kWholeAddressSpace = 0xFFFFFFFF;

bool data_space() {
  return default_data_space() != 0;
}

std::uint32_t wrapped(std::uint32_t address) {
  std::uint32_t top = max_address();
  return top == kWholeAddressSpace ? address : address % (top + 1);
}

}  // namespace

bool cache_valid() {
  return state.valid;
}

void set_cache_valid(bool valid) {
  state.valid = valid;
}

bool cache_enabled() {
  return state.enabled;
}

void set_cache_enabled(bool enabled) {
  state.enabled = enabled;
  state.valid = false;
}

std::uint16_t read_target_word_cached(std::uint32_t address) {
  if (target_running_flag()) return 0;
  std::uint32_t a = wrapped(address);
  std::uint16_t w = data_space() ? core_read_data_word(a) : core_read_prog_word(a);
  return memory_error() != 0 ? std::uint16_t{0} : w;
}

std::uint32_t read_target_long_cached(std::uint32_t address) {
  if (target_running_flag()) return 0;
  std::uint32_t a = wrapped(address);
  std::uint32_t v = data_space() ? core_read_data_long(a) : core_read_prog_long(a);
  return memory_error() != 0 ? 0u : v;
}

void write_target_word(std::uint32_t address, std::uint16_t value) {
  if (data_space())
    core_write_data_word(address, value);
  else
    core_write_prog_word(address, value);
  state.valid = false;
}

void write_target_long(std::uint32_t address, std::uint32_t value) {
  if (data_space())
    core_write_data_long(address, value);
  else
    core_write_prog_long(address, value);
  state.valid = false;
}

void write_target_byte(std::uint32_t byte_address, std::uint8_t value) {
  if (target_running_flag()) return;
  core_write_data_byte(byte_address, value);
  state.valid = false;
}

std::uint16_t read_target_byte(std::uint32_t byte_address) {
  std::uint8_t b = 0;
  clear_memory_error();
  if (data_space()) {
    b = core_read_data_byte(byte_address);
  } else {
    std::uint16_t w = read_target_word_cached(byte_address / 2);
    b = static_cast<std::uint8_t>((byte_address & 1) ? w >> 8 : w);
    set_core_result_value(b);
  }
  if (memory_error() == 0) return b;
  return failed_read_value();
}

std::uint16_t failed_read_value() {
  return link_failed_now() ? kNoAnswerByte : kUnreadableByte;
}

void memory_cache_init() {
  state = memory_cache_state{};
}

void memory_cache_fini() {
  state = memory_cache_state{};
}

}  // namespace qdx
