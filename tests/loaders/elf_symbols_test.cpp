#include "loaders/elf_symbols.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "loader_support.h"
#include "section_builder.h"

namespace qdx {
namespace {

using bytes = std::vector<std::uint8_t>;
using listed =
    std::tuple<std::string, std::uint32_t, std::uint32_t, bool>;  // name, value, size, global

// A section's bytes as readelf places it in the file.
bytes section_of(const std::string& elf, const bytes& file, const std::string& name) {
  const std::string headers = test::tool_output(QDX_READELF, "-SW", elf);
  const std::regex header(R"(\] )" + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                          R"( +\w+ +[0-9a-f]+ ([0-9a-f]+) ([0-9a-f]+))");
  std::smatch m;
  if (!std::regex_search(headers, m, header)) return {};
  const std::size_t offset = std::stoul(m[1].str(), nullptr, 16);
  const std::size_t size = std::stoul(m[2].str(), nullptr, 16);
  return bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// The defined functions of the symbol table as readelf lists them.
std::multiset<listed> readelf_functions(const std::string& elf) {
  std::multiset<listed> found;
  std::istringstream lines(test::tool_output(QDX_READELF, "-sW", elf));
  const std::regex row(R"(^ *\d+: ([0-9a-f]+) +(\d+) FUNC +(\w+) +\w+ +(\w+) (\S+)$)");
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, m, row) || m[4] == "UND") continue;
    found.insert({m[5], static_cast<std::uint32_t>(std::stoull(m[1], nullptr, 16)),
                  static_cast<std::uint32_t>(std::stoul(m[2])), m[3] != "LOCAL"});
  }
  return found;
}

// Both classes in both byte orders, against readelf's reading of the same file.
TEST(function_symbols, are_read_as_readelf_lists_them) {
  for (const char* fixture :
       {"gcc_x64_o2_split_dwarf4", "gcc_i386_dwarf4", "clang_ppc32_dwarf4", "clang_ppc64_dwarf3"}) {
    SCOPED_TRACE(fixture);
    const std::string elf = test::fixture_path(fixture);
    const bytes file = test::read_bytes(elf);
    ASSERT_FALSE(file.empty());
    const bool elf64 = file.at(4) == 2;
    const byte_order order = file.at(5) == 2 ? byte_order::big : byte_order::little;
    const function_symbols table = read_function_symbols(
        section_of(elf, file, ".symtab"), section_of(elf, file, ".strtab"), elf64, order);
    std::multiset<listed> read;
    for (const function_symbol& f : table.functions)
      read.insert({f.name, f.value, f.size, f.global});
    const std::multiset<listed> reference = readelf_functions(elf);
    EXPECT_GT(reference.size(), 3U);
    EXPECT_EQ(read, reference);
  }
}

// A little-endian ELF32 symbol table, its null symbol first, and its string table.
struct symbol_table_bytes {
  test::section_builder strtab, symtab;
  symbol_table_bytes() {
    strtab.u8(0);
    symtab.u32(0).u32(0).u32(0).u8(0).u8(0).u16(0);
  }
  std::uint32_t text(std::string_view t) {
    const auto at = static_cast<std::uint32_t>(strtab.size());
    strtab.text(t);
    return at;
  }
  void symbol(std::uint32_t name, std::uint32_t value, std::uint32_t size, std::uint8_t info,
              std::uint16_t section = 1) {
    symtab.u32(name).u32(value).u32(size).u8(info).u8(0).u16(section);
  }
  function_symbols read() const { return read_function_symbols(symtab.bytes, strtab.bytes, false, byte_order::little); }
};

