/*
 * Turns a symbol text such as *p, &v or s.a[2] into an address, a type and a location kind.
 * lookup_symbol counts the prefix signs, finds the primary symbol, places it at the program
 * counter and then applies members, indices and dereferences in turn. These steps share the
 * context's evaluation state: they move its current address and type, and resolve_extended_type
 * switches it to the description of the new type. resolve_symbol and select_array_element restore
 * that state on return, so an evaluation nested in another, as for a variable array bound, leaves
 * the outer one intact.
 */
#include "debugdb/symbol_evaluation.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_trees.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_text.h"

namespace qdx {

namespace {

constexpr std::size_t kMaxText = 255;
constexpr std::size_t kTraceRuleLength = 55;
constexpr std::size_t kMaxMemberExpression = 4096;
constexpr std::size_t kMoreBytesPerLine = 16;
constexpr std::uint8_t kMoreStringLimit = 0x80;
constexpr std::uint32_t kWordBytes = 2;
constexpr std::uint32_t kByteBits = 8;
constexpr std::uint32_t kDecimalBase = 10;
constexpr char kDereference = '*';
constexpr char kAddressOf = '&';
constexpr char kMember = '.';
constexpr char kArrow = '-';
constexpr char kArrowHead = '>';
constexpr char kGroupOpen = '[';
constexpr char kGroupClose = ']';
// Splitting at '-' leaves the '>' of an arrow at the front of the next word: p->x gives "p" and
// ">x".
constexpr std::string_view kPartSeparators = ".-";

// A bound held in a variable is evaluated inside the evaluation that needs it; a database whose
// bound names index the arrays they bound would nest without end.
constexpr std::uint32_t kMaxBoundNesting = 16;

// Kept in the unit state and not in a context, so the run-time functions, the trace sink and the
// nesting count are shared by all contexts.
struct evaluation_seams {
  const dwarf_runtime* runtime = nullptr;
  evaluation_trace_sink trace = nullptr;
  std::uint32_t bound_nesting = 0;
};

constinit unit_state<evaluation_seams> state;

std::string hex2(std::uint32_t x) {
  return hex_byte(x).str();
}
std::string hex4(std::uint32_t x) {
  return hex_word(x & 0xFFFF).str();
}
std::string hex8(std::uint32_t x) {
  return hex_long(x).str();
}
// The value is shown as signed, so a stack offset of 0xFFFFFFFC reads as -4.
std::string decimal(std::uint32_t x) {
  return long_to_str(static_cast<std::int32_t>(x)).str();
}

void trace(const debug_context& c, std::string_view line) {
  evaluation_trace_sink sink = state->trace;
  if (c.trace_files != 0 && sink != nullptr) sink(line);
}

void echo(const debug_context& c, std::string_view line) {
  if (c.show_symbol_evaluation != 0) status_line(line);
}

// Trace and echo have separate switches. Callers whose two lines differ, decimal in one and
// hexadecimal in the other, call trace and echo one by one instead.
void trace_and_echo(const debug_context& c, std::string_view line) {
  trace(c, line);
  echo(c, line);
}

// Puts the whole evaluation state and the out-of-scope flag back on every way out.
class evaluation_state_scope {
 public:
  explicit evaluation_state_scope(debug_context& c)
      : c_(c), saved_(c.evaluation), out_of_scope_(c.db.symbol_out_of_scope) {}
  ~evaluation_state_scope() {
    c_.evaluation = std::move(saved_);
    c_.db.symbol_out_of_scope = out_of_scope_;
  }
  evaluation_state_scope(const evaluation_state_scope&) = delete;
  evaluation_state_scope& operator=(const evaluation_state_scope&) = delete;
  // The state as it was on entry, for a caller that must tell what the evaluation itself changed.
  const symbol_evaluation_state& saved() const { return saved_; }

 private:
  debug_context& c_;
  symbol_evaluation_state saved_;
  std::uint8_t out_of_scope_;
};

// Decides how a symbol text is parsed. In this form "->" and index groups are understood and
// pointer targets come from fields of the type record; for the other loaders only '.' separates
// parts, and targets and members are read from the more bytes.
bool dwarf_form(const debug_context& c) {
  return c.file_loader_number == loader_number::elf_dwarf ||
         c.file_loader_number == loader_number::imagecraft;
}

// The type's bytes win over the symbol's. lookup_symbol starts with the symbol's bytes, and
// resolve_extended_type replaces them as soon as a type record is reached; a built-in type leaves
// the symbol's in place.
std::span<const std::uint8_t> more_bytes(const symbol_evaluation_state& e) {
  if (e.current_more != nullptr) {
    const debug_more_record& m = *e.current_more;
    return m.bytes();
  }
  if (e.current_symbol_more != nullptr) return e.current_symbol_more->bytes();
  return {};
}

// The structured description of the current type: only a type record whose code is the current
// type describes it. A built-in type (no record) or a stale record describes nothing, so that a
// missing field is never read from another type's record.
const debug_more_record* described(const symbol_evaluation_state& e) {
  const debug_type_record* r = e.current_type_record;
  if (r == nullptr || e.current_more != &r->more) return nullptr;
  // resolve_extended_type leaves the record alone for a built-in type. After a step from an array
  // to elements of type 16 the record is therefore still the array's, and this comparison is what
  // notices it.
  if (static_cast<std::uint32_t>(r->type_code) != e.current_type) return nullptr;
  return &r->more;
}

std::uint32_t address_of(const symbol_evaluation_state& e) {
  return static_cast<std::uint32_t>(e.current_address);
}

void set_address(symbol_evaluation_state& e, std::uint32_t address) {
  e.current_address = static_cast<std::int32_t>(address);
}

bool is_pointer_code(std::uint32_t t) {
  return t == static_cast<std::uint32_t>(type_code::small_pointer) ||
         t == static_cast<std::uint32_t>(type_code::large_pointer);
}

// Such a code carries its target within itself: type_step subtracts the base to get the type
// pointed to.
bool is_builtin_pointer(std::uint32_t t) {
  return t >= static_cast<std::uint32_t>(type_code::builtin_pointer_base) &&
         t <= static_cast<std::uint32_t>(type_code::last_builtin_pointer);
}

bool is_structure_or_union(std::uint32_t t) {
  return t == static_cast<std::uint32_t>(type_code::structure) ||
         t == static_cast<std::uint32_t>(type_code::union_type);
}

constexpr std::uint32_t kFirstScalarCode = 2;
constexpr std::uint32_t kLastScalarCode = 24;

// Types a pointer may be indexed to.
bool indexable_target(std::uint32_t t) {
  return (t >= kFirstScalarCode && t <= kLastScalarCode) ||
         t == static_cast<std::uint32_t>(type_code::enumeration) || is_structure_or_union(t);
}

// Gives the address held by the pointer at the current place, without moving the current address;
// the callers store the result. The width is the context's size for small or large pointers.
std::uint32_t read_pointer(debug_context& c, bool small) {
  symbol_evaluation_state& e = c.evaluation;
  // A pointer with no place holds nothing to follow: what it leads to has none either.
  if (e.location_kind == LOCATION_UNAVAILABLE) return 0;
  if (is_register_location(e.location_kind)) {
    std::uint32_t v = read_symbol_register(c);
    // The value from the register is a memory address. Without this change a second read would
    // take that address for a register number.
    e.location_kind = location_kind::through_pointer;
    return v;
  }
  return read_target_value(c, address_of(e), small ? c.small_pointer_size : c.large_pointer_size);
}

std::uint32_t read_pointer_at(debug_context& c, std::uint8_t& kind, std::uint32_t address,
                              bool small) {
  evaluation_state_scope keep(c);
  c.evaluation.location_kind = kind;
  set_address(c.evaluation, address);
  std::uint32_t v = read_pointer(c, small);
  // The scope restores the context on return, so the kind that read_pointer may have changed has
  // to be copied out first.
  kind = c.evaluation.location_kind;
  return v;
}

// Called by walk_type_chain for the steps of a type chain; context is the debug_context that
// resolve_extended_type passes along.
void report_type_step(const type_walk_step& step, void* context) {
  const debug_context& c = *static_cast<const debug_context*>(context);
  trace_and_echo(c,
                 "  Extended type for type " + hex4(step.looked_up) + " is " + hex4(step.resolved));
  echo(c, "More: ");
  const debug_more_record& m = step.record->more;
  std::span<const std::uint8_t> bytes = m.bytes();
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % kMoreBytesPerLine == 0) line = "  ";
    line += hex2(bytes[i]);
    // A line goes out when it is full or at the last byte: 20 bytes give lines of 16 and 4, and an
    // empty record gives none.
    if (i % kMoreBytesPerLine == kMoreBytesPerLine - 1 || i + 1 == bytes.size())
      trace_and_echo(c, line);
  }
}

