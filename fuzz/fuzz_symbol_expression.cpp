// Any text as a symbol expression over a database of structures, arrays, pointers, variable
// bounds and looping types: the expression evaluator, and the symbol evaluation in each of its
// syntaxes, must answer without reading outside what the database and the text hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "debugdb/expression_evaluator.h"
#include "fixture_database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_with_fixture_database_once();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qdx::debug_context& c = qdx::active_context();
  qdx::expression_result result;
  qdx::evaluate_symbol_expression(text, 255, qdx::kSearchFunctionFallback, result);
  for (std::uint8_t loader : {qdx::loader_number::elf_dwarf, qdx::loader_number::ieee695,
                              qdx::loader_number::imagecraft}) {
    c.file_loader_number = loader;
    qdx::evaluated_place place;
    const qdx::debug_symbol_record* symbol = nullptr;
    qdx::resolve_symbol(c, text, qdx::testing::fake_pc(), symbol, place,
                        qdx::kSearchFunctionFallback, qdx::kFreshSearch);
  }
  c.file_loader_number = qdx::loader_number::elf_dwarf;
  return 0;
}
