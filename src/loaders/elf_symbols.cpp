#include "loaders/elf_symbols.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace qdx {

namespace {

constexpr std::uint8_t STT_NOTYPE = 0;
constexpr std::uint8_t STT_OBJECT = 1;
constexpr std::uint8_t STT_FUNC = 2;
constexpr std::uint8_t STT_FILE = 4;
constexpr std::uint8_t STB_LOCAL = 0;
constexpr std::uint8_t STB_WEAK = 2;
constexpr std::uint16_t SHN_UNDEF = 0;
constexpr char kSymbolVersion = '@';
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

// The Itanium C++ ABI's names: _Z, a nested name N ... E or one source name (its length, then
// its characters), L before the source name of an entity of internal linkage; an unnamed
// namespace is the source name _GLOBAL__N_1. A template's arguments follow its name in I ... E;
// a const member's nested name begins NK; ABI tags (B and a source name) follow the name they
// tag; a local name is Z, its function's encoding, E, then its own name.
constexpr std::string_view kMangledPrefix = "_Z";
constexpr char kNestedBegin = 'N';
constexpr char kNestedEnd = 'E';
constexpr char kInternalLinkage = 'L';
constexpr char kTemplateArguments = 'I';
constexpr char kLocalName = 'Z';
// A member's qualifiers, as they stand before its scope: volatile, const, then & or &&.
constexpr std::array<std::string_view, 12> kMemberQualifiers = {"",   "K",  "V",  "VK", "R",  "KR",
                                                                "VR", "VKR", "O", "KO", "VO", "VKO"};
constexpr char kAbiTag = 'B';
constexpr std::string_view kUnnamedNamespace = "_GLOBAL__N_1";
// A clone's suffix (name.part.0, name.constprop.0) names another function.
constexpr char kCloneSuffix = '.';

// -flto renames a function of internal linkage that its partitions share name.lto_priv.N, once
// for each partitioning, and may make it global: it is still the function of that name.
constexpr std::string_view kLtoPrivate = ".lto_priv.";
bool cut_lto_private(std::string_view& name) {
  bool cut = false;
  for (std::size_t at = name.rfind(kLtoPrivate); at != std::string_view::npos; at = name.rfind(kLtoPrivate)) {
    const std::string_view number = name.substr(at + kLtoPrivate.size());
    if (number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
      break;
    name = name.substr(0, at);
    cut = true;
  }
  return cut;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (std::isdigit(static_cast<unsigned char>(name.front())) != 0)) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

void append_source_name(std::string& out, std::string_view name) {
  out += std::to_string(name.size());
  out += name;
}

// Of the candidates, the one that every one of them agrees with on its address.
const function_symbol* agreed(std::span<const function_symbol* const> candidates) {
  if (candidates.empty()) return nullptr;
  for (const function_symbol* c : candidates)
    if (c->value != candidates.front()->value) return nullptr;
  return candidates.front();
}

// The first symbol of the sorted list whose name is not before the text.
std::vector<function_symbol>::const_iterator first_not_before(const std::vector<function_symbol>& sorted,
                                                             std::string_view text) {
  return std::lower_bound(sorted.begin(), sorted.end(), text,
                          [](const function_symbol& a, std::string_view b) { return a.name < b; });
}

}  // namespace

const function_symbol* function_symbols::find(std::string_view name, bool external,
                                              std::string_view unit_file) const {
  if (name.empty()) return nullptr;
  const auto first = first_not_before(functions, name);
  const auto last =
      std::upper_bound(first, functions.end(), name,
                       [](std::string_view a, const function_symbol& b) { return a < b.name; });
  std::vector<const function_symbol*> all;
  for (auto it = first; it != last; ++it) all.push_back(&*it);
  if (all.empty() && !external) {
    // The names that begin with this one follow it in order, -flto's renamings among them.
    auto suffix = [name](const function_symbol& f) { return std::string_view(f.name).substr(name.size()); };
    auto it = last;
    while (it != functions.end() && it->name.starts_with(name) && suffix(*it) < kLtoPrivate) ++it;
    for (; it != functions.end() && it->name.starts_with(name) && suffix(*it).starts_with(kLtoPrivate); ++it) {
      std::string_view given = it->name;
      if (cut_lto_private(given) && given == name) all.push_back(&*it);
    }
    return agreed(all);
  }
  const std::string_view unit = last_component(unit_file);
  if (const function_symbol* only = agreed(all)) {
    // A local the table files under another unit's file, where it files this unit's locals under
    // its own, is that unit's static, not this one's.
    if (external || only->global || last_component(files[only->file]) == unit ||
        std::none_of(files.begin(), files.end(), [unit](const std::string& f) { return last_component(f) == unit; }))
      return only;
    return nullptr;
  }
  std::vector<const function_symbol*> chosen;
  for (const function_symbol* c : all)
    if (external ? c->global : !c->global && last_component(files[c->file]) == unit)
      chosen.push_back(c);
  return agreed(chosen);
}

bool function_symbols::mangles(const cxx_scope& scope, std::string_view name) {
  // A constructor is mangled C1, C2, never by its name.
  if (!scope.parts.empty() && scope.parts.back().is_class && scope.parts.back().name == name) return false;
  // gcc numbers an unnamed class in a way the DWARF does not say.
  return is_identifier(name) && std::all_of(scope.parts.begin(), scope.parts.end(), [](const cxx_scope::part& n) {
           return n.is_class ? is_identifier(n.name) : n.name.empty() || is_identifier(n.name);
         });
}

const function_symbol* function_symbols::find_internal(const cxx_scope& scope, std::string_view name,
                                                       std::string_view unit_file) const {
  if (!mangles(scope, name)) return nullptr;
  std::string parts;
  for (const cxx_scope::part& n : scope.parts) append_source_name(parts, n.name.empty() ? kUnnamedNamespace : n.name);
  const bool member = !scope.parts.empty() && scope.parts.back().is_class;
  const bool local = !scope.local.empty();
  // A local name begins with its function's encoding.
  std::string outer(kMangledPrefix);
  if (local) {
    outer += kLocalName;
    outer += scope.local.substr(kMangledPrefix.size());
    outer += kNestedEnd;
  }
  // A static function says L; one of an unnamed namespace need not, a member never does. A
  // member's qualifiers come before its scope.
  std::vector<std::string> prefixes;
  for (const bool internal : {true, false}) {
    if (internal && (member || local)) continue;
    if (!internal && scope.parts.empty()) continue;
    for (const std::string_view qualifiers : kMemberQualifiers) {
      if (!qualifiers.empty() && !member) continue;
      std::string prefix = outer;
      if (!scope.parts.empty()) prefix += kNestedBegin;
      prefix += qualifiers;
      prefix += parts;
      if (internal) prefix += kInternalLinkage;
      append_source_name(prefix, name);
      prefixes.push_back(std::move(prefix));
    }
  }
  const std::string_view unit = last_component(unit_file);
  std::vector<const function_symbol*> chosen;
  for (const std::string& prefix : prefixes) {
    for (auto it = first_not_before(functions, prefix); it != functions.end() && it->name.starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(it->name).substr(prefix.size());
      const bool renamed = cut_lto_private(rest);
      const std::string_view file = last_component(files[it->file]);
      if ((it->global && !renamed) || (!file.empty() && file != unit)) continue;
      if (rest.find(kCloneSuffix) != std::string_view::npos) continue;
      if (scope.parts.empty() && !rest.empty() && rest.front() == kTemplateArguments) continue;
      // A nested name ends after the name, or after its ABI tags (B5cxx11), not in a deeper one.
      if (!scope.parts.empty() && (rest.empty() || (rest.front() != kNestedEnd && rest.front() != kAbiTag))) continue;
      chosen.push_back(&*it);
    }
  }
  return agreed(chosen);
}

std::string_view function_symbols::mangled_name_at(std::uint32_t entry) const {
  const auto first =
      std::lower_bound(by_entry.begin(), by_entry.end(), entry,
                       [this](std::uint32_t a, std::uint32_t value) { return functions[a].value < value; });
  std::string_view found;
  for (auto it = first; it != by_entry.end() && functions[*it].value == entry; ++it) {
    std::string_view name = functions[*it].name;
    if (!name.starts_with(kMangledPrefix)) continue;
    name = name.substr(0, name.find(kCloneSuffix));
    if (!found.empty() && found != name) return {};
    found = name;
  }
  return found;
}

const function_symbol* function_symbols::find_object(const cxx_scope& scope, std::string_view name,
                                                     std::string_view linkage) const {
  std::string wanted(linkage);
  if (wanted.empty() && !scope.parts.empty()) {
    // An object of a namespace: _ZN, each namespace's source name, its own, E.
    if (!mangles(scope, name) || !scope.local.empty() ||
        std::any_of(scope.parts.begin(), scope.parts.end(), [](const cxx_scope::part& n) { return n.is_class; }))
      return nullptr;
    wanted = kMangledPrefix;
    wanted += kNestedBegin;
    for (const cxx_scope::part& n : scope.parts) append_source_name(wanted, n.name.empty() ? kUnnamedNamespace : n.name);
    append_source_name(wanted, name);
    wanted += kNestedEnd;
  } else if (wanted.empty()) {
    wanted = name;
  }
  if (wanted.empty()) return nullptr;
  std::vector<const function_symbol*> all;
  for (auto it = first_not_before(objects, wanted); it != objects.end() && it->name == wanted; ++it) all.push_back(&*it);
  return agreed(all);
}

bool function_symbols::defines_global_function(std::string_view name) const {
  for (auto it = first_not_before(functions, name); it != functions.end() && it->name == name; ++it)
    if (it->global) return true;
  return false;
}

bool function_symbols::refers_to(std::string_view name) const {
  return std::binary_search(undefined.begin(), undefined.end(), name, std::less<>());
}

bool function_symbols::shares_entry(const function_symbol& f) const {
  const auto first =
      std::lower_bound(by_entry.begin(), by_entry.end(), f.value,
                       [this](std::uint32_t a, std::uint32_t value) { return functions[a].value < value; });
  for (auto it = first; it != by_entry.end() && functions[*it].value == f.value; ++it)
    if (functions[*it].name != f.name) return true;
  return false;
}

namespace {

// The last name of an Itanium nested name of data, _ZN<length><name>...E (_ZN2ns5levelE gives
// level); empty for anything else.
std::string_view last_nested_name(std::string_view n) {
  if (!n.starts_with("_ZN")) return {};
  std::size_t at = 3;
  std::string_view last;
  // A name of internal linkage has an L before it (_ZN3cfgL1vE).
  const auto name_at = [&n](std::size_t i) {
    return i < n.size() && (std::isdigit(static_cast<unsigned char>(n[i])) ||
                            (n[i] == 'L' && i + 1 < n.size() && std::isdigit(static_cast<unsigned char>(n[i + 1]))));
  };
  while (name_at(at)) {
    if (n[at] == 'L') ++at;
    std::size_t length = 0;
    while (at < n.size() && std::isdigit(static_cast<unsigned char>(n[at])) && length < n.size())
      length = length * 10 + static_cast<std::size_t>(n[at++] - '0');
    if (length == 0 || length > n.size() - at) return {};
    last = n.substr(at, length);
    at += length;
  }
  return at + 1 == n.size() && n[at] == 'E' ? last : std::string_view();
}

}  // namespace

bool function_symbols::places_at_zero(std::string_view name, std::string_view linkage, bool in_function,
                                      std::string_view function, bool external, std::string_view unit_file) const {
  if (name.empty()) return false;
  const std::string_view unit = last_component(unit_file);
  const bool unit_files_locals =
      std::any_of(files.begin(), files.end(), [unit](const std::string& f) { return last_component(f) == unit; });
  // The symbol of this unit's object: a global for an external one, this unit's local for a static.
  const auto owned = [&](const zero_symbol& z) {
    if (external) return z.global;
    return !z.global && (!unit_files_locals || last_component(files[z.file]) == unit);
  };
  const std::string encoded = std::to_string(name.size()) + std::string(name);
  return std::any_of(at_zero.begin(), at_zero.end(), [&](const zero_symbol& z) {
    std::string_view n = z.name;
    cut_lto_private(n);  // -flto's renaming of a static
    // A linkage name is the object's one name in the program, whatever its symbol's binding (a
    // C++ inline function's static is unique or weak).
    if (!linkage.empty()) return n == linkage;
    if (!owned(z) && !(in_function && n.starts_with("_ZZ"))) return false;
    if (!in_function) return n == name || n == "_ZL" + encoded || last_nested_name(n) == name;
    if (n.size() > name.size() + 1 && n.starts_with(name) && n[name.size()] == '.' &&
        std::isdigit(static_cast<unsigned char>(n[name.size() + 1])))
      return true;
    if (n.size() > name.size() && n.ends_with(name) && n[n.size() - name.size() - 1] == '.') {
      const std::string_view owner = n.substr(0, n.size() - name.size() - 1);
      return function.empty() || owner == function;
    }
    // _ZZ<function>E<name>, with a discriminator _<n> after it where the function has several.
    if (!n.starts_with("_ZZ")) return false;
    const std::size_t at = n.rfind("E" + encoded);
    if (at == std::string_view::npos) return false;
    const std::size_t after = at + 1 + encoded.size();
    return after == n.size() || n[after] == '_';
  });
}

bool function_symbols::object_at_zero() const {
  return std::any_of(at_zero.begin(), at_zero.end(), [](const zero_symbol& z) { return z.object && z.size != 0; });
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
    const std::optional<std::string_view> text = name_at(strtab, name);
    if (!text) ++table.names_outside;
    if (type == STT_FILE) {
      table.files.emplace_back(text.value_or(std::string_view()));
      file = static_cast<std::uint32_t>(table.files.size() - 1);
      continue;
    }
    const bool global = (info >> 4) != STB_LOCAL;
    const bool named = text && !text->empty();
    // A linker's version suffix (stdout@GLIBC_2.2.5) is no part of a data name.
    const std::string_view unversioned = named ? text->substr(0, text->find(kSymbolVersion)) : std::string_view();
    const auto size32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
    const bool data = type == STT_OBJECT || type == STT_NOTYPE;
    if (named && section != SHN_UNDEF) {
      if (!global && (type == STT_FUNC || data)) table.has_locals = true;
      if (value == 0 && data)
        table.at_zero.push_back({std::string(unversioned), section, type == STT_OBJECT, size32, global, global ? 0 : file});
    }
    if (section == SHN_UNDEF) {
      // A weak declaration nothing defines; an import is another program's, which names no
      // external of this one.
      if ((info >> 4) == STB_WEAK && named) table.undefined.emplace_back(unversioned);
      continue;
    }
    // A data object, or a name a linker script or an assembly unit gives an address alone
    // (_end, a device register at an absolute address).
    if (data && global) {
      // An absolute value past 32 bits is no place in the program; cut, it would name another.
      if (!unversioned.empty() && value <= UINT32_MAX)
        table.objects.push_back({std::string(unversioned), static_cast<std::uint32_t>(value), size32, true, 0, section});
      continue;
    }
    if (type != STT_FUNC || !named) continue;
    table.functions.push_back(
        {std::string(*text), static_cast<std::uint32_t>(value), size32, global, global ? 0 : file, section});
  }
  std::stable_sort(
      table.functions.begin(), table.functions.end(),
      [](const function_symbol& a, const function_symbol& b) { return a.name < b.name; });
  std::stable_sort(
      table.objects.begin(), table.objects.end(),
      [](const function_symbol& a, const function_symbol& b) { return a.name < b.name; });
  std::sort(table.undefined.begin(), table.undefined.end());
  table.by_entry.resize(table.functions.size());
  for (std::size_t i = 0; i < table.by_entry.size(); ++i) table.by_entry[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(table.by_entry.begin(), table.by_entry.end(), [&table](std::uint32_t a, std::uint32_t b) {
    return table.functions[a].value < table.functions[b].value;
  });
  return table;
}

}  // namespace qdx
