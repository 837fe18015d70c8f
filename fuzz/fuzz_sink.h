// An output for the loader fuzz targets: accepts every file and row and keeps nothing.
#pragma once

#include <cstdint>
#include <string_view>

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
  void set_compiler_kind(std::uint8_t) override {}
  bool pc_to_entry_after_load() override { return true; }
  std::uint32_t files = 0;
  std::uint64_t rows = 0;
};
