// The DWARF entry conversion, the end of the ELF/DWARF debug pass: two passes over every DIE of
// every compile unit, then the line program. Pass 1 fills each unit's range, line program
// offset, name and compilation directory, and stores functions (a procedure type, a symbol
// visible over the enclosing scope, an address record at the entry) and data objects
// (variables, formal parameters, constants with a location: a symbol of the location's kind, a
// location list when it differs by range, an address record for a static or register one);
// everything below an entry it does not convert (a class, but for the member functions of one
// inside a function, which gcc defines there) is passed over; what a namespace holds is converted
// (clang defines its functions and objects there), its objects as the unit's. Pass 2
// converts every type DIE anywhere (dwarf_types.h). Type numbers are 1000 + DIE offset.
//
// Code in parts (DW_AT_ranges: gcc's hot and cold parts of a function, an inlined copy's pieces,
// a unit over several sections): a function is at the address it is entered by (DW_AT_entry_pc,
// else its first part), sized by that part and named at the start of each part; what is declared
// in it gets a symbol for each part of its scope; a unit's objects are visible over the span of
// its parts, while its lists keep its low PC as their base.
//
// Besides the plain rules: a definition or instance without a name or type of its own takes
// those of the declaration or origin it names (DW_AT_specification, DW_AT_abstract_origin), but
// for an inlined copy's name, which stays the one a nameless function gets ("0x" and its entry
// address, else "Unknown_Function_" and its offset), so that only the real function answers to
// its name; an inlined copy has no address record, as its code is its caller's and the address
// it begins at (often its caller's first) is named by the function it lies in; a function
// declaration or the abstract instance of an inlined function makes no symbol, since it has no
// code and would hide the real function of its name; a store the database refuses ends the
// conversion with error 20 instead of leaving an address record on another symbol.
//
// The walk is linear in the DIEs: each is visited or passed over once in pass 1, whose stack of
// ancestors gives every DIE its parent and enclosing function without a search; pass 2 reads
// each type's children; references are followed without a search (dwarf_readers.h). Each pass,
// and the line program, reads on a thread of its own while the calling thread stores what it
// found (conversion_pipeline.h), so the output sees the same calls in the same order, on the
// calling thread, as from a single thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "loaders/dwarf_attributes.h"
#include "loaders/loader_output.h"

namespace qdx {

// Symbol attributes, their classes and flags as the conversion makes them.
inline constexpr std::uint8_t kAttributeLocal = 1;
inline constexpr std::uint8_t kSymbolFlagOrdinary = 1;
inline constexpr std::uint8_t kSymbolFlagLocalRegister = 2;

// Converts the DIEs of information_units() and runs the line program over debug_line. A loader
// error code: an error of pass 1 ends the conversion at once; one of pass 2 lets the rest of
// pass 2 and the line program run and is given afterwards (the line program's own first).
// Memory running out outside a type's own lists throws std::bad_alloc, which the loader's
// operation turns into error 20.
//
// When the DIE passes are done, entries_converted (when given) lets go of what only they needed
// (the DIE tables, the sections they view) and gives the .debug_line bytes the line program then
// reads in place of debug_line; they must stay good until it ends. Only pass 1 reads .debug_loc:
// once it is done, symbols_converted (when given) may let go of those bytes.
//
// The sources' function symbols settle what DWARF leaves open, by the linkage name of the DIE or
// of the declaration or abstract instance it names, else by its name: a function DIE with no code
// of its own (neither a low PC nor ranges; gcc leaves one for a function it folded into an
// identical one) is placed where they put it, and so is an abstract instance that no concrete
// function completes (its code a copy of an identical function's, or an alias, whose address
// keeps the other function's name); a second
// concrete copy of one origin that they place elsewhere (gcc's name.part.0) names its code but
// not the function's name. A C++ function of internal linkage, to which gcc gives no linkage
// name, is found by its mangled name in its namespaces and classes (a local class's in its
// function), where its declaration or origin lies, in whatever unit (-flto keeps them apart). A
// function left without code names no address; named, it is kept by its name alone, not
// available (kSymbolFlagNoCode), where they were asked by a name its symbol would have, and
// makes no symbol where they could not be; one at entry 0 that they place nowhere, in a program
// with no memory at 0, is one the linker dropped: kept the same way, with no address record.
// Whether the abbreviation tables allow an object's declaration (extern int x;), which the
// symbol table may place where no unit's debug information defines it: the pass then stores it
// at the table's address, with the declaration's type.
bool declared_objects_described();
using entries_converted_hook = std::function<std::span<const std::uint8_t>()>;
using symbols_converted_hook = std::function<void()>;
std::uint8_t convert_debug_information(
    std::span<const std::uint8_t> debug_line, loader_output& out,
    const dwarf_conversion_sources& sources = loaded_conversion_sources(),
    const entries_converted_hook& entries_converted = {},
    const symbols_converted_hook& symbols_converted = {});

}  // namespace qdx
