// Any text after EVAL, as the host sends the line, must run through the command engine without a
// crash or undefined behaviour: the operator spacing, the parameter conversion of the operands
// (symbols of a loaded database, then numbers in every radix form) and the 32-bit arithmetic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_engine.h"
#include "core/status.h"
#include "fixture_database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_with_fixture_database_once();
  std::string line = "EVAL ";
  line.append(reinterpret_cast<const char*>(data), size);
  try {
    qdx::execute_command_line(line);
  } catch (const qdx::CommandException&) {
    // An orderly end of the command.
  }
  return 0;
}
