// The DWARF section readers of the ELF/DWARF loader: abbreviation tables, the string table and
// the compile units of .debug_info with every DIE's attribute values as raw bytes. Each reader
// works on one section's bytes, so no length or offset in it reaches outside that section.
// Versions 2 to 4 in the 32- and 64-bit formats; every value is kept in 32 bits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byte_cursor.h"
#include "loaders/dwarf_damage.h"
#include "loaders/loader_output.h"

namespace qdx {

// Loader error codes of the DWARF readers and the line program.
inline constexpr std::uint8_t kElfErrorFileTable = 13;
inline constexpr std::uint8_t kElfErrorLineStore = 14;
inline constexpr std::uint8_t kElfErrorDwarfVersion = 18;
inline constexpr std::uint8_t kElfErrorMemory = 20;
inline constexpr std::uint8_t kElfErrorLineVersion = 21;
inline constexpr std::uint8_t kElfErrorAbbreviations = 22;
inline constexpr std::uint8_t kElfErrorDebugInfo = 24;

// The bit of a LEB128 byte that says another follows.
inline constexpr std::uint8_t kLeb128More = 0x80;

// Why a read left the file image; the number ends the status line of the failure.
enum class out_of_range_kind : int { past_end = 1, seek_past_end = 4 };

// Thrown by the readers when an access leaves its section; the loader's operation in progress
// ends with error 24 (a read outside the file, with the container's own code).
struct elf_out_of_range {
  out_of_range_kind kind;
};
// Throws when the reader has failed.
void require_in_range(const byte_reader& r, out_of_range_kind kind = out_of_range_kind::past_end);
// Writes "Error Loading Elf/Dware : Object Data Out of Range n." and gives error 24: the bytes
// are not valid DWARF, which is no failure of memory.
std::uint8_t report_out_of_range(loader_output& out, out_of_range_kind kind);

// Why the readers or the line program gave their last error code, as a sentence that names the
// unit and the offset where they stopped; empty when they said nothing. Kept until the next
// reading begins (dwarf_readers_clear).
const std::string& dwarf_failure_reason();
void set_dwarf_failure_reason(std::string reason);
// An offset or address as the reasons write it.
std::string dwarf_offset_text(std::uint64_t offset);

struct dwarf_initial_length {
  std::uint32_t length = 0;  // low 32 bits in 64-bit DWARF
  bool is_64bit = false;
  std::uint64_t full_length = 0;
};
dwarf_initial_length read_initial_length(byte_reader& r);
// 8 bytes (low 32 kept) in 64-bit DWARF, else 4.
std::uint32_t read_offset(byte_reader& r, bool is_64bit);
// A value of 1, 2, 4 or 8 bytes; any other size reads nothing and gives 0.
std::uint64_t read_sized_value(byte_reader& r, std::size_t size);
// The largest value of that many bytes (all ones; 8 or more bytes give 64 ones): a base-address
// selection entry begins with it.
inline std::uint64_t largest_sized_value(std::size_t size) {
  return size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
}

inline constexpr std::uint16_t DW_TAG_compile_unit = 0x11;
inline constexpr std::uint16_t DW_AT_name = 0x03;
inline constexpr std::uint16_t DW_AT_stmt_list = 0x10;
inline constexpr std::uint16_t DW_AT_comp_dir = 0x1B;
inline constexpr std::uint16_t DW_AT_producer = 0x25;

inline constexpr std::uint16_t DW_FORM_addr = 0x01;
inline constexpr std::uint16_t DW_FORM_block2 = 0x03;
inline constexpr std::uint16_t DW_FORM_block4 = 0x04;
inline constexpr std::uint16_t DW_FORM_data2 = 0x05;
inline constexpr std::uint16_t DW_FORM_data4 = 0x06;
inline constexpr std::uint16_t DW_FORM_data8 = 0x07;
inline constexpr std::uint16_t DW_FORM_string = 0x08;
inline constexpr std::uint16_t DW_FORM_block = 0x09;
inline constexpr std::uint16_t DW_FORM_block1 = 0x0a;
inline constexpr std::uint16_t DW_FORM_data1 = 0x0b;
inline constexpr std::uint16_t DW_FORM_flag = 0x0c;
inline constexpr std::uint16_t DW_FORM_sdata = 0x0d;
inline constexpr std::uint16_t DW_FORM_strp = 0x0e;
inline constexpr std::uint16_t DW_FORM_udata = 0x0f;
inline constexpr std::uint16_t DW_FORM_ref_addr = 0x10;
inline constexpr std::uint16_t DW_FORM_ref1 = 0x11;
inline constexpr std::uint16_t DW_FORM_ref2 = 0x12;
inline constexpr std::uint16_t DW_FORM_ref4 = 0x13;
inline constexpr std::uint16_t DW_FORM_ref8 = 0x14;
inline constexpr std::uint16_t DW_FORM_ref_udata = 0x15;
inline constexpr std::uint16_t DW_FORM_indirect = 0x16;
inline constexpr std::uint16_t DW_FORM_sec_offset = 0x17;
inline constexpr std::uint16_t DW_FORM_exprloc = 0x18;
inline constexpr std::uint16_t DW_FORM_flag_present = 0x19;
inline constexpr std::uint16_t DW_FORM_ref_sig8 = 0x20;

enum class dwarf_form_kind : std::uint8_t {
  address = 0,
  block = 1,
  constant = 2,
  string = 3,
  flag = 4,
  reference = 5,
  indirect = 6,
  section_offset = 7,
  expression_location = 8,
  unknown = 9,
};
// A switch the compiler makes one look-up of; the conversion asks it of nearly every value.
constexpr dwarf_form_kind dwarf_form_class(std::uint16_t form) {
  switch (form) {
    case DW_FORM_addr:
      return dwarf_form_kind::address;
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_block:
    case DW_FORM_block1:
      return dwarf_form_kind::block;
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data1:
    case DW_FORM_sdata:
    case DW_FORM_udata:
      return dwarf_form_kind::constant;
    case DW_FORM_string:
    case DW_FORM_strp:
      return dwarf_form_kind::string;
    case DW_FORM_flag:
    case DW_FORM_flag_present:
      return dwarf_form_kind::flag;
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_ref_sig8:
      return dwarf_form_kind::reference;
    case DW_FORM_indirect:
      return dwarf_form_kind::indirect;
    case DW_FORM_sec_offset:
      return dwarf_form_kind::section_offset;
    case DW_FORM_exprloc:
      return dwarf_form_kind::expression_location;
    default:
      return dwarf_form_kind::unknown;
  }
}

struct debug_abbreviation_type {
  std::uint32_t code = 0;
  std::uint16_t tag = 0;
  std::uint8_t has_children = 0;
  std::vector<std::uint16_t> attribute_names;
  std::vector<std::uint16_t> attribute_forms;
  // A bit per attribute name modulo 64 that the entry holds, kept by add_attribute; most look-ups
  // are of a name the entry lacks, and its clear bit answers them without a search.
  std::uint64_t name_bits = 0;

