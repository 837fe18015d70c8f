// The DWARF type conversion: each type DIE becomes one type record of the debug database in its
// IEEE-695-style description, numbered 1000 + its .debug_info offset, every type it refers to
// numbered the same way: base types by encoding and size, pointers by the context's two pointer
// sizes ('O', 'P'), 'n' for const and volatile, 'T' typedefs, 'X' subroutine types, 'N'
// enumerations, 'Z' arrays with their dimensions (inner arrays flattened, typedefs and
// qualifiers looked through for the element), 'S' structures with member offsets as expression
// bytes, 'U' unions. What cannot be described is stored as 199 (untyped) under its own number.
//
// Besides what has no description: a type whose chain of typedefs, qualifiers or array elements
// comes back to a type it passed is untyped, so no walk over the records can loop; an array of
// more dimensions than an expression can index (kMaxArrayDimensions, inner arrays included) is
// untyped, so inner arrays nested over and over cannot have every array of the chain hold all
// the dimensions after it; an enumerator gives its name and its value together or neither, so
// the two lists never fall out of step; a reference that names no DIE (see dwarf_attributes.h)
// gives no type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loaders/dwarf_attributes.h"
#include "loaders/loader_output.h"

namespace qdx {

// An expression is at most 255 characters: a name of one and index groups of at least three
// ("[0]") select an element of no more dimensions than this.
inline constexpr std::size_t kMaxArrayDimensions = (255 - 1) / 3;

// The ten tags that make a type record.
bool is_type_tag(std::uint16_t tag);

// What the walks of one type pass have found, kept for the rest of the pass: where the subtrees
// of a unit's DIEs end, where a chain of typedefs, qualifiers and inner arrays leads, whether a
// chain of typedefs and qualifiers comes back to a type it passed, an inner array's own
// dimensions and where an abbreviation lists the attributes looked for. Types that nest, chain
// or share (a typedef of a typedef of ..., arrays of such a chain or of one inner array,
// structures inside structures, DIEs of one long abbreviation) would otherwise have every one of
// them walk over all the DIEs or attributes after it; with these, a pass looks at each DIE and
// attribute a few times whatever the file holds.
class type_pass_walks {
 public:
  // The unit whose types the pass converts next. The subtree ends of the units before it go,
  // but for those that another unit's types reached, which a later unit may reach again.
  void begin_unit(std::size_t unit);
  // The position after the DIE's subtree, as subtree_end gives it.
  std::size_t subtree_end(const die_place& p);
  // Whether following DW_AT_type from p through typedefs and qualifiers comes back to a type it
  // passed.
  bool name_chain_loops(const die_place& p, const dwarf_conversion_sources& sources);
  // The first DIE that a chain of arrays, typedefs and qualifiers from ref reaches whose tag is
  // none of those; empty when the chain breaks off or comes back to a DIE it passed.
  std::optional<std::uint32_t> chain_end(std::optional<std::uint32_t> ref,
                                         const dwarf_conversion_sources& sources);
  // The positions, in order, of an abbreviation's attributes of either code: an abbreviation
  // that many DIEs share is searched once, however many attributes it lists.
  const std::vector<std::uint32_t>& positions_of(const debug_abbreviation_type& entry,
                                                 std::uint16_t code, std::uint16_t other);
  // The dimensions an array DIE's own subranges give: each one's value, whether a variable holds
  // it, and that variable's name; not described when a bound cannot be.
  struct own_dimensions {
    bool described = true;
    std::vector<std::uint32_t> dims;
    std::vector<bool> flags;
    std::vector<std::string> names;
  };
  // Those of an array that is another array's element, read by read() the first time.
  template <class Read>
  const own_dimensions& inner_array(std::uint32_t offset, Read&& read) {
    auto [at, made] = inner_arrays_.try_emplace(offset);
    if (made) at->second = read();
    return at->second;
  }
  // The DIEs the walks have looked at in this pass.
  std::size_t dies_walked() const { return dies_walked_; }
  // Counts DIEs a conversion looks at beside the walks above.
  void count_walked(std::size_t n = 1) { dies_walked_ += n; }

 private:
  struct unit_subtrees {
    std::vector<std::uint32_t> ends;
    bool reached_from_another = false;
  };
  std::unordered_map<std::size_t, unit_subtrees> subtree_ends_;  // by unit
  std::size_t current_unit_ = 0;
  std::unordered_map<std::uint32_t, bool> loops_;
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> chain_ends_;
  // By the abbreviation's address and the code looked for.
  std::map<std::pair<std::uintptr_t, std::uint16_t>, std::vector<std::uint32_t>> positions_;
  std::unordered_map<std::uint32_t, own_dimensions> inner_arrays_;
  std::vector<std::uint32_t> path_;
  std::size_t dies_walked_ = 0;
};

// Stores the type of one DIE of a type tag through out. A loader error code: 0, or
// kElfErrorMemory when its lists found no memory (nothing stored) or the store refused it.
std::uint8_t convert_type_die(const die_place& p, const dwarf_conversion_sources& sources,
                              type_pass_walks& walks, loader_output& out);

}  // namespace qdx
