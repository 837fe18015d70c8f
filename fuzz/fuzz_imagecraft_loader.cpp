// Any text as the records of an ImageCraft debug file (behind its header and version lines)
// through the load driver.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kHead = "IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\n";
  std::vector<std::uint8_t> file(kHead.begin(), kHead.end());
  file.insert(file.end(), data, data + size);
  qdx::fuzzing::load_as_file(file, "dbg");
  return 0;
}
