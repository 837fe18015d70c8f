// Symbol look-ups as the command language makes them, on a generated database of 100k symbols
// loaded through the builders in the ELF/DWARF and IEEE-695 record forms: a name to its value
// (an ELF name is evaluated as an expression and its value line formatted), an address to its
// name, and member, index and pointer expressions. Target memory answers from a table. Last, the
// source file of an address, as every source step asks it, over a project's files on disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/startup.h"
#include "core/status.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"
#include "debugdb/symbol_services.h"

namespace {

constexpr std::uint32_t kSymbols = 100000;
constexpr std::uint32_t kInt = 1010;
constexpr std::uint32_t kArray = 1020;
constexpr std::uint32_t kStruct = 1030;
constexpr std::uint32_t kPointer = 1040;
constexpr std::uint8_t kPlusUconst = 0x23;

std::uint16_t memory_byte(std::uint32_t address) {
  return static_cast<std::uint16_t>(address & 0xFF);
}
std::uint16_t memory_word(std::uint32_t address) {
  return static_cast<std::uint16_t>(address * 3);
}
std::uint32_t memory_long(std::uint32_t address) {
  return (address * 8) & 0xFFFFF;
}
std::uint32_t program_counter() {
  return 0x100;
}

bool location(const qdx::debug_symbol_record& s, std::int32_t, qdx::runtime_location& where) {
  where.kind = s.attribute;
  return true;
}

std::uint32_t evaluate(std::span<const std::uint8_t> e, std::uint8_t, std::uint32_t, bool,
                       std::uint32_t initial) {
  return e.size() == 2 && e[0] == kPlusUconst ? initial + e[1] : 0;
}

struct generated {
  std::vector<std::string> names;
  std::vector<std::uint32_t> addresses;
};

const generated& input() {
  static const generated g = [] {
    generated made;
    std::mt19937 random(2030);
    std::uniform_int_distribution<std::uint32_t> address(0, 0xFFFFF);
    for (std::uint32_t i = 0; i < kSymbols; ++i) {
      made.names.push_back("v" + std::to_string(i));
      made.addresses.push_back(address(random) & ~3u);
    }
    return made;
  }();
  return g;
}

// Every fourth variable of each kind: an int, an array of ints, a structure, a pointer to one.
std::uint32_t type_of(std::uint32_t i) {
  static constexpr std::uint32_t kTypes[] = {kInt, kArray, kStruct, kPointer};
  return kTypes[i % 4];
}

void load(std::uint8_t loader) {
  qdx::debug_context& c = qdx::active_context();
  qdx::clear_debug_database(c);
  c.file_loader_number = loader;
  const generated& g = input();
  if (loader == qdx::loader_number::elf_dwarf) {
    qdx::ctx_put_debug_type_ext("int", kInt, 4, 0, {}, 0, {}, {}, 0, 2, 0, {}, {}, 0, {});
    qdx::ctx_put_debug_type_ext("", kArray, 'Z', 0, {}, 0, {}, {""}, kInt, 2, 0, {8}, {false}, 0,
                                {});
    qdx::ctx_put_debug_type_ext("s", kStruct, 'S', 0, {}, 0, {}, {"i", "a", "next"}, 0, 24, 0,
                                {kInt, kArray, kPointer}, {}, 0,
                                {{kPlusUconst, 0}, {kPlusUconst, 2}, {kPlusUconst, 18}});
    qdx::ctx_put_debug_type_ext("", kPointer, 'P', 0, {}, kStruct, {}, {}, 0, 4, 0, {}, {}, 0, {});
  } else {
    std::vector<std::uint8_t> pointer = {0x82, 0x04, 0x06};  // to the structure
    std::vector<std::uint8_t> structure = {0x18, 1,    'i',  0x04, 0x00, 1,
                                           'n',  0x82, 0x04, 0x10, 0x12};
    qdx::ctx_put_debug_type("", static_cast<std::int32_t>(kStruct), 'S',
                            static_cast<std::uint16_t>(structure.size()), structure);
    qdx::ctx_put_debug_type("", static_cast<std::int32_t>(kPointer), 'O',
                            static_cast<std::uint16_t>(pointer.size()), pointer);
  }
  for (std::uint32_t i = 0; i < kSymbols; ++i) {
    std::uint32_t type = type_of(i);
    if (loader != qdx::loader_number::elf_dwarf && (type == kInt || type == kArray)) type = 4;
    qdx::ctx_put_debug_symbol(8, 1, type, nullptr, 0, 0xFFFFFFFF, g.addresses[i], {}, g.names[i],
                              nullptr);
    qdx::ctx_put_debug_address(g.addresses[i], qdx::get_new_debug_symbol());
  }
  qdx::line_list_to_tree(c);
  qdx::symbol_list_to_tree(c);
  qdx::address_list_to_tree(c);
  c.debug_info_loaded = 1;
  qdx::set_debug_info_active(1);
}

class library {
 public:
  library() {
    qdx::library_startup();
    static constexpr qdx::target_memory_services memory = {memory_byte, memory_word, memory_long,
                                                           program_counter};
    qdx::install_target_memory_services(&memory);
    static constexpr qdx::dwarf_runtime runtime = {location, evaluate};
    qdx::install_dwarf_runtime(&runtime);
  }
};

// The loader whose symbol database is loaded; 0 while another database is.
std::uint8_t loaded = 0;

void start_library() {
  static library started;
}

void with(std::uint8_t loader) {
  start_library();
  if (loaded != loader) load(loader);
  loaded = loader;
}

// The names of variable i and, for the expression forms, the text for its kind.
std::string expression(std::uint32_t i, bool elf) {
  const std::string& n = input().names[i];
  switch (i % 4) {
    case 1:
      return elf ? n + "[5]" : "&" + n;
    case 2:
      return elf ? n + ".a[3]" : n + ".n";
    case 3:
      return elf ? n + "->next->i" : n + ".n.i";
    default:
      return n;
  }
}

void names_to_values(benchmark::State& state, std::uint8_t loader) {
  with(loader);
  std::uint32_t i = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qdx::symbol_to_address(input().names[i++ % kSymbols]));
    found += qdx::symbol_to_address_found() ? 1 : 0;
  }
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(i);
}

