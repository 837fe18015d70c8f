// The current command line: cut into at most 40 words, the command word upper-cased and looked
// up in the two command tables. One set of word buffers serves the whole command language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::int32_t kMaxCommandWords = 40;
inline constexpr std::size_t kMaxWordLength = 200;
inline constexpr std::size_t kCommandColumns = 200;

// command_code values that no table row carries.
inline constexpr std::int32_t kCommandNotFound = -1;
inline constexpr std::int32_t kCommandEmptyLine = -5;

using command_word = bounded_string<kMaxWordLength>;
using padded_line = bounded_string<kCommandColumns>;

std::int32_t command_code();
void set_command_code(std::int32_t code);

// Words count from 1; word 1 is the command word. Outside 1..40 the answer is empty.
const command_word& command_words(std::int32_t n);
void set_command_word(std::int32_t n, std::string_view text);
std::int32_t command_word_lengths(std::int32_t n);
void set_command_word_length(std::int32_t n, std::int32_t length);
std::int32_t command_word_count();
void set_command_word_count(std::int32_t count);

const short_string& command_line();
// The line as the engine's caller gave it, comment included.
const std::string& command_raw_line();
// The line cut or blank-padded to exactly 200 columns.
const padded_line& command_line_padded();

// Keeps both texts, cuts a comment that starts after column 1 and tokenizes the rest.
void parse_command_line(const short_string& line, std::string_view raw);
void tokenize_command_line(const short_string& line);
// From a 1-based column of the padded line: the next run of characters that are not blanks or
// tabs, case kept.
command_word next_raw_word(std::int32_t start_column);

void tokenizer_init();
void tokenizer_fini();

}  // namespace qdx