// How a name finds its one function, and when it finds none.
TEST(function_symbols, a_name_finds_its_one_function_or_none) {
  // The STT_FILE symbols before the locals name their files.
  symbol_table_bytes t;
  auto text = [&t](std::string_view name) { return t.text(name); };
  auto symbol = [&t](std::uint32_t name, std::uint32_t value, std::uint32_t size, std::uint8_t info,
                     std::uint16_t section = 1) { t.symbol(name, value, size, info, section); };
  constexpr std::uint8_t local_function = 0x02, global_function = 0x12, weak_function = 0x22,
                         file = 0x04, object = 0x11;
  symbol(text("src/a.c"), 0, 0, file, 0xFFF1);
  symbol(text("helper"), 0x1000, 0x10, local_function);
  symbol(text("alias"), 0x1100, 0x10, local_function);
  symbol(text("b.c"), 0, 0, file, 0xFFF1);
  symbol(text("helper"), 0x2000, 0x20, local_function);
  symbol(text("twice"), 0x2100, 0x8, local_function);
  symbol(text("twice"), 0x2200, 0x8, local_function);
  symbol(text("lonely"), 0x2300, 0x8, local_function);
  symbol(text("alias"), 0x1100, 0x10, global_function);
  symbol(text("run"), 0x3000, 0x40, global_function);
  symbol(text("hook"), 0x3100, 0x4, weak_function);
  // -flto's names of functions of internal linkage its partitions share, made global.
  symbol(text("spill.lto_priv.0"), 0x3200, 0x10, global_function);
  symbol(text("twin.lto_priv.0"), 0x3300, 0x10, global_function);
  symbol(text("twin.lto_priv.1"), 0x3400, 0x10, global_function);
  symbol(text("deep.lto_priv.1.lto_priv.0"), 0x3500, 0x10, global_function);
  symbol(text("spilled.lto_priv.0"), 0x3600, 0x10, global_function);
  symbol(text("data"), 0x4000, 0x4, object);
  symbol(text("imported"), 0, 0, global_function, 0);
  symbol(text("maybe"), 0, 0, 0x21, 0);  // a weak object defined nowhere
  symbol(static_cast<std::uint32_t>(t.strtab.size() + 5), 0x5000, 4,
         global_function);                // name past the table
  t.symtab.u32(text("cut")).u32(0x6000);  // a last entry the section's end cuts
  const function_symbols table = t.read();

  struct find_case {
    const char* name;
    bool external;
    const char* unit;
    std::uint32_t want;  // 0: none
  };
  const find_case cases[] = {
      {"run", true, "a.c", 0x3000},
      {"run", false, "elsewhere.c", 0x3000},
      {"hook", true, "a.c", 0x3100},
      {"helper", false, "/home/me/src/a.c", 0x1000},
      {"helper", false, "b.c", 0x2000},
      {"helper", false, "c.c", 0},
      {"helper", true, "a.c", 0},
      {"alias", false, "c.c", 0x1100},
      {"twice", false, "b.c", 0},
      {"data", true, "a.c", 0},
      {"imported", true, "a.c", 0},
      {"cut", true, "a.c", 0},
      {"", true, "a.c", 0},
      {"spill", false, "a.c", 0x3200},
      {"spill", true, "a.c", 0},
      {"twin", false, "a.c", 0},
      {"deep", false, "a.c", 0x3500},
      {"spil", false, "a.c", 0},
      // b.c's static is not a.c's, whose locals the table files under a.c; a unit the table
      // files nothing under takes the one it has.
      {"lonely", false, "a.c", 0},
      {"lonely", false, "b.c", 0x2300},
      {"lonely", false, "c.c", 0x2300},
  };
  for (const find_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + c.unit);
    const function_symbol* f = table.find(c.name, c.external, c.unit);
    EXPECT_EQ(f != nullptr ? f->value : 0, c.want);
  }
  EXPECT_EQ(table.functions.size(), 14U);
  // What the program declares weak and defines nowhere; an import is not.
  EXPECT_FALSE(table.refers_to("imported"));
  EXPECT_TRUE(table.refers_to("maybe"));
  EXPECT_FALSE(table.refers_to("run"));
  EXPECT_FALSE(table.refers_to("maybe2"));
}

