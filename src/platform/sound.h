// The system's default beep, with a test double that counts instead.
#pragma once

#include <cstdint>

namespace qdx::platform {

// The terminal bell on the controlling terminal, when there is one; otherwise silent.
void message_beep();

void beep_double_install();
std::uint32_t beep_double_count();
void beep_double_remove();

}  // namespace qdx::platform
