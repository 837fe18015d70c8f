// Any bytes as an IEEE-695 file through the load driver: an input whose first byte is even is
// the whole file; an odd one is split into an externals, a debug and a data part behind a valid
// header and AD extension part, so that the fuzzer reaches the readers of every part.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/loaders/ieee695_writer.h"
#include "loader_fuzz.h"

namespace {

std::vector<std::uint8_t> module_around(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLengths = 3;
  if (size < kLengths) return {};
  const std::size_t rest = size - kLengths;
  const std::size_t externals = std::min<std::size_t>(data[1], rest);
  const std::size_t debug = std::min<std::size_t>(data[2] * 4U, rest - externals);
  const std::uint8_t* part = data + kLengths;
  qdx::test::ieee695_writer w;
  w.mb("56800E", "fuzz").ad(8, 1, 'M');
  std::vector<std::size_t> pointers;
  for (std::uint32_t i = 0; i < 8; ++i) pointers.push_back(w.asw(i));
  w.patch_long(pointers[0], static_cast<std::uint32_t>(w.size()));
  w.nn(1, "format").at('N', 1, 0, 38, {1});
  auto place = [&](std::size_t index, std::size_t length) {
    w.patch_long(pointers[index], static_cast<std::uint32_t>(w.size()));
    w.bytes.insert(w.bytes.end(), part, part + length);
    part += length;
  };
  place(3, externals);
  place(4, debug);
  place(5, rest - externals - debug);
  w.patch_long(pointers[7], static_cast<std::uint32_t>(w.size()));
  w.me();
  return w.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 1) != 0)
    qdx::fuzzing::load_as_file(module_around(data, size), "695");
  else
    qdx::fuzzing::load_as_file(std::vector<std::uint8_t>(data, data + size), "695");
  return 0;
}
