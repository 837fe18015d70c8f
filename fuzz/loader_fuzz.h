// What the loader targets share: the input written to a memory-backed file of the
// target's own (by extension), loaded through the load driver, and the store checked.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "fuzz_library.h"
#include "loaders/loader_registry.h"

namespace qdx::fuzzing {

// The input as a file of the target's own (removed at exit); returns its path.
inline std::string write_input_file(const std::vector<std::uint8_t>& file, const char* extension) {
  static std::vector<std::string> made;
  const std::string path =
      "/dev/shm/qdxfuzz_load_" + std::to_string(::getpid()) + "." + extension;
  if (made.empty()) std::atexit([] {
    for (const std::string& p : made) std::remove(p.c_str());
  });
  if (made.empty() || made.back() != path) made.push_back(path);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  return path;
}

// No exception may leave the driver, and every stored record holds at most 256 bytes.
inline void load_as_file(const std::vector<std::uint8_t>& file, const char* extension) {
  start_library_once();
  const std::string path = write_input_file(file, extension);
  load_debug_file(path, LOAD_OBJECT_AND_DEBUG);
  // The trees are made beside what follows the load; waited for here, as the next reader would,
  // so the thread they are made on ends within the input.
  settle_trees(active_context());
  std::array<std::uint8_t, kLoadDataRoom> data{};
  std::int32_t address = 0;
  std::uint16_t length = 0;
  ctx_begin_object_records();
  while (ctx_fetch_object_record(address, length, data))
    if (length > kLoadDataRoom) std::abort();
}

}  // namespace qdx::fuzzing