// One index group "[digits]" taken from the front of the working text.
bool take_group(std::string& working, std::uint32_t& index) {
  std::size_t open = working.find(kGroupOpen);
  std::size_t close = working.find(kGroupClose);
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return false;
  std::uint32_t value = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    char d = working[i];
    if (d < '0' || d > '9') return false;
    value = value * kDecimalBase + static_cast<std::uint32_t>(d - '0');
  }
  index = value;
  // Text in front of the group stays where it is, so callers either check the front first or
  // require that nothing is left at the end.
  working.erase(open, close - open + 1);
  return true;
}

// A text of index groups and nothing else.
bool only_index_groups(std::string_view text) {
  if (text.empty()) return false;
  std::string working(text);
  std::uint32_t ignored = 0;
  while (!working.empty()) {
    if (working.front() != kGroupOpen || !take_group(working, ignored)) return false;
  }
  return true;
}

// The step of one index through the current type: the byte size of its elements. A built-in
// type has no record, so its size comes from the built-in table, and only a type of no known
// size falls back to the pointer's own.
std::uint32_t element_step(const symbol_evaluation_state& e, const debug_more_record& pointer) {
  if (const debug_more_record* m = described(e)) return m->size;
  std::uint8_t builtin = builtin_type_size(e.current_type);
  return builtin != 0 ? builtin : pointer.size;
}

bool is_dimension_type(std::uint32_t t) {
  return t == static_cast<std::uint32_t>(type_code::array);
}

// Applies one group per bound to the current address; the rest of the working text must be
// empty. The product of the later bounds is each group's multiplier.
bool apply_bounds(symbol_evaluation_state& e, std::string& working,
                  const std::vector<std::int32_t>& bounds, std::uint32_t element_size) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    std::uint32_t index = 0;
    // There must be as many groups as bounds: one group for two bounds fails here, a third fails
    // at the test for leftover text.
    if (!take_group(working, index)) return false;
    std::uint32_t multiplier = 1;
    for (std::size_t j = i + 1; j < bounds.size(); ++j)
      multiplier *= static_cast<std::uint32_t>(bounds[j]);
    set_address(e, address_of(e) + index * multiplier * element_size);
  }
  return working.empty();
}

// The leading zero gives the index of a pointer to an array a place of its own in front. Being
// first, it enters no multiplier: for a pointer to an array of 3, the bounds are {0, 3} and [2][1]
// moves by 2 * 3 + 1 = 7 elements.
std::vector<std::int32_t> copy_bounds(std::span<const std::uint32_t> dimensions, bool leading_zero) {
  std::vector<std::int32_t> bounds;
  if (leading_zero) bounds.push_back(0);
  for (std::uint32_t d : dimensions) bounds.push_back(static_cast<std::int32_t>(d));
  return bounds;
}

// Tied to a scope so that the count comes down again on every return of add_variable_bound, the
// failing ones included.
class bound_nesting_scope {
 public:
  bound_nesting_scope() { ++state->bound_nesting; }
  ~bound_nesting_scope() { --state->bound_nesting; }
  bound_nesting_scope(const bound_nesting_scope&) = delete;
  bound_nesting_scope& operator=(const bound_nesting_scope&) = delete;
};

