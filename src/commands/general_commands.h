// The general-command dispatcher: every command whose code is 1180 or above. Codes without an
// action do nothing and print nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

void dispatch_general_command();

// The pop-up service: shows nothing here and answers at once that nobody answered.
inline constexpr std::int32_t kNoAnswer = -1;
std::int32_t ask_three_buttons(std::string_view title, std::string_view text,
                               std::string_view button1, std::string_view button2,
                               std::string_view button3, std::int32_t button_count);

void general_commands_init();
void general_commands_fini();

}  // namespace qdx
