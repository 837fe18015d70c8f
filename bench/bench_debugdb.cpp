// Loading a large debug database in random order (100k symbols with their address records,
// 500k line records, 20k file names looked up by name) and searching it, with the peak memory
// of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "debugdb/debug_builders.h"
#include "debugdb/debug_trees.h"

namespace {

constexpr std::uint32_t kSymbols = 100000;
constexpr std::uint32_t kLines = 500000;
constexpr std::uint32_t kFiles = 20000;

struct symbol_input {
  std::string name;
  std::uint32_t start, end, address;
};

struct load_input {
  std::vector<std::string> files;
  std::vector<symbol_input> symbols;
  std::vector<std::uint32_t> line_addresses;
};

const load_input& input() {
  static const load_input in = [] {
    load_input made;
    std::mt19937 random(2024);
    for (std::uint32_t i = 0; i < kFiles; ++i)
      made.files.push_back("src/module" + std::to_string(i) + "/file.c");
    std::shuffle(made.files.begin(), made.files.end(), random);
    // Every fourth name is shared by several locals of different scopes.
    std::uniform_int_distribution<std::uint32_t> address(0, 0xFFFFF);
    std::uniform_int_distribution<std::uint32_t> size(0, 0x400);
    for (std::uint32_t i = 0; i < kSymbols; ++i) {
      std::uint32_t start = address(random);
      std::string name = i % 4 == 0 ? "local" + std::to_string(i % 97) : "sym" + std::to_string(i);
      made.symbols.push_back({name, start, start + size(random), address(random)});
    }
    std::shuffle(made.symbols.begin(), made.symbols.end(), random);
    for (std::uint32_t i = 0; i < kLines; ++i) made.line_addresses.push_back(address(random));
    return made;
  }();
  return in;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::unique_ptr<qdx::debug_context> load(const load_input& in) {
  auto c = std::make_unique<qdx::debug_context>();
  for (const std::string& f : in.files) qdx::PUT_DEBUG_FILE(*c, f, true);
  for (const std::string& f : in.files) qdx::PUT_DEBUG_FILE(*c, f, true);
  for (const symbol_input& s : in.symbols) {
    qdx::PUT_DEBUG_SYMBOL(*c, 8, 0, 0, nullptr, s.start, s.end, s.address, {}, s.name, nullptr);
    qdx::PUT_DEBUG_ADDRESS(*c, s.address, c->db.new_symbol);
  }
  std::uint32_t line = 0;
  for (std::uint32_t a : in.line_addresses) {
    ++line;
    qdx::PUT_DEBUG_LINE(*c, a, line % kFiles + 1, line);
  }
  qdx::line_list_to_tree(*c);
  qdx::symbol_list_to_tree(*c);
  qdx::address_list_to_tree(*c);
  return c;
}

void bm_load_random_order(benchmark::State& state) {
  const load_input& in = input();
  long before = peak_rss_kib();
  for (auto _ : state) {
    auto c = load(in);
    benchmark::DoNotOptimize(c->db.symbol_root);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["input_MiB"] = static_cast<double>(before) / 1024.0;
}
BENCHMARK(bm_load_random_order)->Unit(benchmark::kMillisecond)->Iterations(3);

const qdx::debug_context& loaded() {
  static const std::unique_ptr<qdx::debug_context> c = load(input());
  return *c;
}

// Names of shared locals walk their chain of about 260 records by scope.
void bm_find_symbol_by_name(benchmark::State& state) {
  const load_input& in = input();
  auto& c = const_cast<qdx::debug_context&>(loaded());
  std::size_t i = 0;
  for (auto _ : state) {
    const symbol_input& s = in.symbols[i++ % in.symbols.size()];
    benchmark::DoNotOptimize(qdx::find_symbol_by_name(c, s.name, s.start, 2));
  }
}
BENCHMARK(bm_find_symbol_by_name);

void bm_find_line_by_address(benchmark::State& state) {
  const load_input& in = input();
  const qdx::debug_context& c = loaded();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(qdx::find_line_by_address(c, in.line_addresses[i++ % kLines]));
}
BENCHMARK(bm_find_line_by_address);

void bm_find_address_record(benchmark::State& state) {
  const load_input& in = input();
  const qdx::debug_context& c = loaded();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qdx::find_address_record(c, in.symbols[i++ % in.symbols.size()].address));
}
BENCHMARK(bm_find_address_record);

}  // namespace

BENCHMARK_MAIN();