// A bound held in a variable, added to the bound of dimension i.
bool add_variable_bound(debug_context& c, const debug_more_record& array, std::size_t i,
                        std::uint32_t scope_address, std::uint8_t search_flags,
                        std::int32_t& bound) {
  settle_trees(c);
  if (c.db.symbol_root == nullptr || i >= array.names().size()) return false;
  // Tested before the scope counts, so 16 evaluations can be nested and the next one is refused.
  if (state->bound_nesting >= kMaxBoundNesting) return false;
  const debug_symbol_record* variable = nullptr;
  evaluated_place p;
  bound_nesting_scope nested;
  // resolve_symbol restores the evaluation state, so index_array can go on with its own address
  // and type afterwards.
  if (!resolve_symbol(c, array.names()[i], scope_address, variable, p, search_flags, kFreshSearch) ||
      variable == nullptr)
    return false;
  std::uint32_t value = 0;
  // For a variable in a register the place's address is the register number.
  if (p.location_kind == location_kind::living_register) {
    value = target_read_hooks().read_register_hook(p.address);
  } else if (p.location_kind == location_kind::stack_offset ||
             p.location_kind == location_kind::global_address ||
             p.location_kind == LOCATION_FRAME_BASE || p.location_kind == LOCATION_EXPRESSION) {
    // A bound must have a built-in integer type, whose size in the table gives the width of the
    // read; type 16, for example, reads two bytes.
    if (!builtin_integer_type(p.type)) return false;
    value = read_target_value(c, p.address, builtin_type_size(p.type));
  } else {
    return false;
  }
  // Added as unsigned so that an overflow wraps. A stored bound of 1 and a variable holding 9 give
  // a dimension of 10.
  bound = static_cast<std::int32_t>(static_cast<std::uint32_t>(bound) + value);
  return true;
}

bool index_array(debug_context& c, std::string& working, std::uint32_t scope_address,
                 std::uint8_t search_flags) {
  symbol_evaluation_state& e = c.evaluation;
  const debug_more_record* array = described(e);
  if (array == nullptr) return false;
  std::vector<std::int32_t> bounds;
  try {
    bounds = copy_bounds(array->dims_or_members(), false);
  } catch (const std::bad_alloc&) {
    status_line("ERROR - Out of Memory");
    return false;
  }
  // All bounds are settled before any index is applied, even the first, which enters no
  // multiplier. One that cannot be read therefore fails the whole index before the address moves.
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i >= array->dim_flags().size()) return false;
    if (array->dim_flags()[i] &&
        !add_variable_bound(c, *array, i, scope_address, search_flags, bounds[i]))
      return false;
  }
  // The size in the array record is used as the size of one element, not of the whole array.
  if (!apply_bounds(e, working, bounds, array->size)) return false;
  e.current_type = array->element_type;
  return resolve_extended_type(c);
}

bool index_pointer(debug_context& c, std::string& working) {
  symbol_evaluation_state& e = c.evaluation;
  const debug_more_record* pointer = described(e);
  if (pointer == nullptr) return false;
  // Noted before current_type moves on to the target, because the width of the pointer cannot be
  // told from the target type.
  bool small = e.current_type == static_cast<std::uint32_t>(type_code::small_pointer);
  e.current_type = pointer->target_type;
  // The target type is resolved before the pointer is read, so a missing type fails without a
  // target access.
  if (!resolve_extended_type(c)) return false;
  set_address(e, read_pointer(c, small));
  std::uint32_t target = e.current_type;
  if (indexable_target(target)) {
    std::uint32_t index = 0;
    if (!take_group(working, index)) return false;
    // With the pointer holding 0x200 and a target of type 16, which takes 2 bytes, [3] gives 0x200
    // + 3 * 2 = 0x206.
    set_address(e, address_of(e) + index * element_step(e, *pointer));
    // A scalar, enumeration, structure or union takes one group; a second one has nothing left to
    // index.
    if (!working.empty()) return false;
  } else if (is_pointer_code(target)) {
    // The reads through the inner pointers all take the size of the type pointed to here.
    bool inner_small = target == static_cast<std::uint32_t>(type_code::small_pointer);
    // Each round applies one index and, when groups remain, follows the pointer found there. With
    // pp holding 0x100, pointers of 4 bytes and targets of 2, pp[1][2] reads the pointer stored at
    // 0x104 and adds 4 to it. When the last group is used up, the pointer it selects is not
    // followed.
    for (;;) {
      std::uint32_t index = 0;
      if (!take_group(working, index)) return false;
      set_address(e, address_of(e) + index * element_step(e, *pointer));
      if (working.empty()) break;
      const debug_more_record* inner = described(e);
      if (inner == nullptr) return false;
      e.current_type = inner->target_type;
      if (!resolve_extended_type(c)) return false;
      if (!indexable_target(e.current_type) && !is_pointer_code(e.current_type)) return false;
      set_address(e, read_pointer(c, inner_small));
    }
  } else if (is_dimension_type(target)) {
    const debug_more_record* array = described(e);
    if (array == nullptr) return false;
    std::vector<std::int32_t> bounds;
    try {
      bounds = copy_bounds(array->dims_or_members(), true);
    } catch (const std::bad_alloc&) {
      status_line("ERROR - Out of Memory");
      return false;
    }
    if (!apply_bounds(e, working, bounds, array->size)) return false;
    e.current_type = array->element_type;
    if (!resolve_extended_type(c)) return false;
  } else {
    e.current_type = type_code::untyped_builtin;
    return false;
  }
  // The pointer may sit in a register, but the element it leads to lies in memory.
  if (e.resolved_attribute == location_kind::living_register)
    e.resolved_attribute = location_kind::global_address;
  return true;
}

// What the member walk of one evaluation carries from part to part.
struct member_walk_context {
  std::uint32_t scope_address;
  std::uint8_t search_flags;
  // Refers to lookup_symbol's own count: an array under '*' uses up one dereference during the
  // walk, and the loop there performs what is left.
  std::uint32_t& dereference_count;
  // The symbol's place at the program counter; its frame base and address size are needed again
  // for the members' location expressions.
  runtime_location location;
};

// The address of member i of the structure at the current address.
bool member_address(debug_context& c, const debug_more_record& structure, std::size_t i,
                    const member_walk_context& w) {
  symbol_evaluation_state& e = c.evaluation;
  if (i >= structure.member_table().size()) return false;
  const std::span<const std::uint32_t> entry = structure.member_table()[i];
  // Here the entry's first value is a plain offset: a structure at 0x100 and an entry of 6 give
  // 0x106.
  if (c.file_loader_number == loader_number::imagecraft) {
    if (entry.empty()) return false;
    set_address(e, address_of(e) + entry.front());
    return true;
  }
  // A member of a structure with no place has none: nothing is computed from address 0.
  if (e.location_kind == LOCATION_UNAVAILABLE) return true;
  // The member's location expression, one byte per entry value, with the structure's address
  // pushed first.
  std::vector<std::uint8_t> expression;
  // An entry longer than the limit is cut to its first 4096 values.
  std::size_t n = std::min(entry.size(), kMaxMemberExpression);
  expression.reserve(n);
  for (std::size_t k = 0; k < n; ++k) expression.push_back(static_cast<std::uint8_t>(entry[k]));
  // The large pointer size is the usual width; a symbol placed by a frame base or an expression
  // brings its own, unless that is 0.
  std::uint8_t address_size = c.large_pointer_size;
  if ((e.resolved_attribute == LOCATION_FRAME_BASE ||
       e.resolved_attribute == LOCATION_EXPRESSION) &&
      w.location.address_size != 0)
    address_size = w.location.address_size;
  std::uint32_t value = 0;
  // In DWARF the bytes 0x23 0x08 add 8 to the value on the stack, so a structure at 0x200 has that
  // member at 0x208. With no evaluator installed this fails, and with it the whole member walk.
  if (!evaluate_location_expression(expression, address_size, w.location.frame_base, true,
                                    address_of(e), value))
    return false;
  set_address(e, value);
  return true;
}