// The data symbols at 0 tell which object is there, in the names gcc, clang and g++ give them
// (readelf -s of their builds), and whose: an external's symbol is global, a static's a local of
// its unit's file.
TEST(function_symbols, the_object_at_0_is_known_by_its_symbol_there) {
  symbol_table_bytes t;
  constexpr std::uint8_t file = 0x04, local_object = 0x01, global_object = 0x11, global_label = 0x10;
  constexpr std::uint16_t data = 2, code = 1, absolute = 0xFFF1;
  const struct {
    const char* name;
    std::uint32_t value;
    std::uint8_t info;
    std::uint16_t section;
  } rows[] = {
      {"a.c", 0, file, absolute},
      {"s", 0, local_object, data},
      {"counter.0", 0, local_object, data},
      {"count_calls.counter", 0, local_object, data},
      {"_ZZ4mainE7counter", 0, local_object, data},
      {"_ZL5sfile", 0, local_object, data},
      {"_ZN12_GLOBAL__N_14anonE", 0, local_object, data},
      {"_ZN3cfgL1vE", 0, local_object, data},
      {"cnt.lto_priv.0", 0, local_object, data},
      {"b.c", 0, file, absolute},
      {"kept", 0, global_object, data},
      {"_ZN2ns5levelE", 0, global_object, data},
      {"_ZN1S1mE", 0, global_object, data},
      {"_ZZ3ifnvE1z", 0, 0xA1, data},  // STB_GNU_UNIQUE: an inline function's static
      {"_stext", 0, global_label, code},
      {"later", 8, global_object, data},
  };
  for (const auto& r : rows) t.symbol(t.text(r.name), r.value, r.info == file ? 0 : 4, r.info, r.section);
  const function_symbols table = t.read();
  EXPECT_EQ(table.at_zero.size(), 13U);
  EXPECT_TRUE(table.has_locals);
  EXPECT_TRUE(table.object_at_zero());

  struct at_zero_case {
    const char* name;
    const char* linkage;
    bool in_function;
    const char* function;
    bool external;
    const char* unit;
    bool want;
  };
  const at_zero_case cases[] = {
      {"kept", "", false, "", true, "b.c", true},
      {"kept", "", false, "", false, "b.c", false},  // a static of the name is not the global
      {"s", "", false, "", false, "a.c", true},
      {"s", "", false, "", false, "b.c", false},  // another unit's static
      {"s", "", false, "", true, "a.c", false},   // the external is not a.c's static
      {"level", "", false, "", true, "x.cc", true},
      {"level", "_ZN2ns5levelE", false, "", true, "x.cc", true},
      {"sfile", "", false, "", false, "a.c", true},
      {"anon", "", false, "", false, "a.c", true},
      {"v", "", false, "", false, "a.c", true},      // g++'s namespace static, L before its name
      {"cnt", "", false, "", false, "a.c", true},    // -flto's renaming
      {"m", "_ZN1S1mE", false, "", true, "b.c", true},
      {"m", "_ZN1T1mE", false, "", true, "b.c", false},  // another class's m
      {"z", "", true, "ifn", false, "x.cc", true},
      {"z", "_ZZ3ifnvE1z", true, "ifn", false, "x.cc", true},
      {"counter", "", true, "", false, "a.c", true},
      {"counter", "", true, "count_calls", false, "a.c", true},
      {"counter", "", true, "main", false, "a.c", true},
      {"counter", "", false, "", true, "a.c", false},  // a global counter is no function's static
      {"counter", "", false, "", false, "a.c", false},
      {"count", "", true, "", false, "a.c", false},
      {"ounter", "", true, "", false, "a.c", false},
      {"_stext", "", false, "", true, "b.c", true},
      {"later", "", false, "", true, "b.c", false},
      {"", "", false, "", true, "b.c", false},
  };
  for (const at_zero_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.function + " of " + c.unit);
    EXPECT_EQ(table.places_at_zero(c.name, c.linkage, c.in_function, c.function, c.external, c.unit), c.want);
  }
}

