#include "loaders/elf_symbols.h"

#include <algorithm>
#include <optional>

namespace qdx {

namespace {

constexpr std::uint8_t STT_FUNC = 2;
constexpr std::uint8_t STT_FILE = 4;
constexpr std::uint8_t STB_LOCAL = 0;
constexpr std::uint16_t SHN_UNDEF = 0;
constexpr std::size_t kElf32SymSize = 16;
constexpr std::size_t kElf64SymSize = 24;

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name at an offset of the string table; nothing when it runs past it.
std::optional<std::string_view> name_at(std::span<const std::uint8_t> strtab,
                                        std::uint32_t offset) {
  if (offset >= strtab.size()) return std::nullopt;
  byte_reader r(strtab);
  r.seek(offset);
  const std::string_view name = r.cstring();
  if (!r.ok()) return std::nullopt;
  return name;
}

// Of the candidates, the one that every one of them agrees with on its address.
const function_symbol* agreed(std::span<const function_symbol* const> candidates) {
  if (candidates.empty()) return nullptr;
  for (const function_symbol* c : candidates)
    if (c->value != candidates.front()->value) return nullptr;
  return candidates.front();
}

}  // namespace

const function_symbol* function_symbols::find(std::string_view name, bool external,
                                              std::string_view unit_file) const {
  if (name.empty()) return nullptr;
  const auto first =
      std::lower_bound(functions.begin(), functions.end(), name,
                       [](const function_symbol& a, std::string_view b) { return a.name < b; });
  const auto last =
      std::upper_bound(first, functions.end(), name,
                       [](std::string_view a, const function_symbol& b) { return a < b.name; });
  std::vector<const function_symbol*> all;
  for (auto it = first; it != last; ++it) all.push_back(&*it);
  if (const function_symbol* only = agreed(all)) return only;
  std::vector<const function_symbol*> chosen;
  const std::string_view unit = last_component(unit_file);
  for (const function_symbol* c : all)
    if (external ? c->global : !c->global && last_component(files[c->file]) == unit)
      chosen.push_back(c);
  return agreed(chosen);
}

bool function_symbols::shares_entry(const function_symbol& f) const {
  const auto first =
      std::lower_bound(by_entry.begin(), by_entry.end(), f.value,
                       [this](std::uint32_t a, std::uint32_t value) { return functions[a].value < value; });
  for (auto it = first; it != by_entry.end() && functions[*it].value == f.value; ++it)
    if (functions[*it].name != f.name) return true;
  return false;
}

function_symbols read_function_symbols(std::span<const std::uint8_t> symtab,
                                       std::span<const std::uint8_t> strtab, bool elf64,
                                       byte_order order) {
  function_symbols table;
  table.files.emplace_back();
  const std::size_t entry = elf64 ? kElf64SymSize : kElf32SymSize;
  std::uint32_t file = 0;
  for (std::size_t at = 0; at + entry <= symtab.size(); at += entry) {
    byte_reader r(symtab.subspan(at, entry), order);
    const std::uint32_t name = r.u32();
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    if (!elf64) {
      value = r.u32();
      size = r.u32();
    }
    const std::uint8_t info = r.u8();
    r.u8();  // st_other
    const std::uint16_t section = r.u16();
    if (elf64) {
      value = r.u64();
      size = r.u64();
    }
    const auto type = static_cast<std::uint8_t>(info & 0xF);
    if (type == STT_FILE) {
      const std::optional<std::string_view> path = name_at(strtab, name);
      table.files.emplace_back(path.value_or(std::string_view()));
      file = static_cast<std::uint32_t>(table.files.size() - 1);
      continue;
    }
    if (type != STT_FUNC || section == SHN_UNDEF) continue;
    const std::optional<std::string_view> text = name_at(strtab, name);
    if (!text || text->empty()) continue;
    const bool global = (info >> 4) != STB_LOCAL;
    table.functions.push_back(
        {std::string(*text), static_cast<std::uint32_t>(value),
         static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX)), global,
         global ? 0 : file});
  }
  std::stable_sort(
      table.functions.begin(), table.functions.end(),
      [](const function_symbol& a, const function_symbol& b) { return a.name < b.name; });
  table.by_entry.resize(table.functions.size());
  for (std::size_t i = 0; i < table.by_entry.size(); ++i) table.by_entry[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(table.by_entry.begin(), table.by_entry.end(), [&table](std::uint32_t a, std::uint32_t b) {
    return table.functions[a].value < table.functions[b].value;
  });
  return table;
}

}  // namespace qdx
