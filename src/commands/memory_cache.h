// The target memory read cache: the last 16 blocks of target memory read, each filled by one
// block read, with a bitmap of the bytes that failed to read. It serves 16- and 32-bit reads at
// word addresses in the current default space. Every write through this unit, a halt, every
// command line and the host's requests invalidate it; while the target runs nothing is read.
#pragma once

#include <cstdint>

#include "qdxdsc/qdxdsc.h"

namespace qdx {

inline constexpr std::int32_t kCacheLines = 16;
inline constexpr std::int32_t kCacheMaxLineBytes = 1024;
inline constexpr std::int32_t kCacheDefaultLineBytes = 64;

bool cache_valid();
void set_cache_valid(bool valid);
bool cache_enabled();
// Also invalidates, so a cache switched back on never serves what it held before.
void set_cache_enabled(bool enabled);
// Only the read_data exports use this: they put the switch back without invalidating.
void restore_cache_enabled(bool enabled);

// The smallest power of two, at least 2, not below min(n, 1024); invalidates.
void set_cache_line_size(std::int32_t bytes);
std::int32_t cache_line_size();
// How many lines were filled since load (each one block read).
std::uint32_t cache_line_fills();

// memory_error is set when the word (its high byte) failed to read; the result is then 0.
std::uint16_t read_target_word_cached(std::uint32_t word_address);
// The word at address + 1 is the high half.
std::uint32_t read_target_long_cached(std::uint32_t word_address);
void write_target_word(std::uint32_t word_address, std::uint16_t value);
void write_target_long(std::uint32_t word_address, std::uint32_t value);
// Always data memory; nothing while the target runs.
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

// The host's four functions, placed in the shared record by init_interface.
extern "C" std::uint8_t QDX_CDECL get_cache_valid() noexcept;
extern "C" void QDX_STDCALL set_cache_valid_flag(std::uint8_t value) noexcept;
extern "C" std::uint8_t QDX_CDECL get_cache_enabled() noexcept;
extern "C" void QDX_STDCALL set_cache_enabled_flag(std::uint8_t value) noexcept;

void memory_cache_init();
void memory_cache_fini();

}  // namespace qdx