  static std::uint64_t name_bit(std::uint16_t name) { return std::uint64_t{1} << (name % 64u); }
  void add_attribute(std::uint16_t name, std::uint16_t form) {
    attribute_names.push_back(name);
    attribute_forms.push_back(form);
    name_bits |= name_bit(name);
  }
  // The position of the first attribute of the name, or -1.
  std::ptrdiff_t position_of(std::uint16_t name) const {
    if ((name_bits & name_bit(name)) == 0) return -1;
    const auto it = std::find(attribute_names.begin(), attribute_names.end(), name);
    return it == attribute_names.end() ? -1 : it - attribute_names.begin();
  }
};

struct debug_abbreviation_unit_type {
  std::uint32_t abbrev_offset = 0;
  // Compilers number a table's codes from 1 up: those index a vector (position + 1, 0 for none);
  // the map holds only the codes too large for it.
  std::vector<std::uint32_t> dense_index;
  std::unordered_map<std::uint32_t, std::uint32_t> code_index;
  std::vector<debug_abbreviation_type> abbreviations;
  // Makes the two indexes of the entries; of codes given twice the first counts.
  void index_codes();
  // The entry of a code, or null when the table holds no such code.
  const debug_abbreviation_type* find(std::uint32_t code) const {
    if (code < dense_index.size()) {
      const std::uint32_t at = dense_index[code];
      return at == 0 ? nullptr : &abbreviations[at - 1];
    }
    return code_index.empty() ? nullptr : find_sparse(code);
  }

