// The memory commands of the command language: DUMP shows memory as bytes, words or longs, MM
// writes values, FILL fills data memory, UPLOAD_SREC prints memory as S-records, DASM lists
// program words, and EVAL is the calculator. The display and modify words read and write through
// the memory cache; FILL goes straight through the access layer.
#pragma once

#include <cstdint>
#include <string>

namespace qdx {

enum class fill_width : std::uint8_t { byte, word, long_word };
enum class element_size : std::uint8_t { byte, word, long_word };

// FILL / FILL.W / FILL.L start end value: data memory from start to end, until a key.
void fill_command(fill_width width);
// DUMP / DUMP.W / DUMP.L start end [per line].
void dump_command(element_size size);
// MM / MM.W / MM.L address value [value ...].
void mm_command(element_size size);
// UPLOAD_SREC start end: memory as S-records an image load takes back: word addresses, each word
// high byte first; program memory, or data memory for a range from kDataMemoryOffset on.
void upload_srec_command();
// DASM [start [end]]: one line per program word; without a start it goes on where it stopped.
void dasm_command();
// EVAL a [op b].
void eval_command();

// What a range or an image record that would pass the last word of its space passes, in the
// words of the memory commands' error: "passes the end of data memory at FFFFFF".
std::string space_end_text(bool data_space);

void memory_commands_init();
void memory_commands_fini();

}  // namespace qdx
