// Loading a large debug database in random order (100k symbols with their address records,
// 500k line records, 20k file names looked up by name) and searching it, with the peak memory
// of the process; and the builders' growth from 10k to 1M symbols and 50k to 5M line rows in
// the order a DWARF conversion delivers them, and from 10k to 1M functions with five line rows
// each, in name and address order and in random order.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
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

// What a DWARF conversion hands the builders, unit by unit: the unit, its variables, its
// functions each with two parameters and a local (the same three names in every function, so
// their chains grow with the program), an address record for every function and variable, and
// the unit's line rows as two ascending sequences: every eighth function lies in a cold region
// below all the others, so each unit's first sequence lands below the rows of the units before.
struct dwarf_order_input {
  struct symbol {
    std::string name;
    std::uint32_t start, end, address;
    bool addressed;
  };
  struct row {
    std::uint32_t address, file, line;
  };
  std::vector<symbol> symbols;
  std::vector<row> rows;
};

constexpr std::uint32_t kVariablesPerUnit = 400;
constexpr std::uint32_t kFunctionsPerUnit = 150;
constexpr std::uint32_t kSymbolsPerUnit = 1 + kVariablesPerUnit + 4 * kFunctionsPerUnit;
constexpr std::uint32_t kRowsPerFunction = 8;
constexpr std::uint32_t kFunctionSize = 0x40;
constexpr std::uint32_t kColdEvery = 8;
constexpr std::uint32_t kColdBase = 0x1000;
constexpr std::uint32_t kHotBase = 0x4000000;
constexpr std::uint32_t kDataBase = 0x8000000;

