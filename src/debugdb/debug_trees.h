// The line, symbol and address lists of a context turned into balanced search trees in place
// (lower = left child, higher = right child) once a load is complete, and back into lists; the
// searches by address and by name on the trees; the type look-up by number; and the freeing of a
// whole debug database. The tree shape is the one the one-pass conversion gives (its left part
// complete, height floor(log2 n) + 1), since the shape decides which of equal keys a search finds.
#pragma once

#include <cstdint>
#include <string_view>

#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"

namespace qdx {

void line_list_to_tree(debug_context& c);
void symbol_list_to_tree(debug_context& c);
void address_list_to_tree(debug_context& c);
// All three, on a second thread, so that the steps after a load run beside them: whatever reads
// or changes the lists or trees first waits for the thread (settle_trees).
void lists_to_trees(debug_context& c);
// Begins turning the symbol and address lists into trees on a thread of their own at the lowest
// priority, so they take what the load's last step, the line records, leaves of the cores. No
// symbol or address record may come after it: whatever reads or changes those lists or trees
// first waits for the thread.
void begin_symbol_and_address_trees(debug_context& c);
void settle_trees(const debug_context& c);
// In list order again; the finger lands on the former root.
void line_tree_to_list(debug_context& c);
void symbol_tree_to_list(debug_context& c);
void address_tree_to_list(debug_context& c);

// Exact address; tree form only (a list gives null).
const debug_line_record* find_line_by_address(const debug_context& c, std::uint32_t address);
// Where several records have the address, one that accepts takes (null: any) is found.
using address_record_filter = bool (*)(const debug_address_record&);
const debug_address_record* find_address_record(const debug_context& c, std::uint32_t address,
                                                address_record_filter takes = nullptr);

// Search flag: a function of the name (ELF/DWARF, ImageCraft) answers when nothing is in scope.
inline constexpr std::uint8_t kSearchFunctionFallback = 2;
// The record of the name visible at scope_address (innermost first), else the first global one,
// else, with kSearchFunctionFallback, a function; sets the out-of-scope flag. An ELF record
// flagged kSymbolFlagCodeOnly is passed over; one flagged kSymbolFlagNoCode, and a global one of
// no place (LOCATION_UNAVAILABLE), answer only when nothing else does.
const debug_symbol_record* find_symbol_by_name(debug_context& c, std::string_view name,
                                               std::uint32_t scope_address,
                                               std::uint8_t search_flags);

// Follows a type number to its type record; with ELF/DWARF information also through type names
// ('T') and qualifiers ('n') to the type they stand for. False when a number has no record or
// the chain leads back to a type it already passed. Each step is reported to the observer.
struct type_walk_step {
  std::uint32_t looked_up;
  const debug_type_record* record;
  std::uint32_t resolved;
};
enum class type_walk_result { resolved, missing_type, type_loop };
using type_walk_observer = void (*)(const type_walk_step& step, void* context);
type_walk_result walk_type_chain(const debug_context& c, std::uint32_t& type,
                                 const debug_type_record*& record,
                                 type_walk_observer observer = nullptr,
                                 void* observer_context = nullptr);
// The record the walk ends on (null for a number below 256); the evaluation state is untouched.
bool find_type_record(const debug_context& c, std::uint32_t type_number,
                      const debug_type_record*& record);

// Frees every file name, type, line, symbol and address record and clears every pointer that
// could still lead to one of them. Object records stay.
void free_debug_database(debug_context& c);
// The trees back to lists, then free_debug_database.
void clear_debug_database(debug_context& c);

const debug_line_record* ctx_find_line_by_address(std::uint32_t address);
const debug_address_record* ctx_find_address_record(std::uint32_t address, address_record_filter takes = nullptr);
void ctx_symbol_tree_to_list();
void ctx_symbol_list_to_tree();
bool ctx_find_type_record(std::uint32_t type_number, const debug_type_record*& record);
void ctx_clear_debug_database();

}  // namespace qdx
