// Any bytes as an update image file through the image loader: no exception leaves it, and every
// record holds 1 to 256 bytes that lie below the end of the 32-bit address space.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fwupdate/image_loader.h"
#include "loader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  const std::string path =
      qdx::fuzzing::write_input_file(std::vector<std::uint8_t>(data, data + size), "img");
  qdx::TSort_Binary_Object_Class& loader = qdx::image_loader();
  // The first byte chooses a keyed load, which mostly stops at the header.
  const bool keyed = size > 0 && (data[0] & 1) != 0;
  if (!loader.load_scrambled_image(path, keyed)) return 0;
  loader.begin_image_blocks();
  std::array<std::uint8_t, qdx::kLoadDataRoom> bytes{};
  std::uint32_t address = 0;
  std::uint16_t length = 0;
  while (loader.next_image_block(address, length, bytes)) {
    if (length == 0 || length > qdx::kLoadDataRoom) std::abort();
    if (std::uint64_t{address} + length > 0x100000000ULL) std::abort();
  }
  return 0;
}