dwarf_order_input make_dwarf_order(std::uint32_t symbols) {
  dwarf_order_input in;
  const std::uint32_t units = std::max<std::uint32_t>(1, symbols / kSymbolsPerUnit);
  std::uint32_t cold = kColdBase, hot = kHotBase, data = kDataBase;
  for (std::uint32_t u = 0; u < units; ++u) {
    const std::string unit = std::to_string(u);
    const std::uint32_t file = u + 1;
    in.symbols.push_back({"unit" + unit + ".c", cold, hot, 0, false});
    for (std::uint32_t v = 0; v < kVariablesPerUnit; ++v, data += 4)
      in.symbols.push_back({"var_" + unit + "_" + std::to_string(v), 0, 0xFFFFFFFF, data, true});
    std::vector<dwarf_order_input::row> cold_rows, hot_rows;
    for (std::uint32_t f = 0; f < kFunctionsPerUnit; ++f) {
      std::uint32_t& at = f % kColdEvery == 0 ? cold : hot;
      const std::uint32_t start = at, end = at + kFunctionSize - 1;
      at += kFunctionSize;
      in.symbols.push_back({"fn_" + unit + "_" + std::to_string(f), start, end, start, true});
      for (const char* local : {"x", "y", "t"}) in.symbols.push_back({local, start, end, 0, false});
      auto& rows = start < kHotBase ? cold_rows : hot_rows;
      for (std::uint32_t r = 0; r < kRowsPerFunction; ++r)
        rows.push_back({(start + r * kFunctionSize / kRowsPerFunction) >> 1, file, 10 * f + r});
    }
    in.rows.insert(in.rows.end(), cold_rows.begin(), cold_rows.end());
    in.rows.insert(in.rows.end(), hot_rows.begin(), hot_rows.end());
  }
  return in;
}

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// Time per record, and the heap the database holds per record at the end of the load, before
// the lists become trees.
void count_per_record(benchmark::State& state, std::size_t records, std::size_t heap) {
  state.counters["records"] = static_cast<double>(records);
  state.counters["time_per_record"] = benchmark::Counter(
      static_cast<double>(records),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap_bytes_per_record"] = static_cast<double>(heap) / static_cast<double>(records);
}

void bm_symbols_in_dwarf_order(benchmark::State& state) {
  const dwarf_order_input in = make_dwarf_order(static_cast<std::uint32_t>(state.range(0)));
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto c = std::make_unique<qdx::debug_context>();
    for (const auto& s : in.symbols) {
      qdx::PUT_DEBUG_SYMBOL(*c, 8, 0, 0, nullptr, s.start, s.end, s.address, {}, s.name, nullptr);
      if (s.addressed) qdx::PUT_DEBUG_ADDRESS(*c, s.address, c->db.new_symbol);
    }
    heap = heap_in_use() - before;
    qdx::symbol_list_to_tree(*c);
    qdx::address_list_to_tree(*c);
    benchmark::DoNotOptimize(c->db.symbol_root);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  count_per_record(state, in.symbols.size(), heap);
}
BENCHMARK(bm_symbols_in_dwarf_order)
    ->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void bm_lines_in_dwarf_order(benchmark::State& state) {
  const dwarf_order_input in = make_dwarf_order(static_cast<std::uint32_t>(state.range(0)));
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto c = std::make_unique<qdx::debug_context>();
    for (const auto& r : in.rows) qdx::PUT_DEBUG_LINE(*c, r.address, r.file, r.line);
    heap = heap_in_use() - before;
    qdx::line_list_to_tree(*c);
    benchmark::DoNotOptimize(c->db.lines.root);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  count_per_record(state, in.rows.size(), heap);
}
BENCHMARK(bm_lines_in_dwarf_order)
    ->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Functions named in address order, each with its address record and five line rows of its
// own, in that order (range(1) 0), or in random order with every row anywhere (1): each
// function brings five rows of the shuffled rows of all.
constexpr std::uint32_t kRowsPerListedFunction = 5;

struct functions_input {
  std::vector<std::string> names;
  std::vector<std::uint32_t> starts;
  std::vector<qdx::debug_line_row> rows;
};

functions_input make_functions(std::uint32_t count, bool random_order) {
  functions_input in;
  char name[16];
  for (std::uint32_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "fn_%07u", i);
    in.names.emplace_back(name);
    in.starts.push_back(kHotBase + i * kFunctionSize);
    for (std::uint32_t r = 0; r < kRowsPerListedFunction; ++r)
      in.rows.push_back({in.starts.back() + r * kFunctionSize / kRowsPerListedFunction, 1,
                         i * kRowsPerListedFunction + r + 1});
  }
  if (random_order) {
    std::mt19937 random(48);
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    functions_input shuffled;
    for (std::uint32_t i : order) {
      shuffled.names.push_back(std::move(in.names[i]));
      shuffled.starts.push_back(in.starts[i]);
    }
    shuffled.rows = std::move(in.rows);
    std::shuffle(shuffled.rows.begin(), shuffled.rows.end(), random);
    return shuffled;
  }
  return in;
}

void bm_functions_with_lines(benchmark::State& state) {
  const functions_input in =
      make_functions(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  const std::span<const qdx::debug_line_row> rows(in.rows);
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto c = std::make_unique<qdx::debug_context>();
    for (std::size_t i = 0; i < in.names.size(); ++i) {
      const std::uint32_t start = in.starts[i];
      qdx::PUT_DEBUG_SYMBOL(*c, qdx::kAttributeFunction, 0, 0, nullptr, start,
                            start + kFunctionSize - 1, start, {}, in.names[i], nullptr);
      qdx::PUT_DEBUG_ADDRESS(*c, start, c->db.new_symbol);
      qdx::put_debug_lines(*c, rows.subspan(i * kRowsPerListedFunction, kRowsPerListedFunction));
    }
    heap = heap_in_use() - before;
    qdx::lists_to_trees(*c);
    qdx::settle_trees(*c);
    benchmark::DoNotOptimize(c->db.symbol_root);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  // Per function, with its address record and rows.
  count_per_record(state, in.names.size(), heap);
}
BENCHMARK(bm_functions_with_lines)
    ->ArgNames({"functions", "random"})
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
