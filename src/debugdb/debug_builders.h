// The builders: the only way types, source-file names, line records, symbols and address records
// enter a context's debug database. Each allocates the record, fills it and links it into its list
// in list form. Lines and address records are kept in ascending unsigned address order, symbols in
// name order with one main record per name and the others on its same-name chain by scope size.
// The order among equal keys is that of an insertion that walks from the record inserted last:
// a key below that record's lands after every equal key, one above it before every equal key,
// and one equal to it right before it. A place more than a few records from the finger is found
// from the nearest of the list's samples (debugdb/debug_context.h), so a load that jumps about
// (names in a compiler's order, line programs of many units, any order at all) costs O(log n)
// per record, and ascending delivery a step or two.
//
// Loaders call the ctx_ forms, which work on the context of current_core; the forms taking a
// debug_context are the per-context instances.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"

namespace qdx {

// Plain IEEE-695 types: only the more bytes (at most 4096; more are refused).
bool PUT_DEBUG_TYPE(debug_context& c, std::string_view name, std::int32_t type_number,
                    std::int32_t type_code, std::uint16_t more_length,
                    std::span<const std::uint8_t> more_bytes);
// Types with structured data, arguments in the design's order; the arrays and names are copied
// where the type code uses them ('N', 'Z', 'S', 'U', 'O', 'P', 'n', 'T', 'X'). Every part of a
// record is copied into the database's storage.
bool put_debug_type_ext(debug_context& c, std::string_view name, std::int32_t type_number,
                        std::int32_t type_code, std::uint16_t more_length,
                        std::span<const std::uint8_t> more_bytes, std::uint32_t target_type,
                        const dyn_lw_array& enum_values, const std::vector<std::string>& names,
                        std::uint32_t element_type, std::uint32_t size, std::uint32_t total_size,
                        const dyn_lw_array& dims_or_members, const dyn_bool_array& dim_flags,
                        std::uint32_t return_type, const array_dyn_lw_array& member_table);
// The number (1..20000) under which the name is stored or, with search, first found without
// regard to letter case; '/' is stored as '\'. 0 when the table is full.
std::uint32_t PUT_DEBUG_FILE(debug_context& c, std::string_view name, bool search);
bool add_debug_file(debug_context& c, std::string_view name);
bool PUT_DEBUG_LINE(debug_context& c, std::uint32_t address, std::uint32_t file_number,
                    std::uint32_t line_number);
// The rows in order, as PUT_DEBUG_LINE each, up to the first refused: how many were stored.
std::size_t put_debug_lines(debug_context& c, std::span<const debug_line_row> rows);
// Copies the more block, the extra information (one record in the positional form, a chain in the
// draft), the location list and the name into the database's storage. The record made is
// new_symbol afterwards.
bool PUT_DEBUG_SYMBOL(debug_context& c, std::uint8_t attribute, std::uint8_t flags,
                      std::uint32_t type_number, const symbol_more_data* more,
                      std::uint32_t scope_start, std::uint32_t scope_end, std::uint32_t address,
                      std::span<const location_list_type> location_list, std::string_view name,
                      const extra_info_data* extra_info);
bool PUT_DEBUG_SYMBOL(debug_context& c, const symbol_draft& symbol);
// Symbols whose names have these tags (symbol_name_tag) come soon: the table slots their names
// are looked up in are read into the cache together, so their misses overlap. Changes nothing.
void fetch_symbol_slots(const debug_context& c, std::span<const std::uint32_t> name_tags);
// The symbol must be a record of the same context's database (new_symbol, as a rule).
bool PUT_DEBUG_ADDRESS(debug_context& c, std::uint32_t address, const debug_symbol_record* symbol);
// A stored symbol's scope changed after the fact (a block's end address comes after its symbols).
// The symbol moves along its name's chain to the place its new scope size gives it, behind the
// records of equal size, so the chain still runs from the narrowest scope. The symbol must be a
// record of the same context's database.
void set_debug_symbol_scope(debug_context& c, const debug_symbol_record* symbol,
                            std::uint32_t scope_start, std::uint32_t scope_end);
void reset_debug_counts(debug_context& c);

bool ctx_put_debug_type(std::string_view name, std::int32_t type_number, std::int32_t type_code,
                        std::uint16_t more_length, std::span<const std::uint8_t> more_bytes);
bool ctx_put_debug_type_ext(std::string_view name, std::int32_t type_number,
                            std::int32_t type_code, std::uint16_t more_length,
                            std::span<const std::uint8_t> more_bytes, std::uint32_t target_type,
                            const dyn_lw_array& enum_values, const std::vector<std::string>& names,
                            std::uint32_t element_type, std::uint32_t size,
                            std::uint32_t total_size, const dyn_lw_array& dims_or_members,
                            const dyn_bool_array& dim_flags, std::uint32_t return_type,
                            const array_dyn_lw_array& member_table);
std::uint32_t ctx_put_debug_file(std::string_view name, bool search);
bool ctx_add_debug_file(std::string_view name);
bool ctx_put_debug_line(std::uint32_t address, std::uint32_t file_number,
                        std::uint32_t line_number);
std::size_t ctx_put_debug_lines(std::span<const debug_line_row> rows);
bool ctx_put_debug_symbol(std::uint8_t attribute, std::uint8_t flags, std::uint32_t type_number,
                          const symbol_more_data* more, std::uint32_t scope_start,
                          std::uint32_t scope_end, std::uint32_t address,
                          std::span<const location_list_type> location_list, std::string_view name,
                          const extra_info_data* extra_info);
bool ctx_put_debug_symbol(const symbol_draft& symbol);
void ctx_fetch_symbol_slots(std::span<const std::uint32_t> name_tags);
bool ctx_put_debug_address(std::uint32_t address, const debug_symbol_record* symbol);
void ctx_set_debug_symbol_scope(const debug_symbol_record* symbol, std::uint32_t scope_start,
                                std::uint32_t scope_end);
void ctx_reset_debug_counts();
// For a loader that has stored its last type: the type index gives back the room it grew beyond.
void ctx_trim_type_index();

}  // namespace qdx
