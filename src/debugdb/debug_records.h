// The records of the debug database: types with their structured description, symbols with
// their more bytes, extra information and location lists, line, address and object records.
// Records own their parts; the database (debugdb/debug_context.h) owns the records. The
// lower/higher links form a sorted doubly linked list while a load stores records and a balanced
// tree once the load is complete (debugdb/debug_trees.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/arena.h"
#include "core/record_pool.h"

namespace qdx {

using dyn_lw_array = std::vector<std::uint32_t>;
using dyn_bool_array = std::vector<bool>;
using array_dyn_lw_array = std::vector<dyn_lw_array>;
using dynamic_byte_array = std::vector<std::uint8_t>;

// Type codes: the IEEE-695 built-in numbers 0-25, pointers to them 33-57 (32 is the unknown
// type), the type letters as character codes, and three of our own.
namespace type_code {
inline constexpr std::int32_t untyped_builtin = 0;
inline constexpr std::int32_t signed_char = 2;
inline constexpr std::int32_t unsigned_char = 3;
inline constexpr std::int32_t signed_short = 4;
inline constexpr std::int32_t unsigned_short = 5;
inline constexpr std::int32_t signed_long = 6;
inline constexpr std::int32_t unsigned_long = 7;
inline constexpr std::int32_t signed_long_long = 8;
inline constexpr std::int32_t unsigned_long_long = 9;
inline constexpr std::int32_t float_type = 10;
inline constexpr std::int32_t double_type = 11;
inline constexpr std::int32_t long_double = 12;
inline constexpr std::int32_t long_long_double = 13;
inline constexpr std::int32_t instruction_address = 15;
inline constexpr std::int32_t last_builtin = 25;
inline constexpr std::int32_t unknown = 32;
inline constexpr std::int32_t builtin_pointer_base = 32;
inline constexpr std::int32_t last_builtin_pointer = 57;
inline constexpr std::int32_t enumeration = 'N';
inline constexpr std::int32_t small_pointer = 'O';
inline constexpr std::int32_t large_pointer = 'P';
inline constexpr std::int32_t structure = 'S';
inline constexpr std::int32_t type_name = 'T';
inline constexpr std::int32_t union_type = 'U';
inline constexpr std::int32_t procedure = 'X';
inline constexpr std::int32_t array = 'Z';
inline constexpr std::int32_t qualifier = 'n';
inline constexpr std::int32_t boolean = 150;
inline constexpr std::int32_t pointer_to_boolean = 182;
inline constexpr std::int32_t untyped = 199;
}  // namespace type_code

// Type numbers below this are type codes themselves and have no type record.
inline constexpr std::uint32_t kFirstTypeRecordNumber = 256;
inline constexpr std::size_t kMoreBytesRoom = 4096;

// Loader numbers (which loader made a context's database).
namespace loader_number {
inline constexpr std::uint8_t srecord_map = 1;
inline constexpr std::uint8_t ieee695 = 2;
inline constexpr std::uint8_t elf_dwarf = 3;
inline constexpr std::uint8_t imagecraft = 4;
inline constexpr std::uint8_t intel_hex = 5;
}  // namespace loader_number

// Symbol attributes the search reads.
inline constexpr std::uint8_t kAttributeRegister = 2;
inline constexpr std::uint8_t kAttributeFunction = 4;
inline constexpr std::uint8_t kAttributeGlobal = 8;
// Where an ELF/DWARF symbol lives: the kinds of its location entries and, but for the static
// kind (stored under the symbol's class 1 or 8), of its attribute.
inline constexpr std::uint8_t LOCATION_REGISTER = 2;
inline constexpr std::uint8_t LOCATION_LIST = 97;
inline constexpr std::uint8_t LOCATION_FRAME_BASE = 98;
inline constexpr std::uint8_t LOCATION_EXPRESSION = 99;
inline constexpr std::uint8_t LOCATION_STATIC = 100;
// A location this system cannot read (pieces, a value not in memory, an operation it does not
// evaluate): the object has no address there. A symbol of this attribute has none at all.
inline constexpr std::uint8_t LOCATION_UNAVAILABLE = 101;
// Flag bit of an ELF register symbol that counts as global.
inline constexpr std::uint8_t kSymbolFlagGlobalRegister = 4;
// Flag bit of an ELF symbol of attribute LOCATION_UNAVAILABLE that counts as global.
inline constexpr std::uint8_t kSymbolFlagGlobalUnavailable = 8;
// Flag bit of an ELF function that names its code but answers no look-up of its name: a clone
// of a function (gcc's name.part.0) that the symbol table places elsewhere.
inline constexpr std::uint8_t kSymbolFlagCodeOnly = 16;
// Flag bit of an ELF symbol of attribute LOCATION_UNAVAILABLE for a function with no code
// anywhere (one the linker dropped): its name is not available where no other record of the name
// answers a look-up.
inline constexpr std::uint8_t kSymbolFlagNoCode = 32;
// Flag bit of an ELF object of a unit, of attribute LOCATION_UNAVAILABLE, that the optimizer
// removed (its DIE has no location): where the PC lies in its scope it is the name's answer
// before a namesake elsewhere.
inline constexpr std::uint8_t kSymbolFlagOptimizedOut = 64;
// Flag bit of an ELF object of external linkage: outside every scope it is the name's answer
// before another unit's static of the name. With kSymbolFlagOptimizedOut, an external object
// in no place (removed, or declared and placed by nothing), which no static elsewhere stands in for.
inline constexpr std::uint8_t kSymbolFlagExternal = 128;

// A name of a record: a length byte and at most 255 characters in the database's storage, at a
// whole step of the record region. The empty name needs no storage.
class record_name {
 public:
  record_name() = default;
  // The length byte at counted, the characters after it.
  explicit record_name(const std::uint8_t* counted) : step_(region_step(counted)) {}

