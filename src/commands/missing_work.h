// Commands whose work lies in a layer this build does not have yet end as a failed command: the
// engine turns the exception into its warning line, and nothing else happens.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "commands/tokenizer.h"

namespace qdx {

enum class missing_layer { target_access, debug_database };

[[noreturn]] inline void command_work_missing(missing_layer layer) {
  std::string what = layer == missing_layer::target_access ? "target access" : "the debug database";
  throw std::runtime_error(std::string(command_words(1).view()) + " needs " + what +
                           ", which is not available in this build.");
}

}  // namespace qdx