// A name that is not there gives names().size(), which the range test in apply_member turns into a
// failure. Among equal names the first wins.
std::size_t member_index(const debug_more_record& m, std::string_view name) {
  auto it = std::find(m.names().begin(), m.names().end(), name);
  return static_cast<std::size_t>(it - m.names().begin());
}

// One part ".member" or "->member" (word without the '>') of the DWARF/ImageCraft form.
bool apply_member(debug_context& c, std::string_view word, bool through_pointer,
                  member_walk_context& w) {
  symbol_evaluation_state& e = c.evaluation;
  bool small = false;
  if (through_pointer) {
    if (!is_pointer_code(e.current_type)) return false;
    small = e.current_type == static_cast<std::uint32_t>(type_code::small_pointer);
    const debug_more_record* pointer = described(e);
    if (pointer == nullptr) return false;
    e.current_type = pointer->target_type;
    if (!resolve_extended_type(c)) return false;
  }
  if (!is_structure_or_union(e.current_type)) return false;
  const debug_more_record* aggregate = described(e);
  if (aggregate == nullptr) return false;
  // The word may carry index groups: for "b[2]" the member looked up is "b", and the full word
  // goes to evaluate_array_element once the member's type is current.
  std::size_t i = member_index(*aggregate, word.substr(0, word.find(kGroupOpen)));
  if (i >= aggregate->names().size() || i >= aggregate->dims_or_members().size()) return false;
  // Read only after the member has been found, so an unknown name costs no target access. It must
  // come before member_address, which starts from the structure's address.
  if (through_pointer) set_address(e, read_pointer(c, small));
  // Members of a union all start at the address of the union, so only a structure needs an address
  // step.
  if (e.current_type == static_cast<std::uint32_t>(type_code::structure) &&
      !member_address(c, *aggregate, i, w))
    return false;
  if (through_pointer && e.resolved_attribute == location_kind::living_register)
    e.resolved_attribute = location_kind::global_address;
  // For a structure or union this list holds the members' types, in the order of the names; for an
  // array the same list holds the bounds.
  e.current_type = aggregate->dims_or_members()[i];
  if (!resolve_extended_type(c)) return false;
  bool ok = true;
  // The return value is ignored on purpose: a member without an index gives false there and is
  // still valid. Only ok decides.
  evaluate_array_element(c, ok, word, w.scope_address, w.dereference_count, w.search_flags);
  return ok;
}

// Refuses empty parts such as in "a..b" or "a--b", and a separator at the end, before any part is
// applied.
bool forbidden_pairs(std::string_view text) {
  return text.find("..") != std::string_view::npos || text.find(".-") != std::string_view::npos ||
         text.find("--") != std::string_view::npos || text.empty() || text.back() == kMember ||
         text.back() == kArrow;
}

