// The DWARF line program: for every compile unit that names one, its header, its source files
// (registered in the debug database's file table, paths with "\") and the rows of the line-number
// state machine, stored as line records whose address is the DWARF address shifted right by one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/short_string.h"
#include "loaders/dwarf_readers.h"
#include "loaders/loader_output.h"

namespace qdx {

// Names and directories are held at their own length (at most 255 characters): a program names
// thousands of files.
struct line_file_entry {
  std::string name;
  std::int32_t directory_index = 0;
  std::int32_t time = 0;
  std::int32_t length = 0;
  std::int32_t internal_number = 0;  // the file table's number; 0 until registered
};

struct state_register_header_type {
  std::uint32_t srh_unit_length = 0;
  std::uint8_t srh_64bit_format = 0;
  std::uint16_t srh_version = 0;
  std::uint32_t srh_header_length = 0;
  std::uint8_t srh_minimum_instruction_length = 0;
  std::uint8_t srh_maximum_operations_per_instruction = 1;
  std::uint8_t srh_default_is_stmt = 0;
  std::int8_t srh_line_base = 0;
  std::uint8_t srh_line_range = 0;
  std::uint8_t srh_opcode_base = 0;
  std::uint8_t srh_address_size_from_debug_info = 4;
  std::vector<std::uint8_t> srh_standard_opcode_lengths;
  std::vector<std::string> srh_include_directories;
  std::vector<line_file_entry> srh_file_names;
};

struct line_state_registers {
  std::uint32_t sr_address = 0;
  std::uint32_t sr_op_index = 0;
  std::uint32_t sr_file = 1;
  std::uint32_t sr_line = 1;
  std::uint32_t sr_column = 0;
  std::uint8_t sr_is_stmt = 0;
  std::uint8_t sr_basic_block = 0;
  std::uint8_t sr_end_sequence = 0;
  std::uint8_t sr_prologue_end = 0;
  std::uint8_t sr_epilogue_begin = 0;
  std::uint32_t sr_isa = 0;
  std::uint32_t sr_discriminator = 0;
};

// Runs the line program of every compile unit of information_units() over the .debug_line
// bytes (empty: nothing to do); gives a loader error code and stops at the first failure. In a
// program with no code at address 0, a sequence set to begin at 0 (code the linker dropped)
// gives no rows.
std::uint8_t ANALYZE_DEBUG_LINE(std::span<const std::uint8_t> debug_line, byte_order order,
                                loader_output& out, bool code_at_zero = true);

void reset_line_state(const state_register_header_type& header);
const line_state_registers& line_state();

// Turns "/" into "\" (in the unit's name too) and joins a bare name that is the unit's own
// source to the unit's compilation directory.
void normalise_source_path(short_string& path, std::size_t maximum_length,
                           debug_information_unit_type& unit);

const std::vector<state_register_header_type>& line_program_headers();
// The headers' file numbers, given out by a run on two threads as places among its files, made
// the file table's: place n becomes numbers[n - 1]; a number past them stays.
void renumber_line_files(std::span<const std::uint32_t> numbers);
void dwarf_line_clear();

void dwarf_line_init();
void dwarf_line_fini();

}  // namespace qdx
