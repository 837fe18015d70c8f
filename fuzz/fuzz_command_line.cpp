// Any line from the host must tokenize and convert without a crash: the tokenizer, the look-up
// passes and the parameter conversion run over every word of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/command_params.h"
#include "commands/tokenizer.h"
#include "core/short_string.h"
#include "core/status.h"
#include "fuzz_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  try {
    qdx::short_string line(raw);
    qdx::parse_command_line(line, raw);
    qdx::tokenize_command_line(qdx::command_line());
    for (std::int32_t n = 1; n <= qdx::command_word_count(); ++n) qdx::convert_parameter_value(n);
    qdx::convert_string_value(raw);
  } catch (const qdx::CommandException&) {
    // An orderly end of a command (a 41st word) is a valid outcome.
  }
  return 0;
}
