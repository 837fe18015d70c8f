// One whole ELF/DWARF load of the file named on the command line, as the load driver runs it:
// probe, close, open, every object record, the debug pass, close. The rows and files go to an
// output that keeps them as a debug database would. Prints the counts; time and memory are
// measured from outside (bench/elf_load_bench.py).
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/startup.h"
#include "loaders/elf_loader.h"

namespace {

class keeping_output final : public qdx::loader_output {
 public:
  void status_line(std::string_view text) override { std::printf("%.*s\n", static_cast<int>(text.size()), text.data()); }
  void execute_command_line(std::string_view) override {}
  std::uint32_t put_debug_file(std::string_view path, bool) override {
    auto [it, added] = files.emplace(std::string(path), static_cast<std::uint32_t>(files.size() + 1));
    return it->second;
  }
  bool put_debug_line(std::uint32_t address, std::uint32_t file, std::uint32_t line) override {
    rows.push_back({address, file, line});
    return true;
  }
  bool put_debug_type(const qdx::debug_type_record&) override {
    ++types;
    return true;
  }
  const qdx::debug_symbol_record* put_debug_symbol(qdx::debug_symbol_record&& symbol) override {
    return &symbols.emplace_back(std::move(symbol));
  }
  bool put_debug_address(std::uint32_t, const qdx::debug_symbol_record*) override { return true; }
  void set_compiler_kind(std::uint8_t) override {}
  bool pc_to_entry_after_load() override { return true; }
  std::uint8_t small_pointer_size() override { return 2; }
  std::uint8_t large_pointer_size() override { return 4; }

  struct row {
    std::uint32_t address, file, line;
  };
  std::unordered_map<std::string, std::uint32_t> files;
  std::vector<row> rows;
  std::size_t types = 0;
  std::deque<qdx::debug_symbol_record> symbols;
};


double seconds_since(std::chrono::steady_clock::time_point& mark) {
  auto now = std::chrono::steady_clock::now();
  double s = std::chrono::duration<double>(now - mark).count();
  mark = now;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_elf_load FILE\n");
    return 2;
  }
  auto mark = std::chrono::steady_clock::now();
  qdx::library_startup();
  std::fprintf(stderr, "start-up %.3f s\n", seconds_since(mark));
  keeping_output out;
  qdx::set_elf_loader_output(&out);
  int result = 1;
  if (qdx::elf_probe_file(argv[1]) == 0) {
    qdx::elf_close();
    std::fprintf(stderr, "probe %.3f s\n", seconds_since(mark));
    if (std::uint8_t code = qdx::elf_parse_file(argv[1]); code != 0) {
      std::printf("%s\n", qdx::elf_error_text(code).str().c_str());
    } else {
      std::fprintf(stderr, "open %.3f s\n", seconds_since(mark));
      qdx::loader_object_record record;
      std::size_t records = 0, bytes = 0;
      while (qdx::elf_next_object_record(record) == 0 && record.length != 0) {
        ++records;
        bytes += record.length;
      }
      std::fprintf(stderr, "object records %.3f s\n", seconds_since(mark));
      std::uint8_t code2 = qdx::elf_load_debug_information();
      std::fprintf(stderr, "debug pass %.3f s\n", seconds_since(mark));
      std::printf("%zu object records, %zu bytes, %zu line rows, %zu files, %zu symbols, %zu types, error %u\n",
                  records, bytes, out.rows.size(), out.files.size(), out.symbols.size(), out.types,
                  static_cast<unsigned>(code2));
      result = code2 == 0 ? 0 : 1;
    }
  }
  qdx::elf_close();
  std::fprintf(stderr, "close %.3f s\n", seconds_since(mark));
  qdx::set_elf_loader_output(nullptr);
  qdx::library_shutdown();
  return result;
}
