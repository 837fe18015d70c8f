// Any text after a record mark as an Intel HEX file through the load driver.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file{':'};
  file.insert(file.end(), data, data + size);
  qdx::fuzzing::load_as_file(file, "hex");
  return 0;
}
