#include "fwupdate/firmware_update.h"

#include <string>

#include "core/trace.h"

namespace qdx {

namespace {

struct firmware_update_state {
  std::uint8_t running = 0;
  std::uint8_t search_done = 0;
  short_string pattern_1;
  short_string pattern_2;
  short_string pattern_3;
  short_string kernel_pattern;
  std::uint16_t version_number = 0;
  std::uint8_t force_pending = 0;
  std::uint8_t command_base = 0;
};

firmware_update_state& st() {
  static firmware_update_state s;
  return s;
}

// Clears the running flag however the check ends, an exception included.
class running_scope {
 public:
  running_scope() { st().running = 1; }
  ~running_scope() { st().running = 0; }
  running_scope(const running_scope&) = delete;
  running_scope& operator=(const running_scope&) = delete;
};

// No update flow is built yet, so no image is ever newer than the interface's firmware: the
// interface is left as it is and not counted as dealt with.
void run_update_check(std::string_view version_text) {
  if (trace_enabled()) trace_line("ask_firmware_update(" + std::string(version_text) + ")");
}

}  // namespace

void ask_firmware_update(std::string_view version_text) {
  firmware_update_state& s = st();
  if (s.running) return;
  running_scope running;
  s.search_done = 0;
  run_update_check(version_text);
}

std::uint8_t firmware_update_running() {
  return st().running;
}

std::uint8_t update_search_done() {
  return st().search_done;
}

short_string update_pattern_1() {
  return st().pattern_1;
}

short_string update_pattern_2() {
  return st().pattern_2;
}

short_string update_pattern_3() {
  return st().pattern_3;
}

short_string update_kernel_pattern() {
  return st().kernel_pattern;
}

void set_update_pattern_1(std::string_view pattern) {
  st().pattern_1 = pattern;
}

void set_update_pattern_2(std::string_view pattern) {
  st().pattern_2 = pattern;
}

void set_update_pattern_3(std::string_view pattern) {
  st().pattern_3 = pattern;
}

void set_update_kernel_pattern(std::string_view pattern) {
  st().kernel_pattern = pattern;
}

std::uint16_t firmware_version_number() {
  return st().version_number;
}

void set_firmware_version_number(std::uint16_t number) {
  st().version_number = number;
}

std::uint8_t force_update_pending() {
  return st().force_pending;
}

void set_force_update_pending(std::uint8_t pending) {
  st().force_pending = pending;
}

std::uint8_t bootloader_command_base() {
  return st().command_base;
}

void set_bootloader_command_base(std::uint8_t base) {
  st().command_base = base;
}

void firmware_update_init() {
  st() = firmware_update_state{};
}

void firmware_update_fini() {
  st() = firmware_update_state{};
}

}  // namespace qdx
