// The functions and global data objects of an ELF file's symbol table, by name. Where the DWARF
// describes a function with no code of its own (gcc folds identical functions and leaves the DIE
// of one without a low PC), or declares an object that only a unit built without debug
// information defines, the symbol table still says where the linker put it. No state: the table
// is its caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_cursor.h"

namespace qdx {

struct function_symbol {
  std::string name;
  std::uint32_t value = 0;  // the low 32 bits of st_value
  std::uint32_t size = 0;
  bool global = false;     // any binding but STB_LOCAL
  std::uint32_t file = 0;  // a local's STT_FILE symbol before it, by its place in files; 0 none
  std::uint16_t section = 0;  // st_shndx
};

// Where a C++ name is declared, for its mangled name: the namespaces and classes it lies in,
// outermost first (an unnamed namespace's name empty), inside the function whose mangled name
// local gives when it is a local class's member.
struct cxx_scope {
  struct part {
    std::string_view name;
    bool is_class = false;
  };
  std::string_view local;
  std::vector<part> parts;
};

// A data symbol (STT_OBJECT or STT_NOTYPE, of any binding) whose value is 0.
struct zero_symbol {
  std::string name;
  std::uint16_t section = 0;  // st_shndx
  bool object = false;        // STT_OBJECT
  std::uint32_t size = 0;
  bool global = false;     // any binding but STB_LOCAL
  std::uint32_t file = 0;  // a local's STT_FILE symbol before it, by its place in files; 0 none
};

struct function_symbols {
  std::vector<function_symbol> functions;  // sorted by name
  std::vector<function_symbol> objects;    // the global STT_OBJECT and STT_NOTYPE ones, by name
  std::vector<std::string> files;          // files[0] is no file
  std::vector<std::string> undefined;      // the names declared weak and defined nowhere, sorted
  std::size_t names_outside = 0;           // symbols passed over: their names lie outside the string table
  // Where memory starts at 0, these tell an object there from one the linker dropped and left
  // there; a table stripped of its local symbols tells that of external objects only.
  std::vector<zero_symbol> at_zero;
  bool has_locals = false;  // a named local function, object or label

  // Nothing a load can use: no function, no global object, no weak name, nothing at 0.
  bool empty() const { return functions.empty() && objects.empty() && undefined.empty() && at_zero.empty(); }
  // The symbol of the function the name gives: the only one of that name (for a function of
  // internal linkage not a local filed under another unit's file where the table has this
  // unit's file too), else the only global one for an external function, else the only local
  // one of the file whose last path component is the unit's; several that agree on their
  // address count as one. A function of internal linkage no symbol names as it is may be one
  // -flto renamed name.lto_priv.N. Null when none or no choice.
  const function_symbol* find(std::string_view name, bool external,
                              std::string_view unit_file) const;
  // The function of internal linkage (static, in an unnamed namespace, a member of a class in
  // one or of a local class) that a C++ name gives, which gcc describes by its name alone: the
  // only local one of the unit's file (or of no named file, as -flto leaves them) whose mangled
  // name (the Itanium C++ ABI's, or -flto's renaming of it) is the name in the scope given, with
  // any qualifiers and parameters; several that agree on their address count as one. Null when
  // none or no choice, and for a name or a scope's name that is no identifier (an operator, a
  // template, an unnamed class).
  const function_symbol* find_internal(const cxx_scope& scope, std::string_view name,
                                       std::string_view unit_file) const;
  // Whether find_internal can make the mangled name of a name in a scope.
  static bool mangles(const cxx_scope& scope, std::string_view name);
  // The mangled name of the one function entered at an address, without a clone's suffix; empty
  // when none or several.
  std::string_view mangled_name_at(std::uint32_t entry) const;
  // Whether a global function of the name is defined.
  bool defines_global_function(std::string_view name) const;
  // Whether the program declares the name weak and defines it nowhere.
  bool refers_to(std::string_view name) const;
  // Whether a function of another name begins where f does (f an alias of its code).
  bool shares_entry(const function_symbol& f) const;
  // The global data object a declaration stands for: by its linkage name when it has one, else
  // by its name in the namespaces given (mangled when there are any); a symbol versioned by the
  // linker (stdout@GLIBC_2.2.5, copied into the program) counts by the name before '@'. Null
  // when none, or several that disagree on their address.
  const function_symbol* find_object(const cxx_scope& scope, std::string_view name,
                                     std::string_view linkage) const;

  // Whether a data symbol at 0 is the object of the name: for an object of a unit or namespace,
  // the name, its linkage name, or g++'s mangled name of it (_ZL<name>, _ZN...<name>E); for a
  // function's static, gcc's name.N, clang's function.name (of the function given, or of any
  // where none is), or a C++ _ZZ...E<name>; -flto's renaming of a static (.lto_priv.N) cut. An
  // external object's symbol is a global one; a static's a local one filed under the unit's file
  // (or any, where the table files nothing under it). Where the object has a linkage name, that
  // alone.
  bool places_at_zero(std::string_view name, std::string_view linkage, bool in_function,
                      std::string_view function, bool external, std::string_view unit_file) const;
  // Whether an object with bytes lies at 0 by the table.
  bool object_at_zero() const;

  std::vector<std::uint32_t> by_entry;  // positions in functions, by value
};

// The defined STT_FUNC symbols, the global STT_OBJECT and STT_NOTYPE ones (but for a value past
// 32 bits, which is no place in the program), and the names of the
// undefined weak ones, of a SHT_SYMTAB section and its string table; a symbol whose name lies
// outside the string table, and the rest of a table its entry size does not fit, are passed over.
function_symbols read_function_symbols(std::span<const std::uint8_t> symtab,
                                       std::span<const std::uint8_t> strtab, bool elf64,
                                       byte_order order);

}  // namespace qdx