  std::string_view view() const {
    const auto* counted = static_cast<const std::uint8_t*>(region_place(step_));
    if (counted == nullptr) return {};
    return {reinterpret_cast<const char*>(counted + 1), counted[0]};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  friend bool operator==(const record_name& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const record_name& a, const record_name& b) { return a.view() == b.view(); }

 private:
  std::uint32_t step_ = 0;
};

// The arrays of a type's structured description, for the codes that have any.
struct debug_more_arrays {
  std::span<const std::uint32_t> enum_values;
  std::span<const record_name> names;
  std::span<const std::uint32_t> dims_or_members;
  std::span<const bool> dim_flags;
  std::span<const std::span<const std::uint32_t>> member_table;
};

// The structured description of one type. Its more bytes and arrays live in the database's
// storage, reached by steps of the record region; a type without arrays keeps none.
struct debug_more_record {
  std::uint16_t more_length = 0;
  std::uint8_t more_flag = 0;
  std::uint32_t target_type = 0;
  std::uint32_t element_type = 0;
  std::uint32_t size = 0;
  std::uint32_t total_size = 0;
  std::uint32_t return_type = 0;
  record_link<const std::uint8_t> more_bytes;  // more_length bytes, at a whole step
  record_link<const debug_more_arrays> arrays;

  std::span<const std::uint8_t> bytes() const { return {more_bytes.get(), more_length}; }
  std::span<const std::uint32_t> enum_values() const { return arrays != nullptr ? arrays->enum_values : std::span<const std::uint32_t>(); }
  std::span<const record_name> names() const { return arrays != nullptr ? arrays->names : std::span<const record_name>(); }
  std::span<const std::uint32_t> dims_or_members() const {
    return arrays != nullptr ? arrays->dims_or_members : std::span<const std::uint32_t>();
  }
  std::span<const bool> dim_flags() const { return arrays != nullptr ? arrays->dim_flags : std::span<const bool>(); }
  std::span<const std::span<const std::uint32_t>> member_table() const {
    return arrays != nullptr ? arrays->member_table : std::span<const std::span<const std::uint32_t>>();
  }
};

struct debug_type_record {
  std::int32_t type_number = 0;
  std::int32_t type_code = 0;
  record_link<debug_type_record> next;
  debug_more_record more;
  record_name name;
};
static_assert(sizeof(debug_type_record) == 48);

// A symbol's more bytes: for ELF symbols more_flag is the compile unit's address size and the
// bytes are the location expression. The bytes follow the block in the database's storage.
struct symbol_more_block {
  std::uint16_t more_length = 0;
  std::uint16_t byte_count = 0;  // the bytes kept: more_length, or fewer when the loader gave fewer
  std::uint8_t more_flag = 0;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(this) + sizeof(symbol_more_block), byte_count};
  }
};

// One record of a symbol's extra information; its data bytes follow it in the database's storage.
struct extra_info_record {
  std::uint16_t kind = 0;
  std::uint16_t length = 0;
  const extra_info_record* next = nullptr;

  std::span<const std::uint8_t> data() const {
    return {reinterpret_cast<const std::uint8_t*>(this) + sizeof(extra_info_record), length};
  }
};

// One entry of a symbol's location list. Its byte arrays are views: of the database's storage in a
// stored symbol, of the loader's bytes while the loader builds the list.
struct location_list_type {
  std::uint32_t low_pc = 0;
  std::uint32_t high_pc = 0;
  std::uint32_t value = 0;
  std::uint32_t kind = 0;
  std::uint32_t location_word = 0;
  std::uint32_t register_or_offset = 0;
  std::span<const std::uint8_t> expression;
  std::span<const std::uint8_t> frame_base_expression;
};

