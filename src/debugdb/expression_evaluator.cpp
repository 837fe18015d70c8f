/*
 * Evaluates a C-like symbol expression made of names, indices, parentheses, "*", "&", "." and "->"
 * to a place, a type and a printable line. The parser keeps operators and operands on two stacks;
 * applying an operator pops it and leaves its result in place of its operands. An operand starts
 * as a bare name and is looked up, at the current program counter, when an operator or the final
 * step needs its type, so a member name after "." or "->" is not searched for as a symbol. A step
 * that fails returns false up to the entry function, which then answers 0.
 */
#include "debugdb/expression_evaluator.h"

#include <algorithm>

#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_context.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"
#include "debugdb/value_format.h"

namespace qdx {

namespace {

// The brackets are not delimiters, so "a[3]" stays one word and its index travels with the
// operand's name.
constexpr std::string_view kIdentifierDelimiters = "().-*& +/";
constexpr std::string_view kOpen = "(";
constexpr std::string_view kDereference = "*";
constexpr std::string_view kAddressOf = "&";
constexpr std::string_view kMember = ".";
constexpr std::string_view kPointerMember = "->";
// Lower than the other priorities, so an open parenthesis on the stack stops push_member_operator
// from applying operators that stand outside it.
constexpr std::int32_t kOpenInStack = -1;
constexpr std::int32_t kOpenIncoming = 15;
constexpr std::int32_t kClose = 0;
constexpr std::int32_t kUnaryInStack = 13;
constexpr std::int32_t kUnaryIncoming = 14;
// Above the 13 of a stacked unary operator, so in "*p->x" the "*" waits for the member. Equal to a
// stacked member operator, so in "a.b.c" the first "." is applied before the second is pushed.
constexpr std::int32_t kMemberPriority = 14;
constexpr std::size_t kMaxMemberExpression = 4096;

bool identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Digits and brackets may follow the first character but not begin a word, so "3a" and "[1]" are
// rejected.
bool identifier_character(char c) {
  return identifier_start(c) || (c >= '0' && c <= '9') || c == '[' || c == ']';
}

// Read through the hook on each call, so a lookup sees the scope of the program counter at that
// moment.
std::uint32_t scope_address() {
  return target_read_hooks().read_pc_hook();
}

bool is_code(std::uint32_t code, std::int32_t letter) {
  return code == static_cast<std::uint32_t>(letter);
}

// The operand's type as a record describes it: the record must be of the operand's code.
const debug_more_record* record_of(const expression_operand& o) {
  if (o.type_record == nullptr) return nullptr;
  if (static_cast<std::uint32_t>(o.type_record->type_code) != o.type_code) return nullptr;
  return &o.type_record->more;
}

// The counterpart of take_place, except that the out-of-scope flag goes out here and is not copied
// back there; resolve_operand copies it itself after a lookup.
evaluated_place place_of(const expression_operand& o) {
  return {o.type_record,        o.type_code,   o.address,     o.location_kind,
          o.resolved_attribute, o.symbol_kind, o.out_of_scope};
}

void take_place(expression_operand& o, const evaluated_place& p) {
  o.type_record = p.type_record;
  o.type_code = p.type;
  o.address = p.address;
  o.location_kind = p.location_kind;
  o.resolved_attribute = p.resolved_attribute;
  o.symbol_kind = p.symbol_kind;
}

// Looks the operand's name up unless it already has a type record. On failure the out-of-scope
// flag goes to the caller's variable, since the operand is given up; on success it stays with the
// operand.
bool resolve_operand(expression_operand& o, std::uint8_t search_flags, std::uint8_t& out_of_scope) {
  if (o.type_record != nullptr) return true;
  const debug_symbol_record* symbol = nullptr;
  evaluated_place p;
  if (!ctx_resolve_symbol(o.name.view(), scope_address(), symbol, p, search_flags, kFreshSearch)) {
    out_of_scope = p.out_of_scope;
    return false;
  }
  o.symbol_record = symbol;
  take_place(o, p);
  o.out_of_scope = p.out_of_scope;
  return true;
}

bool is_pointer(std::uint32_t code) {
  return is_code(code, type_code::small_pointer) || is_code(code, type_code::large_pointer);
}

bool is_aggregate(std::uint32_t code) {
  return is_code(code, type_code::structure) || is_code(code, type_code::union_type);
}

// The value of the pointer the operand holds, read at the operand's own place.
std::uint32_t pointer_value(const expression_operand& o) {
  std::uint8_t kind = o.location_kind;
  return is_code(o.type_code, type_code::small_pointer)
             ? ctx_read_small_pointer_at(kind, o.address)
             : ctx_read_large_pointer_at(kind, o.address);
}

// The type a pointer operand points to.
bool pointer_target(const expression_operand& o, const debug_type_record*& record,
                    std::uint32_t& code) {
  const debug_more_record* pointer = record_of(o);
  if (pointer == nullptr || !is_pointer(o.type_code)) return false;
  return evaluation_find_type_record(active_context(), pointer->target_type, record, &code);
}

// A register kind becomes a global address; other kinds pass through unchanged.
std::uint8_t memory_kind(std::uint8_t kind) {
  return is_register_location(kind) ? location_kind::global_address : kind;
}

// What a pointer leads to lies in memory, wherever the pointer itself was held: the value line
// of a looked-up name reads its place by the resolved attribute, so both leave a register.
void leave_register(expression_operand& o) {
  o.location_kind = memory_kind(o.location_kind);
  o.resolved_attribute = memory_kind(o.resolved_attribute);
}

// Replaces the top operand with what it points to. The result is built in a copy, so a type that
// is no pointer leaves the operand resolved but otherwise unchanged.
bool dereference(operand_stack& operands, std::uint8_t search_flags, std::uint8_t& out_of_scope) {
  if (operands.empty()) return false;
  expression_operand& o = operands.back();
  if (!resolve_operand(o, search_flags, out_of_scope)) return false;
  const debug_type_record* target = nullptr;
  std::uint32_t code = 0;
  if (!pointer_target(o, target, code) || o.symbol_record == nullptr) return false;
  expression_operand d = o;
  d.name = "*" + o.name.str();
  d.type_record = target;
  d.type_code = code;
  // Read from the operand itself, whose location kind may still be a register; the copy leaves the
  // register only afterwards.
  d.address = pointer_value(o);
  leave_register(d);
  o = d;
  return true;
}

// Changes just the name and the symbol kind: type and address stay those of the operand, and the
// kind tells the formatter that the address is wanted.
bool address_of(operand_stack& operands, std::uint8_t search_flags, std::uint8_t& out_of_scope) {
  if (operands.empty()) return false;
  expression_operand& o = operands.back();
  if (!resolve_operand(o, search_flags, out_of_scope) || o.symbol_record == nullptr) return false;
  o.name = "&" + o.name.str();
  o.symbol_kind = kSymbolAddress;
  return true;
}

// The address of member i of a structure at base_address.
bool member_address(const expression_operand& base, const debug_more_record& structure,
                    std::size_t i, std::uint32_t base_address, std::uint32_t& address) {
  // The caller has to make sure that the base has a symbol record, because it is dereferenced
  // below without a check.
  if (i >= structure.member_table().size()) return false;
  const std::span<const std::uint32_t> entry = structure.member_table()[i];
  std::vector<std::uint8_t> expression;
  // Each table element carries one byte of the member's location expression; at most 4096 of them
  // are used.
  std::size_t n = std::min(entry.size(), kMaxMemberExpression);
  expression.reserve(n);
  for (std::size_t k = 0; k < n; ++k) expression.push_back(static_cast<std::uint8_t>(entry[k]));
  runtime_location where;
  where.address_size =
      base.symbol_record->more != nullptr ? base.symbol_record->more->more_flag : 0;
  where.value = base.address;
  std::uint8_t address_size = get_large_pointer_size();
  // These two attributes make the place depend on the program counter, so the symbol's location is
  // worked out there first. If it has none at that point, the member has no address either. An
  // address size found this way replaces the large pointer size.
  if (base.resolved_attribute == LOCATION_FRAME_BASE ||
      base.resolved_attribute == LOCATION_EXPRESSION) {
    if (!runtime_location_at_pc(*base.symbol_record, static_cast<std::int32_t>(scope_address()),
                                where) ||
        where.kind == LOCATION_UNAVAILABLE)
      return false;
    if (where.address_size != 0) address_size = where.address_size;
  }
  // For other attributes the frame base is passed as 0.
  std::uint32_t frame_base = base.resolved_attribute == LOCATION_FRAME_BASE ? where.frame_base : 0;
  return evaluate_location_expression(expression, address_size, frame_base, true, base_address,
                                      address);
}

// Combines the two top operands, the aggregate and the member name, into one. The new operand
// starts as a copy of the base and so keeps its symbol record and out-of-scope flag.
bool member(operand_stack& operands, bool through_pointer, std::uint8_t search_flags,
            std::uint8_t& out_of_scope) {
  if (operands.size() < 2) return false;
  expression_operand field = operands.back();
  expression_operand& base = operands[operands.size() - 2];
  if (!resolve_operand(base, search_flags, out_of_scope) || base.symbol_record == nullptr)
    return false;
  const debug_type_record* aggregate_record = base.type_record;
  std::uint32_t aggregate_code = base.type_code;
  std::uint32_t place = base.address;
  // For "->" the aggregate lies at the pointer's value, not at the pointer's own address. A base
  // that is no pointer fails here, just as a pointer followed by "." fails the aggregate check
  // below.
  if (through_pointer) {
    if (!pointer_target(base, aggregate_record, aggregate_code)) return false;
    place = pointer_value(base);
  }
  if (aggregate_record == nullptr || !is_aggregate(aggregate_code) ||
      static_cast<std::uint32_t>(aggregate_record->type_code) != aggregate_code)
    return false;
  const debug_more_record& aggregate = aggregate_record->more;
  std::string_view text = field.name.view();
  // The index is cut off for the search: "x[2]" looks for "x", and a name without a bracket is
  // used whole. The index is applied further down.
  std::string_view wanted = text.substr(0, text.find('['));
  auto it = std::find(aggregate.names().begin(), aggregate.names().end(), wanted);
  auto i = static_cast<std::size_t>(it - aggregate.names().begin());
  // A name that is not found gives an index equal to the number of names and is rejected here. The
  // second test covers a type list shorter than the name list.
  if (i >= aggregate.names().size() || i >= aggregate.dims_or_members().size()) return false;

  expression_operand m = base;
  std::string base_name = base.name.str();
  // "*p->x" would be *(p->x) in C.
  if (!base_name.empty() && base_name.front() == '*') base_name = "(" + base_name + ")";
  m.name = base_name + std::string(through_pointer ? kPointerMember : kMember) + std::string(text);
  m.address = place;
  // A member of what has no place has none: its location is not evaluated from address 0.
  const bool has_place = base.location_kind != LOCATION_UNAVAILABLE;
  // A structure member has a location expression of its own; a union member keeps the address of
  // the union, set above.
  if (has_place && is_code(aggregate_code, type_code::structure) &&
      !member_address(base, aggregate, i, place, m.address))
    return false;
  std::uint32_t member_code = 0;
  if (!evaluation_find_type_record(active_context(), aggregate.dims_or_members()[i], m.type_record,
                                   &member_code))
    return false;
  m.type_code = member_code;
  // Must come before the place is taken for the index, so that an element of an array behind a
  // pointer held in a register is sought in memory.
  if (through_pointer) leave_register(m);
  evaluated_place p = place_of(m);
  bool ok = true;
  std::uint32_t no_dereference = 0;
  // Uses the full text, with its index. The place is taken over when the call returns true, while
  // a failure is reported separately through ok.
  if (ctx_select_array_element(ok, text, scope_address(), search_flags, p, no_dereference))
    take_place(m, p);
  if (!ok) return false;
  // The member name goes first, which leaves the base on top to be overwritten by the result.
  operands.pop_back();
  operands.back() = m;
  return true;
}

// "->" or "." arrives: the operators of its priority or higher are applied first.
bool push_member_operator(std::string_view op, operator_stack& operators, operand_stack& operands,
                          std::uint8_t search_flags, std::uint8_t& out_of_scope) {
  while (!operators.empty()) {
    bool error = false;
    std::int32_t priority = operator_priority(operators.back(), true, error);
    if (error) return false;
    if (priority < kMemberPriority) break;
    if (!apply_operator(operators, operands, search_flags, out_of_scope)) return false;
  }
  operators.emplace_back(op);
  return true;
}

// Takes "(*p).x" as follows: "(" and "*" are stacked, p becomes an operand, ")" applies the "*"
// and drops the "(", then "." is stacked, x becomes an operand, and the closing loop joins the
// two.
bool parse(std::string_view e, operator_stack& operators, operand_stack& operands,
           std::uint8_t search_flags, std::uint8_t& out_of_scope) {
  std::size_t i = 0;
  while (i < e.size()) {
    const char ch = e[i];
    const char next = i + 1 < e.size() ? e[i + 1] : '\0';
    switch (ch) {
      case ' ':
        ++i;
        continue;
      case '&':
      case '*':
        // Stacked without applying anything, so in "**p" the inner "*" is applied first.
        operators.emplace_back(1, ch);
        ++i;
        continue;
      case '(':
        if (i + 1 >= e.size() || next == ')' || next == '.' ||
            (next == '-' && i + 2 < e.size() && e[i + 2] == '>'))
          return false;
        operators.emplace_back(kOpen);
        ++i;
        continue;
      case ')':
        if (operators.empty()) return false;
        // Applies what was stacked since the matching "("; running out of operators means that
        // there was none.
        while (operators.back() != kOpen) {
          if (!apply_operator(operators, operands, search_flags, out_of_scope)) return false;
          if (operators.empty()) return false;
        }
        operators.pop_back();
        ++i;
        continue;
      case '-':
        // A minus sign is accepted only as the start of "->"; there is no subtraction.
        if (next != '>') return false;
        if (!push_member_operator(kPointerMember, operators, operands, search_flags, out_of_scope))
          return false;
        i += 2;
        continue;
      case '.':
        if (!push_member_operator(kMember, operators, operands, search_flags, out_of_scope))
          return false;
        ++i;
        continue;
      default:
        break;
    }
    // Characters such as "+" and "/" end a word but match no case above, so they stop the parse
    // here.
    if (!identifier_start(ch)) return false;
    short_string word = extract_word(1, e.substr(i), kIdentifierDelimiters);
    if (word.empty() || !std::all_of(word.view().begin(), word.view().end(), identifier_character))
      return false;
    expression_operand o;
    o.name = word;
    operands.push_back(o);
    // The word begins at i, because the characters that delimit words were handled or rejected
    // above.
    i += word.size();
  }
  while (!operators.empty()) {
    // A "(" still stacked at the end was not closed.
    if (operators.back() == kOpen) return false;
    if (!apply_operator(operators, operands, search_flags, out_of_scope)) return false;
  }
  return true;
}

}  // namespace

// An unknown operator gives 0, the same value as ")", so the caller has to test the error flag,
// which is reset on each call.
std::int32_t operator_priority(std::string_view op, bool in_stack, bool& error) {
  error = false;
  if (op == kOpen) return in_stack ? kOpenInStack : kOpenIncoming;
  if (op == ")") return kClose;
  if (op == kDereference || op == kAddressOf) return in_stack ? kUnaryInStack : kUnaryIncoming;
  if (op == kPointerMember || op == kMember) return kMemberPriority;
  error = true;
  return 0;
}

// The operator is removed before it is applied, so it is gone even when applying it fails.
bool apply_operator(operator_stack& operators, operand_stack& operands, std::uint8_t search_flags,
                    std::uint8_t& out_of_scope) {
  if (operators.empty()) return false;
  std::string op = std::move(operators.back());
  operators.pop_back();
  if (op == kDereference) return dereference(operands, search_flags, out_of_scope);
  if (op == kAddressOf) return address_of(operands, search_flags, out_of_scope);
  if (op == kMember) return member(operands, false, search_flags, out_of_scope);
  if (op == kPointerMember) return member(operands, true, search_flags, out_of_scope);
  return false;
}

// Returns 1 with the result filled in, or 0 with an empty result in which at most the out-of-scope
// flag is set.
std::uint8_t evaluate_symbol_expression(std::string_view expression, std::size_t max_text,
                                        std::uint8_t search_flags, expression_result& result) {
  result = {};
  if (expression.empty()) return 0;
  try {
    operator_stack operators;
    operand_stack operands;
    std::uint8_t out_of_scope = 0;
    // Exactly one operand must remain: "a*b" dereferences b, leaves two and fails. A plain name
    // has met no operator, so it is looked up here.
    bool ok = parse(expression, operators, operands, search_flags, out_of_scope) &&
              operands.size() == 1 && resolve_operand(operands.front(), search_flags, out_of_scope);
    if (!ok) {
      result.out_of_scope = out_of_scope;
      return 0;
    }
    const expression_operand& o = operands.front();
    short_string text;
    format_operand_line(o.name.view(), false, false, text, o.type_code, o.type_record,
                        o.location_kind, o.symbol_kind, o.address);
    result.text = text.view().substr(0, std::min(max_text, text.size()));
    result.symbol_record = o.symbol_record;
    result.type_record = o.type_record;
    result.type_code = o.type_code;
    // What has no place has no address, whatever indices added to the 0 it stood at.
    result.address = o.location_kind == LOCATION_UNAVAILABLE ? 0 : o.address;
    result.resolved_attribute = o.resolved_attribute;
    result.location_kind = o.location_kind;
    result.symbol_kind = o.symbol_kind;
    result.out_of_scope = o.out_of_scope;
    return 1;
  } catch (const CommandException&) {
    // A command exception goes on to the caller and has to be caught before the general handler,
    // which turns other exceptions into a plain failure.
    throw;
  } catch (...) {
    result = {};
    return 0;
  }
}

}  // namespace qdx