// A C++ function of internal linkage by its name and namespaces, against the mangled names gcc
// gives such functions (readelf -s of gcc's builds).
TEST(function_symbols, a_function_of_internal_linkage_is_found_by_its_mangled_name) {
  symbol_table_bytes t;
  constexpr std::uint8_t local_function = 0x02, global_function = 0x12, file = 0x04;
  auto symbol = [&t](std::string_view name, std::uint32_t value, std::uint8_t info) {
    t.symbol(t.text(name), value, 0x10, info, info == file ? 0xFFF1 : 1);
  };
  symbol("a.cpp", 0, file);
  symbol("_ZL5counti", 0x1000, local_function);
  symbol("_ZL5counti.part.0", 0x1010, local_function);
  symbol("_ZL5countIiEvT_", 0x1020, local_function);
  symbol("_ZN12_GLOBAL__N_15countEv", 0x1100, local_function);
  symbol("_ZN6shapesL5countEi", 0x1200, local_function);
  symbol("_ZN6shapes5inner5countEv", 0x1300, local_function);
  symbol("_ZL4pairi", 0x1400, local_function);
  symbol("_ZL4paird", 0x1410, local_function);
  symbol("_ZN12_GLOBAL__N_14Anon2s2EPii", 0x1500, local_function);
  symbol("_ZNK12_GLOBAL__N_14Anon3getEv", 0x1510, local_function);
  symbol("_ZZ4icflPiiEN2LC2f2ES_i", 0x1520, local_function);
  symbol("_ZN8._anon_33am2EPii", 0x1530, local_function);
  symbol("_ZN12_GLOBAL__N_14Anon4nameB5cxx11Ev", 0x1540, local_function);
  symbol("_ZN12_GLOBAL__N_14Anon3get5innerEv", 0x1550, local_function);
  symbol("_ZN12_GLOBAL__N_14AnonC2Ei", 0x1560, local_function);
  symbol("_ZNV12_GLOBAL__N_14Anon2vmEPii", 0x1570, local_function);
  symbol("_ZNVKO12_GLOBAL__N_14Anon2rqEPii", 0x1580, local_function);
  symbol("b.cpp", 0, file);
  symbol("_ZL5tallyv", 0x2000, local_function);
  symbol("_ZL5tallyi", 0x3000, global_function);
  // -flto names no file.
  symbol("", 0, file);
  symbol("_ZL2sbPii", 0x4000, local_function);
  symbol("_ZL2xsPii.lto_priv.0", 0x4100, global_function);
  symbol("_ZN12_GLOBAL__N_12xuEPii.lto_priv.0.lto_priv.0", 0x4200, global_function);
  symbol("_ZL2xcPii.constprop.0.lto_priv.0", 0x4300, global_function);
  const function_symbols table = t.read();

  struct find_case {
    const char* what;
    cxx_scope scope;
    const char* name;
    const char* unit;
    std::uint32_t want;  // 0: none
  };
  const cxx_scope::part unnamed{"", false};
  const cxx_scope::part anon_class{"Anon", true};
  const find_case cases[] = {
      {"static, neither its clone nor a template of its name", {}, "count", "a.cpp", 0x1000},
      {"in an unnamed namespace", {"", {unnamed}}, "count", "a.cpp", 0x1100},
      {"static in a namespace", {"", {{"shapes"}}}, "count", "a.cpp", 0x1200},
      {"in nested namespaces", {"", {{"shapes"}, {"inner"}}}, "count", "a.cpp", 0x1300},
      {"in a namespace it is not in", {"", {{"inner"}}}, "count", "a.cpp", 0},
      {"of another file", {}, "count", "b.cpp", 0},
      {"of its own file only", {}, "tally", "b.cpp", 0x2000},
      {"overloads at two addresses", {}, "pair", "a.cpp", 0},
      {"an operator", {}, "operator+", "a.cpp", 0},
      {"no name", {}, "", "a.cpp", 0},
      {"a member of a class in an unnamed namespace", {"", {unnamed, anon_class}}, "s2", "a.cpp", 0x1500},
      {"a const member, not the part of a deeper name", {"", {unnamed, anon_class}}, "get", "a.cpp", 0x1510},
      {"a local class's member", {"_Z4icflPii", {{"LC", true}}}, "f2", "a.cpp", 0x1520},
      {"a local class of another function", {"_Z4mainv", {{"LC", true}}}, "f2", "a.cpp", 0},
      {"an unnamed class's member, which gcc numbers", {"", {{"", true}}}, "am2", "a.cpp", 0},
      {"of no named file, as -flto leaves it", {}, "sb", "<artificial>", 0x4000},
      {"a member with an ABI tag", {"", {unnamed, anon_class}}, "name", "a.cpp", 0x1540},
      {"a member of a class in a class", {"", {unnamed, {"Anon", true}, {"get", true}}}, "inner", "a.cpp", 0x1550},
      {"a volatile member", {"", {unnamed, anon_class}}, "vm", "a.cpp", 0x1570},
      {"a const volatile && member", {"", {unnamed, anon_class}}, "rq", "a.cpp", 0x1580},
      {"renamed by -flto and made global", {}, "xs", "<artificial>", 0x4100},
      {"renamed twice by -flto", {"", {unnamed}}, "xu", "<artificial>", 0x4200},
      {"a clone renamed by -flto", {}, "xc", "<artificial>", 0},
  };
  for (const find_case& c : cases) {
    SCOPED_TRACE(c.what);
    const function_symbol* f = table.find_internal(c.scope, c.name, c.unit);
    EXPECT_EQ(f != nullptr ? f->value : 0, c.want);
  }
  // What no mangled name of its own spells cannot be looked for, nor said to be absent.
  struct mangles_case {
    const char* what;
    cxx_scope scope;
    const char* name;
    bool mangles;
  };
  const mangles_case mangled[] = {
      {"a member", {"", {unnamed, anon_class}}, "s2", true},
      {"a constructor, mangled C1 or C2", {"", {unnamed, anon_class}}, "Anon", false},
      {"a destructor", {"", {unnamed, anon_class}}, "~Anon", false},
      {"a member of an unnamed class", {"", {{"", true}}}, "am2", false},
      {"a member of a template", {"", {{"TT<int>", true}}}, "other", false},
  };
  for (const mangles_case& c : mangled) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(function_symbols::mangles(c.scope, c.name), c.mangles);
  }
}

}  // namespace
}  // namespace qdx
