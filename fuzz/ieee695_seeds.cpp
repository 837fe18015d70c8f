// Writes IEEE-695 modules for the IEEE-695 fuzz target's seed corpus (tools/make-fuzz-seeds.py
// runs it), through the tests' encoder: no producer of the format is installed. Each module is
// one file in the directory given; among them the modules whose block lengths lead back, which
// the fuzzer would hardly make of its own.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/loaders/ieee695_writer.h"

namespace {

using namespace qdx::test;

constexpr std::uint32_t kInt = 0x10;

std::vector<std::uint8_t> fields(const ieee695_writer& w) {
  return w.bytes;
}

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Data only: two sections, one chunk repeated.
ieee695_program data_only() {
  ieee695_program p;
  p.data = {{1, 0x100, {counting(16, 1), counting(4, 0x40)}}, {2, 0x400, {counting(8, 0x80)}, 3}};
  return p;
}

// Types, a function with a nested block, source lines and public symbols.
ieee695_program with_debug() {
  ieee695_program p = data_only();
  // A structure, a pointer to int, an array of 4 and an enumeration.
  ieee695_writer pair;
  pair.number(4).number(kInt).text("lo").number(0).number(kInt).text("hi").number(2);
  ieee695_writer row;
  row.number(kInt).number(3);
  ieee695_writer state;
  state.text("off").number(0).text("on").number(1);
  p.types = {{"pair", 0x100, 'S', fields(pair)},
             {"ptr", 0x101, 'P', fields(ieee695_writer().number(kInt))},
             {"row", 0x102, 'Z', fields(row)},
             {"state", 0x103, 'N', fields(state)}};
  p.module_variables = {{"counter", 8, kInt, 0x2000}, {"limit", 19, kInt, 0x2010}};
  ieee695_block inner{6, "inner", 4, 0, 0x120, 0x13F, {{"i", 1, kInt, 0xFFFFFFFA}}, {}, {}};
  ieee695_block main{4, "main", 8, 0x101, 0x100, 0x17F,
                     {{"i", 1, kInt, 0xFFFFFFFE}, {"p", 2, 0x101, 5}}, {inner}, {}};
  p.functions = {main};
  p.sources = {{"C:\\src\\main.c", {{10, 0x100}, {11, 0x104}, {12, 0x120}},
                {{"C:\\src\\util.h", {{3, 0x180}}, {}}}}};
  p.externals = {{"counter", 8, kInt, 0x2000}, {"start", 19, 0, 0x1C0, true}};
  return p;
}

bool write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ieee695_module_writer w;
  bool ok = write(dir + "/data-only.695", w.encode(data_only())) &&
            write(dir + "/with-debug.695", w.encode(with_debug()));
  for (const named_module& m : modules_whose_lengths_lead_back(with_debug()))
    ok = write(dir + "/" + m.name, m.bytes) && ok;
  return ok ? 0 : 1;
}
