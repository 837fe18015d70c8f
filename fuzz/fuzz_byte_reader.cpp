// The byte reader must stay inside any buffer whatever lengths the buffer itself claims.
#include <cstddef>
#include <cstdint>

#include "core/byte_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::byte_reader r(std::span(data, size));
  // Seeks may go back, so the number of steps is bounded.
  for (std::size_t step = 0; step < 4 * size && r.ok() && !r.at_end(); ++step) {
    switch (r.u8() % 5) {
      case 0:
        r.short_text();
        break;
      case 1:
        r.bytes(r.u16());
        break;
      case 2:
        r.u32();
        break;
      case 3:
        r.seek(r.u16());
        break;
      default:
        r.skip(r.u8());
        break;
    }
  }
  return 0;
}