// A program has one record per symbol: its parts, links and name are steps of the record region
// (they all live in the database's pools and storage), so a record takes 52 bytes.
struct debug_symbol_record {
  std::uint8_t attribute = 0;
  std::uint8_t flags = 0;
  std::uint32_t type_number = 0;
  std::uint32_t scope_start = 0;
  std::uint32_t scope_end = 0;
  std::uint32_t address = 0;
  std::uint32_t location_count = 0;
  record_link<const symbol_more_block> more;
  record_link<const extra_info_record> extra_info;
  record_link<const location_list_type> location_entries;
  record_link<debug_symbol_record> lower;
  record_link<debug_symbol_record> same_name;
  record_link<debug_symbol_record> higher;
  record_name name;  // at most 255 characters

  // Sorted by low_pc.
  std::span<const location_list_type> location_list() const { return {location_entries.get(), location_count}; }
  void set_location_list(std::span<const location_list_type> list) {
    location_entries = list.data();
    location_count = static_cast<std::uint32_t>(list.size());
  }
};
static_assert(sizeof(debug_symbol_record) == 52);

// What a loader hands to the builders: views of its own bytes, which the database copies.
struct symbol_more_data {
  std::uint16_t more_length = 0;
  std::uint8_t more_flag = 0;
  std::span<const std::uint8_t> bytes;  // more_length of them are kept, or all when fewer
};
struct extra_info_data {
  std::uint16_t kind = 0;
  std::span<const std::uint8_t> data;
};
struct symbol_draft {
  std::uint8_t attribute = 0;
  std::uint8_t flags = 0;
  std::uint32_t type_number = 0;
  std::optional<symbol_more_data> more;
  std::uint32_t scope_start = 0;
  std::uint32_t scope_end = 0;
  std::uint32_t address = 0;
  std::span<const extra_info_data> extra_info;  // the chain, first record first
  std::span<const location_list_type> location_list;
  std::string_view name;
  // symbol_name_tag(name), when the loader made it already (on a thread of its own).
  std::optional<std::uint32_t> name_tag;
};

// A type as a loader describes it to put_debug_type_ext.
struct debug_more_draft {
  std::uint16_t more_length = 0;
  std::uint8_t more_flag = 0;
  std::uint32_t target_type = 0;
  dyn_lw_array enum_values;
  std::vector<std::string> names;
  std::uint32_t element_type = 0;
  std::uint32_t size = 0;
  std::uint32_t total_size = 0;
  dyn_lw_array dims_or_members;
  dyn_bool_array dim_flags;
  array_dyn_lw_array member_table;
  std::uint32_t return_type = 0;
  std::vector<std::uint8_t> more_bytes;

  std::span<const std::uint8_t> bytes() const {
    return {more_bytes.data(), std::min<std::size_t>(more_length, more_bytes.size())};
  }
  // Empties it for the next type, keeping the room its arrays have.
  void clear();
};
struct debug_type_draft {
  std::int32_t type_number = 0;
  std::int32_t type_code = 0;
  debug_more_draft more;
  std::string name;
  void clear();
};

// The copies a database keeps, laid out in its storage (throw std::bad_alloc when out of room).
record_name store_name(arena& storage, std::string_view name);
// The part of a name that a record keeps.
std::string_view kept_name(std::string_view name);
// The tag under which the database indexes the main record of a symbol's name: a hash of the
// kept name, so a name cut to 255 characters has the tag of its kept part.
std::uint32_t symbol_name_tag(std::string_view name);
// The symbol's record with its parts copied; the links are empty and the name is cut to 255.
// The more blocks and one-record extra-information chains stored last. The next symbols often
// repeat one (the locals of a function share its frame base, and most sit at a few offsets):
// a repeated block is shared instead of stored again. Stored blocks are never changed, and all
// of them go with the storage, so the blocks must be forgotten when it is released.
struct recent_blocks {
  static constexpr std::size_t kCount = 8;
  std::array<const symbol_more_block*, kCount> more{};
  std::array<const extra_info_record*, kCount> extra_info{};
  std::size_t next_more = 0;
  std::size_t next_extra_info = 0;

  void forget() { *this = recent_blocks(); }
};

