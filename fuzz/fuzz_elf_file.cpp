// Any bytes after the ELF magic as a whole file through the load driver: the object records, the
// debug pass (call frames, locations, line programs, and the entry conversion wherever the ELF
// loader runs it) and the close.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file{0x7F, 'E', 'L', 'F'};
  file.insert(file.end(), data, data + size);
  qdx::fuzzing::load_as_file(file, "elf");
  return 0;
}
