// The two command tables: every command word of the language with its code, kept as constant
// texts in a fixed row layout and loaded into lists at start-up.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/short_string.h"

namespace qdx {

// Codes below this go to the target-command dispatcher, the rest to the general one.
inline constexpr std::int32_t kFirstGeneralCommandCode = 1180;
// What a row beyond the last one answers as its code.
inline constexpr std::int32_t kNoSuchRowCode = 16384;

using table_row = bounded_string<80>;
using command_name = bounded_string<200>;

// "^" count "^" width "^" rows "^", the numbers right-aligned in 4 columns; each row is the name
// blank-padded to width - 4 and the code right-aligned in the last 4. A malformed text shows
// its error box and ends through terminate_program.
void load_constant_array(std::string_view text, std::vector<table_row>& list, std::int32_t& rows,
                         std::int32_t& width);

void load_specific_commands();
void load_general_commands();

std::string_view specific_commands_text();
std::string_view general_commands_text();

std::int32_t specific_command_rows();
std::int32_t general_command_rows();

// Rows count from 1. A name keeps its trailing blanks; beyond the last row it is all blanks.
command_name specific_command_name(std::int32_t n);
command_name general_command_name(std::int32_t n);
std::int32_t specific_command_code(std::int32_t n);
std::int32_t general_command_code(std::int32_t n);

void command_tables_init();
void command_tables_fini();

}  // namespace qdx
