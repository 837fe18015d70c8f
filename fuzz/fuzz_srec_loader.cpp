// Any text as an S-record file through the load driver.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::load_as_file(std::vector<std::uint8_t>(data, data + size), "s19");
  return 0;
}
