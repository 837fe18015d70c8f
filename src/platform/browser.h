// Opens a web page in the user's browser, as the shell's "open" verb would.
#pragma once

#include <string_view>

namespace qdx::platform {

// Only http and https addresses without blanks or control characters are opened; the address is
// handed to the desktop's opener as one argument, never through a shell. False when refused or
// the opener could not be started.
bool open_web_page(std::string_view address);

}  // namespace qdx::platform
