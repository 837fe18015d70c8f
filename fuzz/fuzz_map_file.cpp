// Any bytes after the signature as a map file through the load driver.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader_fuzz.h"
#include "loaders/srec_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(qdx::kMapFileSignature.begin(), qdx::kMapFileSignature.end());
  file.insert(file.end(), data, data + size);
  qdx::fuzzing::load_as_file(file, "map");
  return 0;
}
