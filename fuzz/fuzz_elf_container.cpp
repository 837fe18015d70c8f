// Any file must open, deliver its object records and run its debug pass without a crash, a hang
// or a huge allocation. The input becomes the tables behind a valid ELF header whose class and
// byte order its first byte chooses, so the fuzzer works on what lies past the header.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "fuzz_sink.h"
#include "loaders/elf_loader.h"

namespace {

std::vector<std::uint8_t> elf_file(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return std::vector<std::uint8_t>(data, data + size);
  const bool wide = (data[0] & 1) != 0;
  const auto order = (data[0] & 2) != 0 ? qdx::byte_order::big : qdx::byte_order::little;
  const std::uint16_t header = wide ? 64 : 52;
  const std::uint16_t ph_entry = wide ? 56 : 32;
  const std::uint16_t sh_entry = wide ? 64 : 40;
  const std::uint16_t phnum = static_cast<std::uint16_t>(data[1] % 8 + 1);
  const std::uint16_t shnum = static_cast<std::uint16_t>(data[2] % 16);
  std::vector<std::uint8_t> file(header);
  qdx::byte_writer w(file, order);
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(wide ? 2 : 1),
                                  static_cast<std::uint8_t>(order == qdx::byte_order::big ? 2 : 1), 1};
  w.bytes(ident);
  w.u16(2);
  w.u16(0);
  w.u32(1);
  auto word = [&](std::uint64_t v) { wide ? w.u64(v) : w.u32(static_cast<std::uint32_t>(v)); };
  word(0x1000);
  word(header);
  word(header + std::size_t{phnum} * ph_entry);
  w.u32(0);
  w.u16(header);
  w.u16(ph_entry);
  w.u16(phnum);
  w.u16(sh_entry);
  w.u16(shnum);
  w.u16(static_cast<std::uint16_t>(data[3] % 16));
  file.insert(file.end(), data + 4, data + size);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A memory-backed file: the loader reads files, and a disk would make each run slow.
  static const std::string path = "/dev/shm/qdxfuzz_elf_" + std::to_string(::getpid()) + ".elf";
  static fuzz_sink sink;
  static bool started = [] {
    qdx::set_elf_loader_output(&sink);
    std::atexit([] { std::remove(path.c_str()); });
    return true;
  }();
  (void)started;
  std::vector<std::uint8_t> file = elf_file(data, size);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  // The open runs the probe's header check itself; one read of the file keeps runs short.
  if (qdx::elf_parse_file(path) == 0) {
    qdx::loader_object_record record;
    // Every record holds at least one byte of the file, so the file's size bounds the count.
    for (std::size_t i = 0; i <= file.size(); ++i)
      if (qdx::elf_next_object_record(record, qdx::object_address_unit::target_word) != 0 ||
          record.length == 0)
        break;
    qdx::elf_load_debug_information();
    qdx::section_base_of_address(0x1000);
  }
  qdx::elf_close();
  return 0;
}
