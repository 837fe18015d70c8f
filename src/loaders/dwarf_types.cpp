/*
 * Converts one DWARF type DIE at a time into a debug_type_draft and hands it to the loader_output.
 * convert_type_die picks a converter by tag; the converter fills the draft's `more` part, or falls
 * back to a bare untyped record when the type cannot be described. The converters share a
 * type_pass_walks, which remembers subtree ends, the outcome of typedef and array chains, and
 * attribute positions, so that DIEs reached repeatedly are not walked afresh. Its begin_unit sets
 * the unit that subtree_end treats as current, so it has to run before the DIEs of that unit are
 * converted.
 */
#include "loaders/dwarf_types.h"

#include <new>
#include <optional>

#include "core/byte_cursor.h"
#include "core/record_region.h"
#include "debugdb/debug_records.h"

namespace qdx {

namespace {

// The DW_ATE values are fixed by the DWARF standard and are compared with the low byte of
// DW_AT_encoding, so they cannot be renumbered.
constexpr std::uint8_t DW_ATE_address = 1;
constexpr std::uint8_t DW_ATE_boolean = 2;
constexpr std::uint8_t DW_ATE_complex_float = 3;
constexpr std::uint8_t DW_ATE_float = 4;
constexpr std::uint8_t DW_ATE_signed = 5;
constexpr std::uint8_t DW_ATE_signed_char = 6;
constexpr std::uint8_t DW_ATE_unsigned = 7;
constexpr std::uint8_t DW_ATE_unsigned_char = 8;

// Byte sizes that split the integer and floating-point codes.
constexpr std::uint32_t kCharSize = 1;
constexpr std::uint32_t kShortSize = 2;
constexpr std::uint32_t kLongSize = 4;
constexpr std::uint32_t kFloatSize = 4;
constexpr std::uint32_t kDoubleSize = 8;
constexpr std::uint32_t kLongDoubleSize = 12;
constexpr std::uint32_t kBooleanSize = 1;
// An enumeration that states no size is an int's.
constexpr std::uint32_t kEnumerationDefaultSize = 4;

// Finds a walk that comes back to where it stood (Brent's method): each step costs O(1), and a
// loop is seen within the length of the walk up to it plus twice the loop's.
class loop_watch {
 public:
  // Call it once per step, with one watch per walk. The first, third and seventh offsets are
  // saved, the gap doubling each time. On A, B, A the first call saves A, the second finds nothing
  // and the third returns true.
  bool revisits(std::uint32_t offset) {
    if (saved_ == offset) return true;
    if (++steps_ == power_) {
      saved_ = offset;
      power_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  std::optional<std::uint32_t> saved_;
  std::size_t power_ = 1;
  std::size_t steps_ = 0;
};

bool is_data_form(std::uint16_t form) { return dwarf_form_class(form) == dwarf_form_kind::constant; }

bool is_block_form(std::uint16_t form) { return dwarf_form_class(form) == dwarf_form_kind::block; }

// These tags continue a chain in name_chain_loops. A pointer or structure ends it, so a structure
// that points to itself does not count as a loop.
bool is_qualifier_or_name(std::uint16_t tag) {
  return tag == DW_TAG_typedef || tag == DW_TAG_const_type || tag == DW_TAG_volatile_type;
}

// The value bytes of DW_AT_byte_size whatever the form; 0 when absent.
std::uint32_t raw_byte_size(const die_place& p) {
  const std::optional<attribute_at> a = find_attribute(p, DW_AT_byte_size);
  return a ? value_u32(p, *a) : 0;
}

// DW_AT_byte_size of a data form; empty when present in another form or 0. Absent gives
// `absent`.
std::optional<std::uint32_t> data_byte_size(const die_place& p, std::optional<std::uint32_t> absent) {
  const std::optional<attribute_at> a = find_attribute(p, DW_AT_byte_size);
  // Only absence gives the fallback. A pointer with no size takes the unit's address size, while
  // one that states 0 has no usable size at all.
  if (!a) return absent;
  if (!is_data_form(a->form)) return std::nullopt;
  const std::uint32_t size = value_u32(p, *a);
  if (size == 0) return std::nullopt;
  return size;
}

// The record every type starts from: its number and its name.
debug_type_draft new_record(const die_place& p, std::string name) {
  debug_type_draft t;
  // The number follows from the DIE's offset alone, so a record can refer to a type that is not
  // converted yet. convert_array forms element_type with the same sum, and the two must stay in
  // step.
  t.type_number = static_cast<std::int32_t>(p.offset() + type_number_base);
  t.name = std::move(name);
  return t;
}

// The name, or the decimal offset when there is none.
std::string name_or_offset(const die_place& p) {
  std::string name = own_name(p);
  return name.empty() ? decimal_offset_name(p) : name;
}

// Wipes whatever a converter had already filled in, such as half a list of names, and keeps only
// the number and the name. Converters can therefore give up at any point without undoing their own
// work.
void make_untyped(debug_type_draft& t) {
  std::string name = std::move(t.name);
  const std::int32_t number = t.type_number;
  t = {};
  t.type_number = number;
  t.name = std::move(name);
  t.type_code = type_code::untyped;
}

// Unlike is_qualifier_or_name this includes arrays, so chain_end reaches the innermost element
// type of nested arrays.
bool passes_to_its_type(std::uint16_t tag) {
  return tag == DW_TAG_array_type || is_qualifier_or_name(tag);
}

// Calls visit(child) for each direct child, in order, as for_each_child does.
template <class Visit>
void each_child(type_pass_walks& walks, const die_place& p, Visit&& visit) {
  if (!p.has_children()) return;
  const std::size_t end = walks.subtree_end(p);
  // Jumping from one child to the end of its subtree skips the grandchildren, so the cost follows
  // the number of direct children and not the size of the subtree. A visitor that returns false
  // ends the walk.
  for (std::size_t k = p.index + 1; k < end;) {
    walks.count_walked();
    die_place child = place_of_die(p.unit_index, k);
    if (child.die->depth == p.die->depth + 1 && !visit(child)) return;
    k = walks.subtree_end(child);
  }
}

void convert_base_type(const die_place& p, debug_type_draft& t) {
  // The attribute must be present, because it is dereferenced unchecked below; convert_type_die
  // tests for it before calling.
  const std::optional<attribute_at> encoding_at = find_attribute(p, DW_AT_encoding);
  // The lowest byte of the value, whatever its form.
  const auto encoding = static_cast<std::uint8_t>(value_u32(p, *encoding_at) & 0xFF);
  const std::uint32_t size = raw_byte_size(p);
  debug_more_draft& m = t.more;
  // Picks a code by size and also records the stated size unchanged. A 3-byte integer gets the
  // four-byte code but keeps size 3, and a 16-byte one gets the eight-byte code with size 16. A
  // missing size counts as 0 and gets the one-byte code.
  auto by_size = [&](std::int32_t one, std::int32_t two, std::int32_t four, std::int32_t eight) {
    m.size = size;
    if (size <= kCharSize) return one;
    if (size == kShortSize) return two;
    if (size <= kLongSize) return four;
    return eight;
  };
  switch (encoding) {
    case DW_ATE_address:
      t.type_code = type_code::instruction_address;
      // The size of an address comes from the unit, and that of a boolean below from a constant;
      // DW_AT_byte_size is ignored for both.
      m.size = p.unit->address_size;
      break;
    case DW_ATE_boolean:
      t.type_code = type_code::boolean;
      m.size = kBooleanSize;
      break;
    case DW_ATE_float:
      // The limits are upper bounds: 8 bytes is a double, 10 or 12 a long double, and 16 a long
      // long double. The stated size is kept in each case.
      m.size = size;
      if (size <= kFloatSize)
        t.type_code = type_code::float_type;
      else if (size <= kDoubleSize)
        t.type_code = type_code::double_type;
      else if (size <= kLongDoubleSize)
        t.type_code = type_code::long_double;
      else
        t.type_code = type_code::long_long_double;
      break;
    case DW_ATE_signed:
      t.type_code =
          by_size(type_code::signed_char, type_code::signed_short, type_code::signed_long, type_code::signed_long_long);
      break;
    case DW_ATE_unsigned:
      t.type_code = by_size(type_code::unsigned_char, type_code::unsigned_short, type_code::unsigned_long,
                            type_code::unsigned_long_long);
      break;
    case DW_ATE_signed_char:
      t.type_code = type_code::signed_char;
      m.size = kCharSize;
      break;
    case DW_ATE_unsigned_char:
      t.type_code = type_code::unsigned_char;
      m.size = kCharSize;
      break;
    case DW_ATE_complex_float:
    default:
      t.type_code = type_code::untyped;
      break;
  }
}

void convert_pointer(const die_place& p, debug_type_draft& t, const dwarf_conversion_sources& sources,
                     loader_output& out) {
  const std::uint32_t target = type_reference(p, DW_AT_type, sources);
  const std::optional<std::uint32_t> size = data_byte_size(p, p.unit->address_size);
  t.more.size = size.value_or(0);
  // The record stays `unknown`, with its size but no target, when there is no DW_AT_type (as for a
  // pointer to void) or when the size matches neither pointer size of the output. The large size
  // is tested first and wins if both are equal.
  t.type_code = type_code::unknown;
  if (target == 0 || !size) return;
  if (*size == out.large_pointer_size()) {
    t.type_code = type_code::large_pointer;
  } else if (*size == out.small_pointer_size()) {
    t.type_code = type_code::small_pointer;
  } else {
    return;
  }
  t.more.target_type = target;
}

// A typedef or qualifier: the type it stands for, or untyped without one.
void convert_name_for(const die_place& p, debug_type_draft& t, std::int32_t code,
                      const dwarf_conversion_sources& sources, type_pass_walks& walks) {
  const std::uint32_t target = type_reference(p, DW_AT_type, sources);
  // A chain of typedefs and qualifiers that runs into a loop gets no target, so following
  // target_type through such records cannot go round forever.
  if (target == 0 || walks.name_chain_loops(p, sources)) {
    t.type_code = type_code::untyped;
    return;
  }
  t.type_code = code;
  t.more.target_type = target;
}

// An enumerator's value in 32 bits. A DW_FORM_sdata value's bytes are its SLEB128 encoding, so
// it is decoded with its sign: -3 stays -3 whatever the enumeration's size.
std::uint32_t enumerator_value(const die_place& p, const attribute_at& a) {
  // The single byte 0x7D is the SLEB128 form of -3; decoded with its sign it is stored as
  // 0xFFFFFFFD.
  if (a.form != DW_FORM_sdata) return value_u32(p, a);
  byte_reader r(value_bytes(p, a), byte_order::little);
  return static_cast<std::uint32_t>(r.sleb128());
}

void convert_enumeration(const die_place& p, debug_type_draft& t, type_pass_walks& walks,
                         loader_output& out) {
  const std::uint32_t size = raw_byte_size(p);
  // An enumeration without children is reported but does not stop the load: an untyped record
  // still goes out under its number, so references to it keep a record to point at.
  if (!p.has_children()) {
    out.status_line("Error - Enumeration type specifies no enumerators.");
    out.status_line("Ignoring type and continuing to load");
    make_untyped(t);
    return;
  }
  debug_more_draft& m = t.more;
  t.type_code = type_code::enumeration;
  m.size = size != 0 ? size : kEnumerationDefaultSize;
  each_child(walks, p, [&](const die_place& child) {
    if (child.tag() != DW_TAG_enumerator) return true;
    std::optional<std::string> name = get_attribute_short_string(child, DW_AT_name);
    const std::optional<attribute_at> value = find_attribute(child, DW_AT_const_value);
    // Name and value are added together or not at all, which keeps names and enum_values parallel.
    // An enumerator that lacks either is left out and the others stay.
    if (name && value) {
      m.names.push_back(std::move(*name));
      m.enum_values.push_back(enumerator_value(child, *value));
    }
    return true;
  });
}

// The element type an array's DW_AT_type leads to through typedefs, qualifiers and inner
// arrays, with the element's byte size; empty when it cannot be described.
struct array_element {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};
std::optional<array_element> find_array_element(const die_place& array,
                                                const dwarf_conversion_sources& sources,
                                                type_pass_walks& walks) {
  // The chain is followed to its end first, so the switch sees neither typedefs, qualifiers nor
  // arrays. The end is empty when the reference is missing, is 0, cannot be resolved or runs into
  // a loop.
  const std::optional<std::uint32_t> end =
      walks.chain_end(reference_offset(array, DW_AT_type, sources), sources);
  if (!end) return std::nullopt;
  const std::optional<die_place> at = die_at_offset(*end, &array);
  if (!at) return std::nullopt;
  switch (at->tag()) {
    case DW_TAG_base_type:
      return array_element{*end, raw_byte_size(*at)};
    case DW_TAG_class_type:
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
      // A structure, class or union with no stated size, such as a mere declaration, cannot be an
      // element, since there is no size to give the array.
      if (std::optional<std::uint32_t> size = data_byte_size(*at, std::nullopt))
        return array_element{*end, *size};
      return std::nullopt;
    case DW_TAG_enumeration_type: {
      const std::uint32_t size = raw_byte_size(*at);
      return array_element{*end, size != 0 ? size : kEnumerationDefaultSize};
    }
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type:
      if (std::optional<std::uint32_t> size = data_byte_size(*at, array.unit->address_size))
        return array_element{*end, *size};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The name of the DIE that holds a bound, its decimal offset when it has none (the name a
// nameless variable's symbol gets).
std::string bound_name(std::uint32_t offset, const die_place& near) {
  const std::optional<die_place> holder = die_at_offset(offset, &near);
  std::string name = holder ? own_name(*holder) : std::string();
  return name.empty() ? std::to_string(offset) : name;
}

// The dimensions of one array DIE's own subranges; not described when a bound cannot be.
type_pass_walks::own_dimensions own_dimensions_of(const die_place& array,
                                                  const dwarf_conversion_sources& sources,
                                                  type_pass_walks& walks) {
  type_pass_walks::own_dimensions d;
  each_child(walks, array, [&](const die_place& subrange) {
    if (subrange.tag() != DW_TAG_subrange_type) return true;
    const auto& names = subrange.entry->attribute_names;
    for (std::uint32_t i : walks.positions_of(*subrange.entry, DW_AT_upper_bound, DW_AT_count)) {
      const bool upper = names[i] == DW_AT_upper_bound;
      const attribute_at a = attribute_at_index(subrange, i);
      if (is_data_form(a.form)) {
        // An upper bound is the last index, counted from 0, so 9 gives a dimension of 10, while a
        // count of 10 is taken as it is. dims, flags and names grow together, with an empty name
        // for a constant bound.
        d.dims.push_back(value_u32(subrange, a) + (upper ? 1 : 0));
        d.flags.push_back(false);
        d.names.emplace_back();
      } else if (std::optional<std::uint32_t> bound = reference_offset(subrange, a, sources)) {
        // A bound held by another DIE (a variable): its name is looked up when the array is used.
        d.dims.push_back(upper ? 1 : 0);
        d.flags.push_back(true);
        d.names.push_back(bound_name(*bound, subrange));
      } else {
        // A bound that is neither a constant nor a reference, such as a location expression, makes
        // the whole array undescribed; the break and the false result below then end both loops.
        d.described = false;
      }
      if (!d.described) break;
    }
    return d.described;
  });
  return d;
}

// Appends an array DIE's own dimensions; false when they are not described or there are none.
bool append_dimensions(const type_pass_walks::own_dimensions& d, debug_more_draft& m,
                       bool& variable, bool has_byte_size) {
  // A subrange without a bound, as in `int a[]`, adds no dimension, so an array with only that one
  // is refused here.
  if (!d.described || d.dims.empty()) return false;
  for (std::size_t k = 0; k < d.dims.size(); ++k) {
    m.dims_or_members.push_back(d.dims[k]);
    m.dim_flags.push_back(d.flags[k]);
    m.names.push_back(d.names[k]);
    // One variable bound makes the total size unknown: it becomes 0 even when DW_AT_byte_size was
    // given, and `variable` stays set across inner arrays so later constant dimensions do not
    // multiply it.
    if (d.flags[k]) {
      variable = true;
      m.total_size = 0;
    } else if (!variable && !has_byte_size) {
      m.total_size *= d.dims[k];
    }
  }
  // The limit is tested after appending, over the dimensions gathered so far from outer and inner
  // arrays. The surplus does no harm, because convert_array wipes the draft on false.
  return m.dims_or_members.size() <= kMaxArrayDimensions;
}

void convert_array(const die_place& p, debug_type_draft& t, const dwarf_conversion_sources& sources,
                   type_pass_walks& walks) {
  debug_more_draft& m = t.more;
  const std::uint32_t byte_size = raw_byte_size(p);
  const bool has_byte_size = byte_size != 0;
  // Starts from the stated size, or from 1 as the seed of a product. For `int a[3][4]` with no
  // stated size it goes 1, 3, 12, and the element size of 4 applied at the end makes 48.
  m.total_size = has_byte_size ? byte_size : 1;
  const std::optional<array_element> element = find_array_element(p, sources, walks);
  bool described = element.has_value();
  bool variable = false;
  loop_watch watch;
  // Folds directly nested arrays into one record, outermost dimensions first. The walk ends at the
  // first DIE that is not an array; an array that leads back to itself, or has no children to hold
  // subranges, makes the type untyped.
  for (std::optional<die_place> current = p; described && current;) {
    if (watch.revisits(current->offset()) || !current->has_children()) {
      described = false;
      break;
    }
    walks.count_walked();
    // An inner array's own dimensions are read once, however many arrays it is the element of.
    const auto own = [&] { return own_dimensions_of(*current, sources, walks); };
    const bool appended = current->offset() == p.offset()
                              ? append_dimensions(own(), m, variable, has_byte_size)
                              : append_dimensions(walks.inner_array(current->offset(), own), m,
                                                  variable, has_byte_size);
    if (!appended) {
      described = false;
      break;
    }
    const std::optional<std::uint32_t> ref = reference_offset(*current, DW_AT_type, sources);
    if (!ref || *ref == 0) {
      described = false;
      break;
    }
    current = die_at_offset(*ref, &p);
    if (current && current->tag() != DW_TAG_array_type) current.reset();
  }
  if (!described) {
    make_untyped(t);
    return;
  }
  // The element size goes in once, after the dimensions. A stated byte size already covers it, and
  // a variable array must keep its 0.
  if (!variable && !has_byte_size) m.total_size *= element->size;
  t.type_code = type_code::array;
  m.element_type = element->offset + type_number_base;
  m.size = element->size;
}

// A structure (with its member table) or a union.
void convert_members(const die_place& p, debug_type_draft& t, bool structure,
                     const dwarf_conversion_sources& sources, type_pass_walks& walks) {
  debug_more_draft& m = t.more;
  const std::optional<std::uint32_t> size = data_byte_size(p, std::nullopt);
  bool described = size.has_value() && p.has_children();
  // Counts the members seen, as the yardstick for the parallel lists: after each member, every
  // list in use must have exactly n entries.
  std::size_t n = 0;
  if (described) {
    each_child(walks, p, [&](const die_place& member) {
      if (member.tag() != DW_TAG_member) return true;
      ++n;
      std::string name = own_name(member);
      if (!name.empty()) m.names.push_back(std::move(name));
      const std::uint32_t type = type_reference(member, DW_AT_type, sources);
      if (type != 0) m.dims_or_members.push_back(type);
      if (structure) {
        for (std::uint32_t i : walks.positions_of(*member.entry, DW_AT_data_member_location,
                                                  DW_AT_data_member_location)) {
          const attribute_at a = attribute_at_index(member, i);
          if (!is_block_form(a.form)) {
            described = false;
            break;
          }
          std::span<const std::uint8_t> bytes = value_bytes(member, a);
          m.member_table.emplace_back(bytes.begin(), bytes.end());
        }
      }
      // One member without a name or type makes the whole type untyped, since a gap would shift
      // later entries against each other. A structure member also needs exactly one location, a
      // non-empty block; unions ignore locations. The size comparison must precede back(), which
      // needs a non-empty table.
      described = described && m.names.size() == n && m.dims_or_members.size() == n &&
                  (!structure || (m.member_table.size() == n && !m.member_table.back().empty()));
      return described;
    });
  }
  // A structure whose children include no member is untyped, whereas a union in that state remains
  // a union with empty lists.
  if (structure && n == 0) described = false;
  if (!described) {
    make_untyped(t);
    return;
  }
  t.type_code = structure ? type_code::structure : type_code::union_type;
  m.size = *size;
}

}  // namespace

// Frees the subtree tables of units already left, except those that were reached from another unit
// and may be wanted again. Without the call, current_unit_ would be stale and tables would be
// marked as reached from another unit.
void type_pass_walks::begin_unit(std::size_t unit) {
  std::erase_if(subtree_ends_, [&](const auto& kept) {
    return kept.first != unit && !kept.second.reached_from_another;
  });
  current_unit_ = unit;
}

// Gives the index just past the DIE's last descendant. The unit's table is built on first use, in
// one backward pass: depths 0, 1, 2, 1 give ends 4, 3, 3, 4.
std::size_t type_pass_walks::subtree_end(const die_place& p) {
  if (!p.has_children()) return p.index + 1;
  auto [at, made] = subtree_ends_.try_emplace(p.unit_index);
  if (p.unit_index != current_unit_) at->second.reached_from_another = true;
  std::vector<std::uint32_t>& ends = at->second.ends;
  if (made) {
    // Each DIE's subtree ends at the first later DIE no deeper than it: from the last DIE back,
    // a stack keeps those that no shallower one has hidden yet.
    const auto& dies = p.unit->dies;
    ends = table_with_pages<std::uint32_t>(dies.size());
    std::vector<std::uint32_t> later;
    for (std::size_t k = dies.size(); k-- > 0;) {
      while (!later.empty() && dies[later.back()].depth > dies[k].depth) later.pop_back();
      ends[k] = later.empty() ? static_cast<std::uint32_t>(dies.size()) : later.back();
      later.push_back(static_cast<std::uint32_t>(k));
    }
    count_walked(dies.size());
  }
  return ends[p.index];
}

bool type_pass_walks::name_chain_loops(const die_place& p,
                                       const dwarf_conversion_sources& sources) {
  // path_ is scratch space shared with chain_end, and each clears it on entry, so neither may be
  // called while the other is still using it.
  path_.clear();
  loop_watch watch;
  bool loops = false;
  for (std::optional<die_place> at = p; at && is_qualifier_or_name(at->tag());
       at = referenced_die(*at, DW_AT_type, sources)) {
    count_walked();
    if (const auto known = loops_.find(at->offset()); known != loops_.end()) {
      loops = known->second;
      break;
    }
    if (watch.revisits(at->offset())) {
      loops = true;
      break;
    }
    path_.push_back(at->offset());
  }
  // Every DIE passed leads where p leads. p itself is kept once another chain passes it: most
  // typedefs and qualifiers are no other's type, and a pass meets each one first as its own.
  for (std::size_t k = 1; k < path_.size(); ++k) loops_.emplace(path_[k], loops);
  return loops;
}

std::optional<std::uint32_t> type_pass_walks::chain_end(std::optional<std::uint32_t> ref,
                                                        const dwarf_conversion_sources& sources) {
  path_.clear();
  loop_watch watch;
  std::optional<std::uint32_t> end;
  while (ref && *ref != 0) {
    count_walked();
    // If 0x40 is a typedef of the const type 0x60, which qualifies the base type 0x80, both 0x40
    // and 0x60 are remembered as ending at 0x80. A failed chain is remembered too, with an empty
    // end, so it is not walked again.
    if (const auto known = chain_ends_.find(*ref); known != chain_ends_.end()) {
      end = known->second;
      break;
    }
    const std::optional<die_place> at = die_at_offset(*ref);
    if (!at || watch.revisits(*ref)) break;
    if (!passes_to_its_type(at->tag())) {
      end = *ref;
      break;
    }
    path_.push_back(*ref);
    ref = reference_offset(*at, DW_AT_type, sources);
  }
  for (std::uint32_t offset : path_) chain_ends_.emplace(offset, end);
  return end;
}

const std::vector<std::uint32_t>& type_pass_walks::positions_of(
    const debug_abbreviation_type& entry, std::uint16_t code, std::uint16_t other) {
  // The key holds the address of the abbreviation entry and `code`, but not `other`. A given code
  // must therefore come with the same `other` each time, and entries must not move while this
  // object is in use.
  auto [at, made] = positions_.try_emplace({reinterpret_cast<std::uintptr_t>(&entry), code});
  if (made) {
    const auto& names = entry.attribute_names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == code || names[i] == other)
        at->second.push_back(static_cast<std::uint32_t>(i));
    count_walked(names.size());
  }
  return at->second;
}

// Accepts the same tags that convert_type_die handles; a tag added to one belongs in the other.
bool is_type_tag(std::uint16_t tag) {
  switch (tag) {
    case DW_TAG_array_type:
    case DW_TAG_enumeration_type:
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type:
    case DW_TAG_class_type:
    case DW_TAG_structure_type:
    case DW_TAG_subroutine_type:
    case DW_TAG_typedef:
    case DW_TAG_union_type:
    case DW_TAG_base_type:
    case DW_TAG_const_type:
    case DW_TAG_volatile_type:
      return true;
    default:
      return false;
  }
}

std::uint8_t convert_type_die(const die_place& p, const dwarf_conversion_sources& sources,
                              type_pass_walks& walks, loader_output& out) {
  // Returns 0 both when a record was stored and when the DIE yields none, as for a base type
  // without an encoding or a tag that is not a type. The memory error covers a refused
  // put_debug_type as well as a failed allocation during conversion.
  try {
    debug_type_draft t;
    switch (p.tag()) {
      case DW_TAG_base_type:
        if (!find_attribute(p, DW_AT_encoding)) return 0;
        t = new_record(p, own_name(p));
        convert_base_type(p, t);
        break;
      // A reference is held as a pointer to what it refers to.
      case DW_TAG_pointer_type:
      case DW_TAG_reference_type:
      case DW_TAG_rvalue_reference_type:
        t = new_record(p, own_name(p));
        convert_pointer(p, t, sources, out);
        break;
      case DW_TAG_const_type:
      case DW_TAG_volatile_type:
        t = new_record(p, {});
        convert_name_for(p, t, type_code::qualifier, sources, walks);
        break;
      case DW_TAG_typedef:
        t = new_record(p, name_or_offset(p));
        convert_name_for(p, t, type_code::type_name, sources, walks);
        break;
      case DW_TAG_subroutine_type:
        t = new_record(p, name_or_offset(p));
        t.type_code = type_code::procedure;
        t.more.size = p.unit->address_size;
        t.more.return_type = type_reference(p, DW_AT_type, sources);
        break;
      case DW_TAG_enumeration_type:
        t = new_record(p, name_or_offset(p));
        convert_enumeration(p, t, walks, out);
        break;
      case DW_TAG_array_type:
        t = new_record(p, name_or_offset(p));
        convert_array(p, t, sources, walks);
        break;
      // A class is a structure whose members are private until said otherwise.
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        t = new_record(p, name_or_offset(p));
        convert_members(p, t, p.tag() != DW_TAG_union_type, sources, walks);
        break;
      default:
        return 0;
    }
    return out.put_debug_type(t) ? 0 : kElfErrorMemory;
  } catch (const std::bad_alloc&) {
    return kElfErrorMemory;
  }
}

}  // namespace qdx
