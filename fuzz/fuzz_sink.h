// An output for the loader fuzz targets: accepts every file, row, type and symbol and keeps only
// the last symbol.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "loaders/loader_output.h"

class fuzz_sink final : public qdx::loader_output {
 public:
  void status_line(std::string_view) override {}
  void execute_command_line(std::string_view) override {}
  std::uint32_t put_debug_file(std::string_view, bool) override { return ++files; }
  bool put_debug_line(std::uint32_t, std::uint32_t, std::uint32_t) override {
    ++rows;
    return true;
  }
  bool put_debug_type(const qdx::debug_type_draft&) override {
    ++types;
    return true;
  }
  const qdx::debug_symbol_record* put_debug_symbol(const qdx::symbol_draft& symbol) override {
    storage.release();
    last = qdx::store_symbol(storage, symbol);
    return &last;
  }
  bool put_debug_address(std::uint32_t, const qdx::debug_symbol_record*) override { return true; }
  void set_compiler_kind(std::uint8_t) override {}
  bool pc_to_entry_after_load() override { return true; }
  std::uint8_t small_pointer_size() override { return 2; }
  std::uint8_t large_pointer_size() override { return 4; }
  std::uint32_t files = 0;
  std::uint64_t rows = 0;
  std::uint64_t types = 0;
  qdx::arena storage;
  qdx::debug_symbol_record last;
};
