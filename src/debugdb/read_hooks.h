// How the debug database reads the target: five fixed hooks (register, byte, word, long, program
// counter) for symbol evaluation and the DWARF evaluators, and the start-up check for the
// register-name file. Register reads answer 0 for every register. The memory and program-counter
// defaults reach the target through services a higher layer installs; until then they answer 0.
#pragma once

#include <cstdint>

namespace qdx {

struct read_hooks {
  std::uint32_t (*read_register_hook)(std::uint32_t register_number);
  // One byte (0..255) in the low half.
  std::uint16_t (*read_byte_hook)(std::uint32_t address);
  std::uint16_t (*read_word_hook)(std::uint32_t address);
  std::uint32_t (*read_long_hook)(std::uint32_t address);
  std::uint32_t (*read_pc_hook)();
};

// The hooks; they hold their defaults for the life of the library.
const read_hooks& target_read_hooks();

std::uint32_t default_read_register(std::uint32_t register_number);
std::uint16_t default_read_byte(std::uint32_t address);
// Both 0 while the target runs.
std::uint16_t default_read_word(std::uint32_t address);
std::uint32_t default_read_long(std::uint32_t address);
std::uint32_t default_read_pc();

// The memory services behind the defaults: the byte read of the primitive memory export, the
// cached word and long reads and the access layer's program-counter mirror.
struct target_memory_services {
  std::uint16_t (*read_byte)(std::uint32_t address);
  std::uint16_t (*read_word_cached)(std::uint32_t address);
  std::uint32_t (*read_long_cached)(std::uint32_t address);
  std::uint32_t (*pc_mirror)();
};
// Null takes them away again (every read answers 0).
void install_target_memory_services(const target_memory_services* services);

// Whether "IEEE695.INI" lies in the library's own directory (it is never read).
bool check_ieee695_ini();

void read_hooks_init();
void read_hooks_fini();

}  // namespace qdx
