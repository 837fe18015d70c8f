// The memory commands of the command language that go straight to the target. FILL writes data
// memory through the access layer; the display and modify words that read through the memory
// cache come with it.
#pragma once

#include <cstdint>

namespace qdx {

enum class fill_width : std::uint8_t { byte, word, long_word };

// FILL / FILL.W / FILL.L start end value: data memory from start to end, until a key.
void fill_command(fill_width width);

}  // namespace qdx
