// Where a loader's findings go: object records for the object store, source files, line rows,
// types, symbols and address records for the debug database, status lines, command lines and
// the loader-state fields it sets or reads.
// The load driver installs the one that reaches the active debug context; tests install their
// own. Nothing here is owned by the loader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debugdb/debug_records.h"

namespace qdx {

inline constexpr std::size_t kObjectRecordMax = 256;

// One object record as a loader delivers it: 1 to 256 bytes at an address of one memory space
// (bit 0 of memory_space set = program memory); length 0 = no more records.
struct loader_object_record {
  std::uint32_t address = 0;
  std::uint32_t memory_space = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kObjectRecordMax> data{};
};

class loader_output {
 public:
  virtual ~loader_output() = default;
  virtual void status_line(std::string_view text) = 0;
  virtual void execute_command_line(std::string_view line) = 0;
  // The file number (1 or more) under which the path is stored or was found; 0 = refused.
  virtual std::uint32_t put_debug_file(std::string_view path, bool search) = 0;
  // False when the line store refuses the row.
  virtual bool put_debug_line(std::uint32_t address, std::uint32_t file, std::uint32_t line) = 0;
  // The rows in order, up to the first refused: how many were stored.
  virtual std::size_t put_debug_lines(std::span<const debug_line_row> rows) {
    std::size_t stored = 0;
    while (stored < rows.size() && put_debug_line(rows[stored].address, rows[stored].file_number, rows[stored].line_number))
      ++stored;
    return stored;
  }
  // A type with its structured description, copied; false when refused.
  virtual bool put_debug_type(const debug_type_draft& type) = 0;
  // No type follows: the type store may give back the room it grew beyond its records.
  virtual void last_type_stored() {}
  // No symbol or address record comes after this.
  virtual void last_symbol_stored() {}
  // The symbol copied with its parts; the stored record (for its address records), or null when
  // refused.
  virtual const debug_symbol_record* put_debug_symbol(const symbol_draft& symbol) = 0;
  virtual bool put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) = 0;
  // A hint: symbols whose names have these tags (symbol_name_tag) are put soon, so the output
  // may fetch what storing them reads, all at once.
  virtual void symbols_ahead(std::span<const std::uint32_t> /*name_tags*/) {}
  // A function's formal parameter, for the current core's run-time object (dwarf_frame.h) unless
  // the output passes it on.
  virtual void put_formal_parameter(std::string_view function_name, std::string_view parameter_name);
  virtual void set_compiler_kind(std::uint8_t kind) = 0;
  virtual bool pc_to_entry_after_load() = 0;
  // The byte sizes of the context's small ('O') and large ('P') pointers.
  virtual std::uint8_t small_pointer_size() = 0;
  virtual std::uint8_t large_pointer_size() = 0;
};

// The context's pointer sizes at start-up.
inline constexpr std::uint8_t kStartupSmallPointerSize = 2;
inline constexpr std::uint8_t kStartupLargePointerSize = 4;

// An output for work that only reads and reports: every store is refused, the pointer sizes are
// those of start-up, and the status lines go where a derived output sends them.
class stores_nothing_output : public loader_output {
 public:
  void execute_command_line(std::string_view) override {}
  std::uint32_t put_debug_file(std::string_view, bool) override { return 0; }
  bool put_debug_line(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool put_debug_type(const debug_type_draft&) override { return false; }
  const debug_symbol_record* put_debug_symbol(const symbol_draft&) override { return nullptr; }
  bool put_debug_address(std::uint32_t, const debug_symbol_record*) override { return false; }
  void set_compiler_kind(std::uint8_t) override {}
  bool pc_to_entry_after_load() override { return false; }
  std::uint8_t small_pointer_size() override { return kStartupSmallPointerSize; }
  std::uint8_t large_pointer_size() override { return kStartupLargePointerSize; }
};

}  // namespace qdx