 private:
  const debug_abbreviation_type* find_sparse(std::uint32_t code) const;
};

// A DIE: its values are found by walking its bytes in .debug_info when they are read.
struct debug_information_type {
  std::uint32_t die_offset = 0;
  // Its entry's position in the unit's abbreviation table: below 2^31, as each entry takes at
  // least two bytes of .debug_abbrev. The flag shares its word, so a DIE takes 12 bytes.
  std::uint32_t abbreviation : 31 = 0;
  std::uint32_t last_before_null : 1 = 0;
  std::int32_t depth = 0;
};
static_assert(sizeof(debug_information_type) == 12);

struct debug_information_unit_type {
  std::uint32_t unit_length = 0;
  std::uint8_t is_64bit = 0;
  std::uint16_t version = 0;
  std::uint32_t abbrev_offset = 0;
  std::uint32_t unit_offset = 0;
  std::uint8_t address_size = 0;
  // Which of the readers' tables of field sizes per form holds this unit's (1 on), 0 for none:
  // set with the header, so the walks over every value look a size up instead of working it out.
  // A number, not the table, so a unit stays as small as the units were.
  std::uint16_t field_steps = 0;
  std::uint32_t abbreviation_unit = 0;  // index of its table in abbreviation_units()
  std::uint32_t low_pc = 0;
  std::uint32_t high_pc = 0;
  // The span of its code, in which its objects are visible: low_pc to high_pc, or from the
  // first to the last address of the parts its DW_AT_ranges lists.
  std::uint32_t code_low = 0;
  std::uint32_t code_high = 0;
  std::int64_t stmt_list = -1;
  std::string name;
  std::string comp_dir;
  std::vector<debug_information_type> dies;
  // The values are read from the sections the unit was read from, which must outlive the tables.
  std::span<const std::uint8_t> info;       // .debug_info
  std::span<const std::uint8_t> debug_str;  // for DW_FORM_strp offsets the string table lacks
  byte_order order = byte_order::little;
  // How many DIEs of its section begin before its first, when the readers' index of where DIEs
  // begin covers it (every unit of a whole read section); kNotIndexed otherwise.
  static constexpr std::uint32_t kNotIndexed = 0xffffffffu;
  std::uint32_t dies_before = kNotIndexed;

