// The exports' own state that other units read or set: the last memory result and
// the start-up steps that init_interface runs. The run gate,
// target_running_flag, lives with the target-state queue (core/vlm_decl.h).
#pragma once

#include <cstdint>

#include "link/connection_assistant.h"

namespace qdx {

// What the byte-read hook answers for a bus error (256) and for unimplemented memory (above).
inline constexpr std::uint16_t kBusErrorByte = 256;

// The result code of the last memory export, as mem_result answers it.
std::int32_t memory_result();

// The script settings, port scan and interface start-up that init_interface runs between its
// own steps (the connection assistant's switch, in link/connection_assistant.h, is on around
// them). Tests install their own; nullptr puts back the real start-up.
using interface_startup_fn = void (*)();
void set_interface_startup_steps(interface_startup_fn steps);

void exports_init();
void exports_fini();

}  // namespace qdx
