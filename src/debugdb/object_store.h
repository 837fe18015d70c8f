// The object record store of a debug context: blocks of at most 256 object bytes with their
// target address, kept as a list in ascending signed address order while they arrive in order
// (at or before the head, at or after the tail) and as an unsorted collection, sorted once on
// first read, from the first record that falls between head and tail.
#pragma once

#include <cstdint>
#include <span>

#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"

namespace qdx {

// False, with the store unchanged, for a record longer than 256 bytes or one that cannot be
// allocated. A record of length 0 is stored with no bytes.
bool PUT_OBJECT_RECORD(debug_context& c, std::int32_t address, std::uint16_t length,
                       std::span<const std::uint8_t> data);
// -1, 0 or 1 by signed address: the collection's sort order.
int compare_object_addresses(const object_record& a, const object_record& b);
// Sorts the collection by address (equal addresses in arrival order) when the records wait for
// it, and clears the mark. False when the list could not be rebuilt.
bool sort_object_records(debug_context& c);
// Rebuilds the next chain, head and tail from the collection's order; false without one.
bool relink_object_list(debug_context& c);
void free_object_records(debug_context& c);
void reset_stored_object_bytes(debug_context& c);

// The first record in address order, sorting first when needed; null when there is none.
const object_record* first_object_record(debug_context& c);

bool ctx_put_object_record(std::int32_t address, std::uint16_t length,
                           std::span<const std::uint8_t> data);
void ctx_free_object_records();

}  // namespace qdx