  // The DIE at a .debug_info offset, or -1: through the index without a search where it covers
  // the unit, else by binary search.
  std::ptrdiff_t find_die(std::uint32_t die_offset) const;
};

// Where .debug_abbrev and .debug_str lie in the file (for the repairs and the direct reads).
struct dwarf_section_places {
  std::uint32_t abbrev_file_offset = 0;
  std::uint32_t abbrev_address = 0;
  std::uint32_t abbrev_size = 0;
  std::span<const std::uint8_t> debug_str;  // empty when the file has none
  bool debug_str_present = false;
};

// Each reader appends to its table and gives a loader error code (0 = no error). The tables view
// the sections they read, so the sections must outlive them.
std::uint8_t read_debug_abbrev(std::span<const std::uint8_t> section, byte_order order,
                               loader_output& out);
// The string table: the strings from offset 1 up to the first empty one, each cut to 255
// characters; a DW_FORM_strp offset at one of them gives it, any other a direct read.
std::uint8_t read_debug_str(std::span<const std::uint8_t> section, byte_order order,
                            loader_output& out);
std::uint8_t read_debug_info(std::span<const std::uint8_t> section, byte_order order,
                             const dwarf_section_places& places, loader_output& out);

std::string read_producer();
std::string die_name_at_offset(std::uint32_t die_offset);

const std::vector<debug_abbreviation_unit_type>& abbreviation_units();
std::vector<debug_information_unit_type>& information_units();
// Entries of the string table, entry 0 (never used: offset 0 is always read directly) included.
std::size_t debug_string_table_size();
// The size of the .debug_info that read_debug_info read last (0 before it).
std::uint32_t debug_info_size();

// The abbreviation table and entry of a unit's DIE; null when absent.
const debug_abbreviation_unit_type* unit_abbreviations(const debug_information_unit_type& unit);
const debug_abbreviation_type* die_abbreviation(const debug_information_unit_type& unit,
                                                const debug_information_type& die);
// The form the value was read by (the one DW_FORM_indirect named, where it did).
std::uint16_t attribute_form(const debug_information_unit_type& unit,
                             const debug_information_type& die, std::size_t attribute);
// Where a DIE's values begin in .debug_info and the forms they were read by (the one
// DW_FORM_indirect named, where it did), as one walk over the DIE's bytes finds them; a DIE of
// more values than kMax keeps the first kMax here.
struct die_value_places {
  static constexpr std::size_t kMax = 24;
  std::size_t count = 0;
  std::array<std::uint32_t, kMax> offsets{};
  std::array<std::uint16_t, kMax> forms{};
};
// How the values of one abbreviation lie in a unit's DIEs, so most are found without a walk: a
// run of values of fixed size lies at fixed distances from where the run begins, and only the
// value of another size (a block, an inline string, a LEB128 number) that ends a run is read to
// find where the next begins. It places the values before any DW_FORM_indirect, up to kMax.
// It also finds an attribute's position without a search: per name modulo 64, the first
// attribute of such a name (position + 1, 0 for none).
struct die_value_plan {
  static constexpr std::size_t kRuns = 4;
  static constexpr std::size_t kNameSlots = 64;
  std::size_t covered = 0;
  std::array<std::uint8_t, die_value_places::kMax> run{};
  std::array<std::uint16_t, die_value_places::kMax> distance{};  // from the start of its run
  std::array<std::uint8_t, kRuns> ender{};  // the value that ends each run but the last
  bool named = false;  // first_named holds every attribute (an entry of fewer than 255)
  std::array<std::uint8_t, kNameSlots> first_named{};

