// The 56800E core's registers 0-70 and the target's program and data memory, while the core is
// in debug mode. Every access is a short program of injected instructions and OnCE transfers on
// the shift queue: reads flush, most writes stay queued and travel with the next flush.
#pragma once

#include <cstdint>

namespace qdx {

// Register numbers: 0-34 the core registers in the order of the register commands, 35-69 OnCE and
// EOnCE registers by their select, 70 the pair A1:A0.
inline constexpr std::int32_t kRegA2 = 0;
inline constexpr std::int32_t kRegB2 = 1;
inline constexpr std::int32_t kRegC2 = 2;
inline constexpr std::int32_t kRegD2 = 3;
inline constexpr std::int32_t kRegA0 = 4;
inline constexpr std::int32_t kRegA1 = 5;
inline constexpr std::int32_t kRegY0 = 12;
inline constexpr std::int32_t kRegX0 = 14;
inline constexpr std::int32_t kRegM01 = 16;
inline constexpr std::int32_t kRegSR = 18;
inline constexpr std::int32_t kRegPC = 21;
inline constexpr std::int32_t kRegR0 = 23;
inline constexpr std::int32_t kRegR1 = 24;
inline constexpr std::int32_t kRegR2 = 25;
inline constexpr std::int32_t kRegR3 = 26;
inline constexpr std::int32_t kRegR4 = 27;
inline constexpr std::int32_t kRegR5 = 28;
inline constexpr std::int32_t kRegSP = 30;
inline constexpr std::int32_t kRegOtx1 = 35;  // OnCE select 9, 16 bits, core to host
inline constexpr std::int32_t kRegOtx = 36;   // select 7, 32 bits
inline constexpr std::int32_t kRegOrx1 = 37;  // select 13, 16 bits, host to core
inline constexpr std::int32_t kRegOrx = 38;   // select 11, 32 bits
inline constexpr std::int32_t kRegOtxrxsr = 39;
inline constexpr std::int32_t kRegStepControl = 41;
inline constexpr std::int32_t kRegStepCounter = 42;
inline constexpr std::int32_t kRegBreakControl = 48;
inline constexpr std::int32_t kRegBreakAddress1 = 49;
inline constexpr std::int32_t kRegBreakAddress2 = 50;
inline constexpr std::int32_t kRegBreakMask2 = 51;
inline constexpr std::int32_t kRegBreakCounter = 52;
inline constexpr std::int32_t kRegA10 = 70;
inline constexpr std::int32_t kLastRegister = 70;

inline constexpr std::uint32_t REG_UNREADABLE = 0xBADBAD;

// Memory spaces of the block operations.
inline constexpr std::int32_t kSpaceProgram = 0;
inline constexpr std::int32_t kSpaceData = 1;

// ---- Registers ----------------------------------------------------------------------------------

std::uint32_t core_reg_read(std::int32_t number);
// The bits of the register a read gives back: what the core keeps of a value written to it
// (0 for a register without a read path).
std::uint32_t register_read_mask(std::int32_t number);
bool core_reg_write(std::int32_t number, std::uint32_t value);
// Through the saved copies while the context is saved (the host's view of the registers): a
// saved copy keeps what the register will hold, cut to its width.
bool core_reg_get_cached(std::int32_t number, std::uint32_t& value);
bool core_reg_set_cached(std::int32_t number, std::uint32_t value);
// Whether the host has a transfer into the core for the register.
bool register_writable(std::int32_t number);
std::int32_t core_read_pc();
void core_write_pc();
std::int32_t pc_mirror();
void set_pc_mirror(std::int32_t pc);

// ---- Results --------------------------------------------------------------------------------------

// 1 after a failed or refused access, or when the link failed during the access.
std::uint8_t memory_error();
void clear_memory_error();
void set_memory_error();
// No interface is open, or the link to a USB pod or programmer failed (HS_ERROR 0).
bool link_failed_now();
// The link answers and the core is halted in debug mode with the access layer's working values
// in place, the only state in which an access reaches it: a core that left debug mode and has
// not come back, one whose last status scan gave no answer, or no link, would give back what no
// memory holds and lose what is written. Such a core is asked its status once more, so that one
// that halted on its own is found. Every access below refuses (memory_error 1, nothing sent)
// while it is false; the PC mirror then keeps its value.
bool core_in_reach();

// Memory changed behind whatever keeps copies of it (a flash page written, a new connection to
// the core): the read cache installs its invalidation here.
using memory_changed_hook = void (*)();
void set_memory_changed_hook(memory_changed_hook hook);
void target_memory_changed();

// ---- Memory by word and long (word addresses) -------------------------------------------------------

std::uint16_t core_read_prog_word(std::uint32_t address);
std::uint16_t core_read_data_word(std::uint32_t address);
bool core_write_prog_word(std::uint32_t address, std::uint16_t value);  // flushed
bool core_write_data_word(std::uint32_t address, std::uint16_t value);  // queued
std::uint32_t core_read_data_long(std::uint32_t address);
void core_write_data_long(std::uint32_t address, std::uint32_t value);  // queued
std::uint32_t core_read_prog_long(std::uint32_t address);
void core_write_prog_long(std::uint32_t address, std::uint32_t value);
// 64-bit values in four consecutive words: `first` at the address, `second` two words above.
void core_write_data_64(std::uint32_t address, std::uint32_t first, std::uint32_t second);
void core_write_prog_64(std::uint32_t address, std::uint32_t first, std::uint32_t second);
// Program space: the long at the address is the high half; data space: the low half.
std::uint64_t core_read_prog_64(std::uint32_t address);
std::uint64_t core_read_data_64(std::uint32_t address);

// ---- Data bytes (byte addresses: the word at b >> 1, the odd byte high) --------------------------

std::uint8_t core_read_data_byte(std::uint32_t byte_address);
void core_write_data_byte(std::uint32_t byte_address, std::uint8_t value);
void core_read_data_bytes(std::uint32_t byte_address, std::uint32_t count, std::uint8_t* buffer);
void core_write_data_bytes(std::uint32_t byte_address, std::uint32_t count,
                           const std::uint8_t* bytes);

// ---- The end of the spaces ----------------------------------------------------------------------------

// `count` consecutive units from `first` on (words, or the bytes a byte pointer steps through)
// all lie at or below max_address. The address registers are that wide: an access that went on
// past the last one would wrap round to address 0. A count of 0 reaches nothing.
bool within_max_address(std::uint32_t first, std::uint64_t count);
// What a block as core_read_block and core_write_block take it reaches: a data-space block of
// width 1 the bytes from its byte address on, any other the words its bytes fill.
bool block_within_max_address(std::uint32_t address, std::int32_t length, std::int32_t width,
                              std::int32_t space);

// ---- Blocks ----------------------------------------------------------------------------------------

// Length in bytes; the target's words as big-endian byte pairs; width 1, 2 or 4; space 0 program,
// 1 data. False (memory_error 1) when the arguments are refused or the link failed. An odd length
// goes only with width 1: in data space the address is a byte address; in program space the last
// byte is the high byte of its word, whose low byte is written back as the core holds it.
bool core_write_block(std::uint32_t address, std::int32_t length, std::int32_t width,
                      std::int32_t space, const std::uint8_t* bytes);
bool core_read_block(std::uint32_t address, std::int32_t length, std::int32_t width,
                     std::int32_t space, std::uint8_t* bytes, std::uint8_t* status);
bool core_write_program_block(std::uint32_t address, std::int32_t length,
                              const std::uint8_t* bytes);


void core_access_init();
void core_access_fini();

}  // namespace qdx