void addresses_to_names(benchmark::State& state) {
  with(qdx::loader_number::elf_dwarf);
  std::uint32_t i = 0;
  qdx::short_string name;
  for (auto _ : state) {
    qdx::address_to_symbol(input().addresses[i++ % kSymbols], name);
    benchmark::DoNotOptimize(name);
  }
}

void expressions(benchmark::State& state, std::uint8_t loader) {
  with(loader);
  bool elf = loader == qdx::loader_number::elf_dwarf;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < 4096; ++i) texts.push_back(expression(i * 24 + i % 4, elf));
  std::uint32_t i = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qdx::symbol_to_address(texts[i++ % texts.size()]));
    found += qdx::symbol_to_address_found() ? 1 : 0;
  }
  // Every text resolves: a share below 1 means the benchmark measures failures.
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(i);
}

// A project's sources under the temporary directory, in lower case as most are written, in four
// module directories; a compiler's line records name them with the '\' separators of the store.
constexpr std::uint32_t kSourceFiles = 64;
constexpr std::uint32_t kLinesPerFile = 16;
constexpr std::uint32_t kModules = 4;

std::filesystem::path source_root() {
  return std::filesystem::temp_directory_path() /
         ("qdx-bench-sources-" + std::to_string(::getpid()));
}

std::string system_text(const std::filesystem::path& p) {
  std::string t = p.string();
  for (char& c : t)
    if (c == '/') c = '\\';
  return t;
}

std::filesystem::path module_directory(std::uint32_t module) {
  return source_root() / "project" / "src" / ("module" + std::to_string(module));
}

std::string source_name(std::uint32_t file) {
  return "file" + std::to_string(file) + ".c";
}

void make_sources() {
  for (std::uint32_t m = 0; m < kModules; ++m)
    std::filesystem::create_directories(module_directory(m));
  for (const char* other : {"include", "lib", "out"})
    std::filesystem::create_directories(source_root() / "project" / other);
  for (std::uint32_t f = 0; f < kSourceFiles; ++f)
    std::ofstream(module_directory(f % kModules) / source_name(f)) << "int f;\n";
}

// Where the line records say the sources were built.
enum class sources_at { where_built, moved };

void load_sources(sources_at where) {
  start_library();
  qdx::debug_context& c = qdx::active_context();
  qdx::clear_debug_database(c);
  loaded = 0;
  c.file_loader_number = qdx::loader_number::elf_dwarf;
  qdx::ctx_clear_source_file_slots();
  for (std::uint32_t f = 0; f < kSourceFiles; ++f) {
    // Moved: built on another machine, found through the source path list.
    std::string name = where == sources_at::where_built
                           ? system_text(module_directory(f % kModules) / source_name(f))
                           : "\\build\\server\\project\\src\\module" +
                                 std::to_string(f % kModules) + "\\" + source_name(f);
    std::uint32_t number = qdx::ctx_put_debug_file(name, false);
    qdx::ctx_set_source_file_slot(static_cast<std::int32_t>(number), name);
    for (std::uint32_t l = 0; l < kLinesPerFile; ++l)
      qdx::ctx_put_debug_line((f * kLinesPerFile + l) * 2, number, l + 1);
  }
  qdx::set_source_file_slot_count(static_cast<std::int32_t>(kSourceFiles));
  qdx::line_list_to_tree(c);
  qdx::set_loaded_file_name(system_text(source_root() / "project" / "out"));
  if (where == sources_at::moved) {
    for (const char* other : {"include", "lib"})
      qdx::source_path_add(system_text(source_root() / "project" / other));
    for (std::uint32_t m = 0; m < kModules; ++m)
      qdx::source_path_add(system_text(module_directory(m)));
  }
  c.debug_info_loaded = 1;
  qdx::set_debug_info_active(1);
}

void sources_of_addresses(benchmark::State& state, sources_at where) {
  load_sources(where);
  std::uint32_t i = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    found += qdx::find_source_position((i++ % (kSourceFiles * kLinesPerFile)) * 2) ? 1 : 0;
  }
  // Every file is on disk: a share below 1 means the benchmark measures failures.
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(i);
}

BENCHMARK_CAPTURE(names_to_values, elf, qdx::loader_number::elf_dwarf);
BENCHMARK_CAPTURE(expressions, elf, qdx::loader_number::elf_dwarf);
BENCHMARK(addresses_to_names);
BENCHMARK_CAPTURE(names_to_values, ieee695, qdx::loader_number::ieee695);
BENCHMARK_CAPTURE(expressions, ieee695, qdx::loader_number::ieee695);
BENCHMARK_CAPTURE(sources_of_addresses, where_built, sources_at::where_built)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sources_of_addresses, moved, sources_at::moved)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_sources();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(source_root());
  return 0;
}