  // debug_abbreviation_type::position_of of the entry the plan was made for.
  std::ptrdiff_t position_of(const debug_abbreviation_type& entry, std::uint16_t name) const {
    if (!named) return entry.position_of(name);
    const std::size_t first = first_named[name % kNameSlots];
    if (first == 0) return -1;
    if (entry.attribute_names[first - 1] == name) return static_cast<std::ptrdiff_t>(first - 1);
    return entry.position_of(name);
  }
};
// Where a DIE's runs begin, as far as they were found.
struct die_value_runs {
  const die_value_plan* plan = nullptr;
  std::size_t known = 0;
  std::array<std::uint32_t, die_value_plan::kRuns> start{};
};
// Makes the plans of the unit's abbreviation table for its sizes, unless they are those made last.
void plan_unit_values(const debug_information_unit_type& unit);
// The plans made last, one per entry of the unit's table, when they are of that table and the
// unit's sizes; null otherwise.
const die_value_plan* value_plans_of(const debug_information_unit_type& unit);
// The plan of a DIE's abbreviation the same way.
const die_value_plan* value_plan_of(const debug_information_unit_type& unit, const debug_information_type& die);
// Finds where the first run begins, after the DIE's code, when the plan is known; a code that
// the section cuts is left to find_planned_place.
inline void start_value_runs(const debug_information_unit_type& unit, const debug_information_type& die,
                             die_value_runs& runs) {
  const std::span<const std::uint8_t> info = unit.info;
  std::size_t at = die.die_offset;
  while (at < info.size() && (info[at] & kLeb128More) != 0) ++at;
  if (at >= info.size()) return;
  runs.start[0] = static_cast<std::uint32_t>(at + 1);
  runs.known = 1;
}
// The place and form of value `attribute` as the walk finds them, through the runs' plan; empty
// when the plan does not place it or the DIE's bytes end before it (the walk then answers).
// Inline for a run already found (nearly every look-up); the runs are found out of line.
std::optional<std::pair<std::uint32_t, std::uint16_t>> find_planned_place(const debug_information_unit_type& unit,
                                                                          const debug_information_type& die,
                                                                          const debug_abbreviation_type& entry,
                                                                          die_value_runs& runs, std::size_t attribute);
inline std::optional<std::pair<std::uint32_t, std::uint16_t>> planned_place(const debug_information_unit_type& unit,
                                                                            const debug_information_type& die,
                                                                            const debug_abbreviation_type& entry,
                                                                            die_value_runs& runs, std::size_t attribute) {
  const die_value_plan* plan = runs.plan;
  if (plan == nullptr || attribute >= plan->covered) return std::nullopt;
  const std::size_t run = plan->run[attribute];
  if (run >= runs.known) return find_planned_place(unit, die, entry, runs, attribute);
  // A value is where the walk finds it when every value before it lies in the section.
  const std::size_t at = std::size_t{runs.start[run]} + plan->distance[attribute];
  if (at > unit.info.size()) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(at), entry.attribute_forms[attribute]);
}
// The place and form of value `attribute` of a DIE, also past kMax; empty when it has none.
std::optional<std::pair<std::uint32_t, std::uint16_t>> attribute_place(const debug_information_unit_type& unit,
                                                                       const debug_information_type& die,
                                                                       std::size_t attribute);
// The value of a form at a place, as the three readers below give it.
std::span<const std::uint8_t> bytes_at(const debug_information_unit_type& unit, std::uint16_t form,
                                       std::uint32_t offset);
std::uint64_t number_at(const debug_information_unit_type& unit, std::uint16_t form, std::uint32_t offset);
bool is_set_at(const debug_information_unit_type& unit, std::uint16_t form, std::uint32_t offset);

// A value's bytes as they stand: the expression of a block or exprloc form, the characters of a
// string form (DW_FORM_string cut to 255, DW_FORM_strp as the string table or the direct read
// gives it), the field of any other form as the file holds it.
std::span<const std::uint8_t> attribute_bytes(const debug_information_unit_type& unit,
                                              const debug_information_type& die, std::size_t attribute);
// A value as a number: an integer form's number (an SLEB128 one in as many bytes as its
// encoding, zero-extended); the first eight bytes of any other, least significant first.
std::uint64_t attribute_as_number(const debug_information_unit_type& unit, const debug_information_type& die,
                               std::size_t attribute);
// Whether the value's byte array (below) is empty or holds a byte other than 0: a flag's test.
bool attribute_is_set(const debug_information_unit_type& unit, const debug_information_type& die,
                      std::size_t attribute);
// The value as a byte array: the number of an integer form least significant byte first, in as
// many bytes as its field or encoding has; the bytes of any other form.
std::vector<std::uint8_t> attribute_value(const debug_information_unit_type& unit,
                                          const debug_information_type& die, std::size_t attribute);

// Empties every table and forgets the damage reported (the loader's open and close).
void dwarf_readers_clear();
// Lets go of the DIEs, their values and the abbreviation and string tables, and of every view of
// the sections; the units keep their header fields and what the conversion set (the range, the
// line program's offset, the name and directory), which is all the line program reads.
void dwarf_readers_release_entries();

void dwarf_readers_init();
void dwarf_readers_fini();

}  // namespace qdx
