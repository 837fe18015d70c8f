/*
 * Answers the debug database's target reads through a fixed table of five functions. The memory
 * and program-counter reads look up the installed services at call time, so services can come and
 * go while the table stays the same. The services pointer lives in the unit state, which
 * read_hooks_init has to create before anything is read or installed.
 */
#include "debugdb/read_hooks.h"

#include <array>
#include <string>

#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "core/vlm_decl.h"

namespace qdx {

namespace {

constexpr std::string_view kRegisterFileName = "IEEE695.INI";
constexpr std::size_t kRegisterEnumerationSize = 256;

struct read_hooks_state {
  const target_memory_services* services = nullptr;
  // Cleared at start-up and by every check; nothing fills it.
  std::array<std::uint8_t, kRegisterEnumerationSize> register_enumeration_table{};
};

constinit unit_state<read_hooks_state> state;

constexpr read_hooks kDefaultHooks = {default_read_register, default_read_byte,
                                      default_read_word, default_read_long, default_read_pc};

const target_memory_services* services() {
  return state->services;
}

}  // namespace

const read_hooks& target_read_hooks() {
  return kDefaultHooks;
}

std::uint32_t default_read_register(std::uint32_t) {
  return 0;
}

// Unlike the word and long reads, this one goes ahead while the target runs.
std::uint16_t default_read_byte(std::uint32_t address) {
  const target_memory_services* s = services();
  return s != nullptr && s->read_byte != nullptr ? s->read_byte(address) : 0;
}

std::uint16_t default_read_word(std::uint32_t address) {
  const target_memory_services* s = services();
  // The caller cannot tell this 0 from a zero that was really read from the target.
  if (target_running_flag() || s == nullptr || s->read_word_cached == nullptr) return 0;
  return s->read_word_cached(address);
}

std::uint32_t default_read_long(std::uint32_t address) {
  const target_memory_services* s = services();
  if (target_running_flag() || s == nullptr || s->read_long_cached == nullptr) return 0;
  return s->read_long_cached(address);
}

std::uint32_t default_read_pc() {
  const target_memory_services* s = services();
  return s != nullptr && s->pc_mirror != nullptr ? s->pc_mirror() : 0;
}

// Only the pointer is kept, so the caller's table has to stay alive until it is replaced or taken
// away.
void install_target_memory_services(const target_memory_services* services) {
  state->services = services;
}

bool check_ieee695_ini() {
  state->register_enumeration_table.fill(0);
  std::string path(add_backslash(just_pathname(module_file_path().view()).view()).view());
  path += kRegisterFileName;
  return file_exists_no_wildcards(path);
}

void read_hooks_init() {
  state.create();
}

void read_hooks_fini() {
  state.release();
}

}  // namespace qdx