// Every location list stored, by what it holds. Variables that name one .debug_loc list over
// one scope, and the DW_OP_fbreg locals of one function at one offset, come out with equal
// lists of up to a thousand entries each: a list equal to a stored one in every field and byte
// is shared instead of stored again. Stored lists are never changed, and all of them go with
// the storage, so the index must be cleared when it is released.
class location_list_index {
 public:
  // The stored list equal to the entries; empty when there is none.
  std::span<const location_list_type> find(std::span<const location_list_type> entries, std::uint32_t tag) const;
  // Without room the list stays unindexed: it is only not shared.
  void add(std::span<const location_list_type> stored, std::uint32_t tag) noexcept;
  void clear() noexcept;
  std::size_t size() const { return used_; }

 private:
  struct slot {
    record_link<const location_list_type> entries;  // null: free
    std::uint32_t count = 0;
    std::uint32_t tag = 0;
  };
  std::size_t slot_of(std::span<const location_list_type> entries, std::uint32_t tag) const;
  std::vector<slot> slots_;  // a power of two, at most half of them taken
  std::size_t used_ = 0;
};
// The tag under which the index keeps a list: a hash of all its fields and bytes.
std::uint32_t location_list_tag(std::span<const location_list_type> entries);

// The symbol's parts copied into the storage; with recent blocks, a block like one of them is
// shared, and with an index of the storage's lists, a location list like one of them.
debug_symbol_record store_symbol(arena& storage, const symbol_draft& symbol, recent_blocks* recent = nullptr,
                                 const record_name* stored_name = nullptr, location_list_index* lists = nullptr);

// Line and address records are the most numerous of a load; their links are steps of the record
// region, so a line takes 20 bytes and an address 16.
struct debug_line_record {
  std::uint32_t file_number = 0;
  std::uint32_t line_number = 0;
  record_link<debug_line_record> lower;
  record_link<debug_line_record> higher;
  std::uint32_t address = 0;
};

// A line row as a loader delivers it, for stores of many rows at once.
struct debug_line_row {
  std::uint32_t address = 0;
  std::uint32_t file_number = 0;
  std::uint32_t line_number = 0;
};

struct debug_address_record {
  std::uint32_t address = 0;
  record_link<debug_address_record> lower;
  record_link<debug_address_record> higher;
  record_link<const debug_symbol_record> symbol;  // owned by the symbol list
};
static_assert(sizeof(debug_line_record) == 20 && sizeof(debug_address_record) == 16);

// Object bytes of at most kMaxObjectRecordLength; data-memory records carry address + 0x1000000.
struct object_record {
  std::int32_t address = 0;
  std::uint16_t length = 0;
  object_record* next = nullptr;
  std::vector<std::uint8_t> data;
};
inline constexpr std::uint16_t kMaxObjectRecordLength = 256;
inline constexpr std::int32_t kDataMemoryOffset = 0x1000000;

// What an object record's address counts, where a loader cuts one run of bytes (an ELF segment,
// an IEEE-695 data part from its load address on) into several records: each later record's
// address is the run's address plus the addresses the bytes before it fill. The debugged
// target's addresses name words of two bytes, the high byte first; the interfaces' own flash,
// which the update images program, has an address for every byte.
enum class object_address_unit : std::uint8_t { target_word, byte };
inline constexpr std::uint32_t bytes_per_address(object_address_unit unit) {
  return unit == object_address_unit::target_word ? 2 : 1;
}

inline bool unsigned_less(std::uint32_t a, std::uint32_t b) {
  return a < b;
}
inline bool unsigned_greater(std::uint32_t a, std::uint32_t b) {
  return a > b;
}
inline bool unsigned_in_range(std::uint32_t a, std::uint32_t lo, std::uint32_t hi) {
  return lo <= a && a <= hi;
}

// Names order byte by byte as unsigned codes, a prefix first, letter case counting.
inline bool name_less(std::string_view a, std::string_view b) {
  return a.compare(b) < 0;
}

// The scope size that orders a name's chain, modulo 2^32.
inline std::uint32_t scope_size(const debug_symbol_record& s) {
  return s.scope_end - s.scope_start;
}

// Reads numbers and strings of the IEEE-695 more-bytes encoding. Every read stays inside the
// bytes it was given: a read that would need a byte past the end fails and leaves the cursor.
class more_reader {
 public:
  explicit more_reader(std::span<const std::uint8_t> bytes, std::size_t cursor = 0)
      : bytes_(bytes), cursor_(cursor) {}

  // A byte below 0x80 is the value; 0x80 + n (n 0-8) is followed by n bytes, most significant
  // first, of which the last four are kept.
  bool read_number(std::uint32_t& value);
  // A length byte below 0x80 and that many characters.
  bool read_string(std::string& text);

  std::size_t cursor() const { return cursor_; }
  void set_cursor(std::size_t cursor) { cursor_ = cursor; }
  bool at_end() const { return cursor_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t cursor_;
};

}  // namespace qdx
