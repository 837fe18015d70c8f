// srec_cat's own binary reading of an image file (S-records, or another format srec_cat reads
// with the format option given), the reference the loaders' tests compare with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qdx::test {

// The bytes from address base on, holes as zero bytes; empty when srec_cat could not run.
inline std::vector<std::uint8_t> srec_cat_binary(const std::string& srec_cat,
                                                 const std::string& file, const std::string& format,
                                                 std::uint64_t base) {
  char offset[32];
  std::snprintf(offset, sizeof offset, "-0x%llX", static_cast<unsigned long long>(base));
  const std::string command = "'" + srec_cat + "' '" + file + "' " + format + " -offset " + offset +
                              " -o - -binary 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::uint8_t> bytes;
  if (!pipe) return bytes;
  int ch = 0;
  while ((ch = std::fgetc(pipe.get())) != EOF) bytes.push_back(static_cast<std::uint8_t>(ch));
  return bytes;
}

}  // namespace qdx::test