// The parts of the DWARF/ImageCraft form: the text split at every '.' and '-'.
bool member_walk(debug_context& c, std::string_view text, member_walk_context& w) {
  if (forbidden_pairs(text)) return false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = text.find_first_of(kPartSeparators, start);
    std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
    bool ok = true;
    if (first) {
      // lookup_symbol has already resolved the primary symbol, so just its index groups are
      // applied here; prefix signs still in front of the word do no harm.
      evaluate_array_element(c, ok, word, w.scope_address, w.dereference_count, w.search_flags);
    } else if (text[start - 1] == kMember) {
      // The character before the word is the separator that ended the previous one and tells which
      // kind of member follows.
      ok = apply_member(c, word, false, w);
    } else if (!word.empty() && word.front() == kArrowHead) {
      ok = apply_member(c, word.substr(1), true, w);
    } else {
      ok = false;
    }
    if (!ok) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void trace_address_change(const debug_context& c, std::uint32_t old_address,
                          std::uint32_t new_address) {
  trace(c, "   Old Address = " + hex8(old_address) + " New Address = " + hex8(new_address));
  echo(c, "   Old Address = $" + hex8(old_address) + " New Address = $" + hex8(new_address));
}

// The IEEE-695 structure step: the member triples of the structure's more bytes.
bool structure_step(debug_context& c, std::string_view member) {
  symbol_evaluation_state& e = c.evaluation;
  if (described(e) == nullptr || !read_more_number(c)) return false;
  trace(c, "   siz = " + decimal(static_cast<std::uint32_t>(e.more_number)));
  echo(c, "   siz = " + hex8(static_cast<std::uint32_t>(e.more_number)));
  const std::size_t length = more_bytes(e).size();
  while (e.more_cursor < length) {
    if (!read_more_string(c)) return false;
    std::string name = e.more_string;
    if (!read_more_number(c)) return false;
    auto type = static_cast<std::uint32_t>(e.more_number);
    if (!read_more_number(c)) return false;
    auto offset = static_cast<std::uint32_t>(e.more_number);
    trace_and_echo(c, "    Sub = " + name);
    trace_and_echo(c, "    typ = " + hex4(type));
    trace_and_echo(c, "    off = " + hex8(offset));
    // All three fields have been read by now, so the cursor already stands on the next member's
    // name.
    if (name != member) continue;
    e.current_type = type;
    // Resolving the member's type switches to that type's bytes and resets the cursor, so the scan
    // cannot be resumed after a match. An offset of 4 in a structure at 0x300 then gives 0x304.
    if (!resolve_extended_type(c)) return false;
    set_address(e, address_of(e) + offset);
    return true;
  }
  return false;
}

// A dereference (no member) or an IEEE-695 member part applied to the current type.
bool type_step(debug_context& c, std::string_view member) {
  symbol_evaluation_state& e = c.evaluation;
  const std::uint32_t old_address = address_of(e);
  const std::uint32_t t = e.current_type;
  bool ok = false;
  if (is_builtin_pointer(t)) {
    // What remains above the base is the target's own code, so no type record is looked up; these
    // pointers are read with the large size.
    e.current_type = t - static_cast<std::uint32_t>(type_code::builtin_pointer_base);
    set_address(e, read_large_pointer(c));
    ok = true;
  } else if (is_pointer_code(t)) {
    bool small = t == static_cast<std::uint32_t>(type_code::small_pointer);
    const debug_more_record* pointer = described(e);
    if (pointer == nullptr) return false;
    if (dwarf_form(c)) {
      set_address(e, read_pointer(c, small));
      e.current_type = pointer->target_type;
      ok = resolve_extended_type(c);
    } else {
      // In this form the target type is the first number in the pointer's bytes. The pointer
      // itself is read last, so a bad type costs no target access.
      ok = read_more_number(c);
      if (ok) {
        e.current_type = static_cast<std::uint32_t>(e.more_number);
        ok = resolve_extended_type(c);
      }
      if (ok) set_address(e, read_pointer(c, small));
    }
  } else if (t == static_cast<std::uint32_t>(type_code::structure)) {
    ok = structure_step(c, member);
  } else {
    trace_and_echo(c, "  ERROR - Extended symbol type;");
    return false;
  }
  if (ok) trace_address_change(c, old_address, address_of(e));
  return ok;
}

bool is_any_pointer(std::uint32_t t) {
  return is_builtin_pointer(t) || is_pointer_code(t);
}

void trace_success(const debug_context& c) {
  const symbol_evaluation_state& e = c.evaluation;
  std::string address_of_text = e.symbol_kind == kSymbolAddress ? "Address of : " : "";
  trace_and_echo(c, "final type = " + address_of_text + hex4(e.current_type));
  trace_and_echo(c, "type string = " + address_of_text +
                        type_code_name(static_cast<std::uint16_t>(e.current_type)).str());
}

// Runs after place_at_run_time, so the number is the placed address, while the wording follows the
// attribute in the symbol's record.
void trace_attribute(const debug_context& c, const debug_symbol_record& s) {
  const std::uint32_t a = address_of(c.evaluation);
  switch (s.attribute) {
    case location_kind::stack_offset:
      trace(c, "  Stack offset    = " + decimal(a));
      echo(c, "  Stack offset    = " + hex8(a));
      return;
    case location_kind::living_register:
      trace(c, "  Living Register number = " + decimal(a));
      echo(c, "  Living Register number = " + hex8(a));
      return;
    case location_kind::static_address:
      trace_and_echo(c, "  Static address  = " + hex8(a));
      return;
    case location_kind::global_address:
      trace_and_echo(c, "  Global address  = " + hex8(a));
      return;
    case location_kind::locked_register: {
      short_string name;
      register_name(c, a, name);
      trace(c, "  Locked Register number = " + decimal(a) + "(Register " + name.str() + ")");
      echo(c, "  Locked Register number = " + hex8(a) + "(Register " + name.str() + ")");
      return;
    }
    default:
      trace_and_echo(c, "  Not yet implemented");
      return;
  }
}

// Where the symbol lives at run time, by the loader's rules.
bool place_at_run_time(debug_context& c, const debug_symbol_record& s, runtime_location& where) {
  symbol_evaluation_state& e = c.evaluation;
  const bool running = target_running_flag();
  switch (c.file_loader_number) {
    case loader_number::elf_dwarf: {
      // While the target runs there is no settled program counter or frame to place these kinds
      // against, so the evaluation fails instead of giving a chance address.
      if (running && (s.attribute == LOCATION_REGISTER || s.attribute == LOCATION_LIST ||
                      s.attribute == LOCATION_FRAME_BASE || s.attribute == LOCATION_EXPRESSION))
        return false;
      where.kind = s.attribute;
      where.value = s.address;
      where.address_size = s.more != nullptr ? s.more->more_flag : 0;
      // The record's own place is filled in beforehand as the starting point, which the run-time
      // functions may replace with the place that holds at this program counter.
      auto pc = static_cast<std::int32_t>(target_read_hooks().read_pc_hook());
      if (!runtime_location_at_pc(s, pc, where)) return false;
      e.location_kind = where.kind;
      set_address(e, where.value);
      return true;
    }
    case loader_number::imagecraft:
      return !(running && s.attribute == LOCATION_FRAME_BASE);
    default:
      // Only the location kind changes. lookup_symbol takes the resolved attribute from the
      // record, so the stack offset can still be recognised there.
      if (e.location_kind == location_kind::stack_offset)
        e.location_kind = location_kind::through_pointer;
      return true;
  }
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use. Null brings back the plain answers
// of the two functions below.
void install_dwarf_runtime(const dwarf_runtime* runtime) {
  state->runtime = runtime;
}

bool runtime_location_at_pc(const debug_symbol_record& symbol, std::int32_t pc,
                            runtime_location& location) {
  const dwarf_runtime* r = state->runtime;
  if (r != nullptr && r->location_at_pc != nullptr) return r->location_at_pc(symbol, pc, location);
  // Without the run-time units only a place the record holds itself can be answered.
  if (!symbol.location_list().empty() || symbol.attribute == LOCATION_LIST ||
      symbol.attribute == LOCATION_FRAME_BASE || symbol.attribute == LOCATION_EXPRESSION)
    return false;
  // The value and the address size stay as the caller set them, so both must be filled in before
  // the call.
  location.kind = symbol.attribute;
  location.frame_base = 0;
  return true;
}

bool evaluate_location_expression(std::span<const std::uint8_t> expression,
                                  std::uint8_t address_size, std::uint32_t frame_base,
                                  bool push_initial, std::uint32_t initial_value,
                                  std::uint32_t& value) {
  // True means that an evaluator was there and value was written; the evaluator has no way here to
  // report a bad expression. On false, value is untouched.
  const dwarf_runtime* r = state->runtime;
  if (r == nullptr || r->evaluate == nullptr) return false;
  value = r->evaluate(expression, address_size, frame_base, push_initial, initial_value);
  return true;
}

void install_evaluation_trace(evaluation_trace_sink sink) {
  state->trace = sink;
}

// With this loader addresses count words of two bytes, so 0x100 stands for byte address 0x200;
// with the others they are byte addresses already.
std::uint32_t value_byte_address(const debug_context& c, std::uint32_t address) {
  return c.file_loader_number == loader_number::srecord_map ? address * kWordBytes : address;
}

// The even address is the low half of the word: if word 0x100 holds 0xBEEF, byte 0x200 is 0xEF and
// byte 0x201 is 0xBE.
std::uint8_t read_byte_in_word(std::uint32_t byte_address) {
  const std::uint16_t w = target_read_hooks().read_word_hook(byte_address / kWordBytes);
  return static_cast<std::uint8_t>(w >> (kByteBits * (byte_address % kWordBytes)));
}

std::uint32_t read_target_value(const debug_context& c, std::uint32_t address, std::uint8_t bytes) {
  const read_hooks& h = target_read_hooks();
  const std::uint32_t at = value_byte_address(c, address);
  if (bytes == 1) return h.read_byte_hook(at);
  // Other widths, 0 and 8 among them, give 0 without a read.
  if (bytes != 2 && bytes != 4) return 0;
  // The word and long hooks take word addresses, so byte address 0x100 is read at 0x80. An even
  // address is enough for four bytes too.
  if (at % kWordBytes == 0)
    return bytes == 2 ? h.read_word_hook(at / kWordBytes) : h.read_long_hook(at / kWordBytes);
  // Across words (a packed member): the bytes one by one, the lowest the least significant.
  std::uint32_t value = 0;
  // Runs from the highest byte down. With 0x1122 in word 0x80 and 0x3344 in word 0x81, two bytes
  // at 0x101 are 0x11 and 0x44 and give 0x4411.
  for (std::uint32_t k = bytes; k-- > 0;) value = (value << kByteBits) | read_byte_in_word(at + k);
  return value;
}

// The sizes are the target's and not the host's: int takes two bytes. A code without a known size
// gives 0, which element_step takes as the sign to use the pointer's size.
std::uint8_t builtin_type_size(std::uint32_t code) {
  switch (code) {
    case 2:   // signed char
    case 3:   // unsigned char
    case 19:  // char
    case type_code::boolean:
      return 1;
    case 4:   // signed short int
    case 5:   // unsigned short int
    case 16:  // int
    case 17:  // unsigned
    case 18:  // unsigned int
    case 21:  // short
    case 22:  // unsigned short
    case 23:  // short int
    case 24:  // signed short
      return 2;
    case 6:   // signed long
    case 7:   // unsigned long
    case 10:  // float
    case 20:  // long
      return 4;
    case 8:   // signed long long
    case 9:   // unsigned long long
    case 11:  // double
      return 8;
    case 12:  // long double
      return 12;
    case 13:  // long long double
      return 16;
    default:
      return 0;
  }
}

// The gap from 8 to 15 leaves out the eight-byte integers and the floating types. The codes let
// through have sizes of 1, 2 or 4, which read_target_value can read.
bool builtin_integer_type(std::uint32_t code) {
  constexpr std::uint32_t kLastLongCode = 7;
  constexpr std::uint32_t kFirstIntCode = 16;
  return (code >= kFirstScalarCode && code <= kLastLongCode) ||
         (code >= kFirstIntCode && code <= kLastScalarCode);
}

bool read_more_number(debug_context& c) {
  symbol_evaluation_state& e = c.evaluation;
  // The reader works on its own cursor, so a failed read leaves the number and the cursor of the
  // state as they were.
  more_reader reader(more_bytes(e), e.more_cursor);
  std::uint32_t value = 0;
  if (!reader.read_number(value)) return false;
  e.more_number = static_cast<std::int32_t>(value);
  e.more_cursor = static_cast<std::uint16_t>(reader.cursor());
  return true;
}

bool read_more_string(debug_context& c) {
  symbol_evaluation_state& e = c.evaluation;
  std::span<const std::uint8_t> bytes = more_bytes(e);
  // A byte of 0x80 or above cannot start a string here. At the end of the bytes there is nothing
  // to test, and the reader decides.
  if (e.more_cursor < bytes.size() && bytes[e.more_cursor] >= kMoreStringLimit) {
    trace(c, "ERROR - Invalid MORE string");
    return false;
  }
  more_reader reader(bytes, e.more_cursor);
  std::string text;
  if (!reader.read_string(text)) return false;
  e.more_string = std::move(text);
  e.more_cursor = static_cast<std::uint16_t>(reader.cursor());
  return true;
}

bool resolve_extended_type(debug_context& c) {
  symbol_evaluation_state& e = c.evaluation;
  // A built-in type needs no record and succeeds at once. The record and the more bytes of the
  // type before it stay in the state, so users go through described() to get at the fields.
  if (e.current_type < kFirstTypeRecordNumber) return true;
  std::uint32_t type = e.current_type;
  const debug_type_record* record = nullptr;
  // The walk moves a local copy of the type, so after a missing type or a loop the evaluation
  // state is unchanged.
  switch (walk_type_chain(c, type, record, report_type_step, &c)) {
    case type_walk_result::resolved:
      break;
    case type_walk_result::missing_type:
      trace_and_echo(c, "ERROR - Missing type " + hex4(type));
      return false;
    case type_walk_result::type_loop:
      trace_and_echo(c, "ERROR - Type chain loops at type " + hex4(type));
      return false;
  }
  e.current_type = type;
  e.current_type_record = record;
  // From here on more_bytes gives the type's bytes instead of the symbol's, read from the start.
  e.current_more = &record->more;
  e.current_symbol_more = nullptr;
  e.more_cursor = 0;
  return true;
}

bool evaluation_find_type_record(debug_context& c, std::uint32_t type_number,
                                 const debug_type_record*& record, std::uint32_t* resolved_code) {
  evaluation_state_scope keep(c);
  c.evaluation.current_type = type_number;
  // Cleared first because a built-in type leaves the record alone: the function then returns true
  // with a null record. On failure the resolved code is the number passed in.
  c.evaluation.current_type_record = nullptr;
  bool ok = resolve_extended_type(c);
  record = ok ? c.evaluation.current_type_record : nullptr;
  if (resolved_code != nullptr) *resolved_code = ok ? c.evaluation.current_type : type_number;
  return ok;
}

std::uint32_t read_symbol_register(debug_context& c) {
  // For a symbol in a register the current address is the register number.
  return target_read_hooks().read_register_hook(address_of(c.evaluation));
}

std::uint32_t read_small_pointer(debug_context& c) {
  return read_pointer(c, true);
}

std::uint32_t read_large_pointer(debug_context& c) {
  return read_pointer(c, false);
}

std::uint32_t read_small_pointer_at(debug_context& c, std::uint8_t& kind, std::uint32_t address) {
  return read_pointer_at(c, kind, address, true);
}

std::uint32_t read_large_pointer_at(debug_context& c, std::uint8_t& kind, std::uint32_t address) {
  return read_pointer_at(c, kind, address, false);
}

// There are two answers: ok tells whether the word is valid, the return value whether it had an
// effect on the type. A scalar without an index gives false with ok true; a scalar with an index
// gives false and clears ok.
bool evaluate_array_element(debug_context& c, bool& ok, std::string_view word,
                            std::uint32_t scope_address, std::uint32_t& dereference_count,
                            std::uint8_t search_flags) {
  symbol_evaluation_state& e = c.evaluation;
  ok = true;
  const std::size_t open = word.find(kGroupOpen);
  const bool has_open = open != std::string_view::npos;
  const bool has_close = word.find(kGroupClose) != std::string_view::npos;
  std::string working(has_open ? word.substr(open) : std::string_view{});
  const std::uint32_t t = e.current_type;
  if (is_dimension_type(t)) {
    if (has_open && has_close) {
      ok = index_array(c, working, scope_address, search_flags);
      return ok;
    }
    if (has_open || has_close) {
      ok = false;
      return false;
    }
    // Under '*' an array stands for its first element, alone for its address.
    if (dereference_count > 0) {
      const debug_more_record* array = described(e);
      if (array == nullptr) {
        ok = false;
        return false;
      }
      // The array's address is already that of its first element, so this '*' is used up by a
      // change of type alone and nothing is read.
      --dereference_count;
      e.current_type = array->element_type;
      ok = resolve_extended_type(c);
      return ok;
    }
    e.symbol_kind = kSymbolAddress;
    return true;
  }
  if (is_pointer_code(t) && has_open && has_close) {
    ok = index_pointer(c, working);
    return ok;
  }
  if (has_open) ok = false;
  return false;
}

// Applies the index groups of word to a place resolved earlier: the place is loaded into the
// state, evaluated and copied back before the scope restores the context. On failure the place
// stays as it was.
bool select_array_element(debug_context& c, bool& ok, std::string_view word,
                          std::uint32_t scope_address, std::uint8_t search_flags,
                          evaluated_place& place, std::uint32_t& dereference_count) {
  // Arrays and pointers that can be indexed have a record; a built-in type has none and is refused
  // here.
  if (place.type_record == nullptr) {
    ok = false;
    return false;
  }
  evaluation_state_scope keep(c);
  symbol_evaluation_state& e = c.evaluation;
  set_address(e, place.address);
  e.current_type = place.type;
  e.current_type_record = place.type_record;
  e.current_more = &place.type_record->more;
  e.current_symbol_more = nullptr;
  e.more_cursor = 0;
  e.location_kind = place.location_kind;
  e.resolved_attribute = place.resolved_attribute;
  bool applied =
      evaluate_array_element(c, ok, word, scope_address, dereference_count, search_flags);
  if (!applied || !ok) return false;
  place.address = address_of(e);
  // The place's own kind is not loaded into the state, so only a kind that the evaluation itself
  // changed is copied back.
  if (e.symbol_kind != keep.saved().symbol_kind) place.symbol_kind = e.symbol_kind;
  if (e.current_type != place.type) {
    place.type = e.current_type;
    // For elements of a built-in type the state still holds the array's record, so the place gets
    // null instead.
    place.type_record = described(e) != nullptr ? e.current_type_record : nullptr;
  }
  place.location_kind = e.location_kind;
  place.resolved_attribute = e.resolved_attribute;
  return true;
}

// Leaves its result in the context's evaluation state and not in a return value. With kFreshSearch
// the symbol is searched by name and handed back; in another mode the symbol passed in is used and
// the name in the text is not searched.
bool lookup_symbol(debug_context& c, std::string_view text, std::uint32_t scope_address,
                   std::uint8_t search_flags, const debug_symbol_record*& symbol,
                   std::uint8_t lookup_mode) {
  symbol_evaluation_state& e = c.evaluation;
  // A longer text is cut to 255 characters, not refused.
  text = text.substr(0, std::min(text.size(), kMaxText));
  if (lookup_mode == kFreshSearch) symbol = nullptr;
  e.symbol_kind = kSymbolVariable;
  trace(c, std::string(kTraceRuleLength, '*'));
  trace(c, "Look up symbol : " + std::string(text));

  // Prefix: the '*' and '&' in front, in any order.
  std::size_t pos = 0;
  std::uint32_t stars = 0;
  std::uint32_t ampersands = 0;
  for (; pos < text.size() && (text[pos] == kDereference || text[pos] == kAddressOf); ++pos)
    ++(text[pos] == kDereference ? stars : ampersands);
  std::uint32_t dereference_count = 0;
  // The signs cancel in pairs: "*&*p" has two stars and one '&' and leaves one dereference. "&v"
  // marks the result as an address, and "&&v" is refused because an address has no address of its
  // own.
  if (stars > ampersands) {
    dereference_count = stars - ampersands;
  } else if (ampersands == stars + 1) {
    e.symbol_kind = kSymbolAddress;
  } else if (ampersands > stars + 1) {
    return false;
  }

  const bool dwarf = dwarf_form(c);
  std::size_t end = text.find_first_of(dwarf ? kPartSeparators : std::string_view(".", 1), pos);
  if (end == std::string_view::npos) end = text.size();
  // Here '-' is accepted only as the start of "->", so "a-b" fails before the symbol is searched.
  if (dwarf && end < text.size() && text[end] == kArrow &&
      (end + 1 >= text.size() || text[end + 1] != kArrowHead))
    return false;
  const std::string_view primary = text.substr(pos, end - pos);
  trace(c, "derefernce count = " + decimal(dereference_count));
  echo(c, "derefernce count = " + hex8(dereference_count));
  trace_and_echo(c, "Symbol is a (0:Variable,1:Pointer,2:Constant) = " + hex2(e.symbol_kind));
  trace_and_echo(c, "primary symbol : " + std::string(primary));

  std::string_view name = primary;
  if (dwarf) {
    std::size_t open = primary.find(kGroupOpen);
    if (open != std::string_view::npos) {
      // The groups are checked before the search, so a malformed index such as "a[x]" fails
      // without a lookup.
      if (!only_index_groups(primary.substr(open))) return false;
      name = primary.substr(0, open);
    }
  }

  const debug_symbol_record* s = lookup_mode == kFreshSearch
                                     ? find_symbol_by_name(c, name, scope_address, search_flags)
                                     : symbol;
  e.current_symbol = s;
  if (s == nullptr) {
    trace(c, "  ERROR - Symbol " + std::string(name) + " not found");
    echo(c, "  ERROR - Symbol(" + hex4(static_cast<std::uint32_t>(name.size())) + ")" +
                std::string(name) + " not found");
    return false;
  }
  if (lookup_mode == kFreshSearch) symbol = s;
  // Until a type record is reached, the symbol's own bytes are the ones to read; a leftover from
  // an earlier type would hide them in more_bytes.
  e.current_more = nullptr;
  e.current_symbol_more = s->more;
  set_address(e, s->address);
  e.location_kind = s->attribute;
  echo(c, std::string(name) + " is of type $" + hex2(s->attribute));

  runtime_location where;
  if (!place_at_run_time(c, *s, where)) return false;
  e.more_cursor = 0;
  trace_and_echo(c, "  base attr = " + hex2(s->attribute) + " type = " + hex4(s->type_number));
  trace_attribute(c, *s);
  e.current_type = s->type_number;
  // Taken after place_at_run_time, because a DWARF symbol can have different kinds of place at
  // different program counters; for the other loaders the record's attribute stands.
  e.resolved_attribute =
      c.file_loader_number == loader_number::elf_dwarf ? e.location_kind : s->attribute;
  if (!resolve_extended_type(c)) return false;

  if (dwarf) {
    member_walk_context w{scope_address, search_flags, dereference_count, where};
    // The walk gets the whole text, since the index groups of the primary symbol are still to be
    // applied. Setting pos to the end afterwards leaves just the dereferences for the loop.
    if (!member_walk(c, text, w)) return false;
    pos = text.size();
  } else {
    pos = end;
  }

  // Each pass applies one member or, at the end of the text, one dereference. Members thus come
  // before the '*' in front, as in C: "*s.p" steps to p first, follows it in the second pass and
  // returns in the third, when the count is 0.
  for (;;) {
    if (pos >= text.size()) {
      if (dereference_count == 0) {
        trace_success(c);
        return true;
      }
      // What a pointer without a place leads to has none either.
      if (e.location_kind != LOCATION_UNAVAILABLE)
        e.resolved_attribute = location_kind::through_pointer;
      trace(c, "  Dereferencing");
      echo(c, "Dereferencing");
      --dereference_count;
      if (!type_step(c, {})) return false;
      continue;
    }
    if (text[pos] != kMember) {
      trace_and_echo(c, "  ERROR - Invalid symbol ;");
      return false;
    }
    std::size_t next = text.find(kMember, pos + 1);
    std::string_view part = text.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    // Left on the next '.' or at the end of the text, which is what the top of the loop expects.
    pos = next == std::string_view::npos ? text.size() : next;
    trace_and_echo(c, "  Secondary symbol = " + std::string(part));
    // A member of a pointer's structure: the pointer is followed first.
    if (is_any_pointer(e.current_type) && !type_step(c, {})) return false;
    if (!type_step(c, part)) return false;
  }
}

bool resolve_symbol(debug_context& c, std::string_view text, std::uint32_t scope_address,
                    const debug_symbol_record*& symbol, evaluated_place& place,
                    std::uint8_t search_flags, std::uint8_t lookup_mode) {
  if (lookup_mode == kFreshSearch) symbol = nullptr;
  place.type_record = nullptr;
  place.address = 0;
  evaluation_state_scope keep(c);
  symbol_evaluation_state& e = c.evaluation;
  // Cleared so that a record from an enclosing evaluation cannot pass for the result of this one.
  e.current_type_record = nullptr;
  c.db.symbol_out_of_scope = 0;
  bool found = lookup_symbol(c, text, scope_address, search_flags, symbol, lookup_mode);
  // Copied out before the scope puts the old state back. This happens on failure too, with
  // whatever the evaluation had reached, so the address and type count only when the result is
  // true.
  place.type = e.current_type;
  place.type_record = e.current_type_record;
  place.address = address_of(e);
  place.location_kind = e.location_kind;
  place.resolved_attribute = e.resolved_attribute;
  place.symbol_kind = e.symbol_kind;
  place.out_of_scope = c.db.symbol_out_of_scope;
  return found;
}

// The result stays in the active context's evaluation state, unlike that of ctx_resolve_symbol,
// which is copied out before the state is restored.
bool ctx_lookup_symbol(std::string_view text, std::uint32_t scope_address,
                       std::uint8_t search_flags, const debug_symbol_record*& symbol,
                       std::uint8_t lookup_mode) {
  return lookup_symbol(active_context(), text, scope_address, search_flags, symbol, lookup_mode);
}

bool ctx_resolve_symbol(std::string_view text, std::uint32_t scope_address,
                        const debug_symbol_record*& symbol, evaluated_place& place,
                        std::uint8_t search_flags, std::uint8_t lookup_mode) {
  return resolve_symbol(active_context(), text, scope_address, symbol, place, search_flags,
                        lookup_mode);
}

bool ctx_select_array_element(bool& ok, std::string_view word, std::uint32_t scope_address,
                              std::uint8_t search_flags, evaluated_place& place,
                              std::uint32_t& dereference_count) {
  return select_array_element(active_context(), ok, word, scope_address, search_flags, place,
                              dereference_count);
}

std::uint32_t ctx_read_small_pointer_at(std::uint8_t& kind, std::uint32_t address) {
  return read_small_pointer_at(active_context(), kind, address);
}

std::uint32_t ctx_read_large_pointer_at(std::uint8_t& kind, std::uint32_t address) {
  return read_large_pointer_at(active_context(), kind, address);
}

// Has to run before anything is installed or evaluated, because the run-time table, the trace sink
// and the nesting count live in this state.
void symbol_evaluation_init() {
  state.create();
}

void symbol_evaluation_fini() {
  state.release();
}

}  // namespace qdx
