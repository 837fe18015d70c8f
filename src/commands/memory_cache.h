// The target memory read cache. So far its valid flag, its enabled flag and the reads and writes
// of the memory commands by their names; the reads go straight through the access layer until
// the cache's lines exist.
#pragma once

#include <cstdint>

namespace qdx {

bool cache_valid();
void set_cache_valid(bool valid);
bool cache_enabled();
void set_cache_enabled(bool enabled);

// Word addresses in the space of default_data_space; 0 (memory_error 1) when the read failed or
// while the target runs.
std::uint16_t read_target_word_cached(std::uint32_t address);
// The word at address + 1 is the high half.
std::uint32_t read_target_long_cached(std::uint32_t address);
// Writes stay queued until the next flush; each one invalidates the cache.
void write_target_word(std::uint32_t address, std::uint16_t value);
void write_target_long(std::uint32_t address, std::uint32_t value);
// Always data memory (byte address); nothing while the target runs.
void write_target_byte(std::uint32_t byte_address, std::uint8_t value);

// A byte read that fails answers one of these instead of a byte: no answer from the interface
// (shown as "--"), or any other failed access (shown as "uu").
inline constexpr std::uint16_t kUnreadableByte = 256;
inline constexpr std::uint16_t kNoAnswerByte = 257;
// The byte at a byte address in the space of default_data_space (program memory: the word at
// half the address, an odd address its high byte), or one of the two values above.
std::uint16_t read_target_byte(std::uint32_t byte_address);
// Which of the two a read that failed just now stands for.
std::uint16_t failed_read_value();

void memory_cache_init();
void memory_cache_fini();

}  // namespace qdx
