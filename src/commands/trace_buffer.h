// The trace buffer of the TRACE run: the last 256 program counters the core passed, kept across
// runs and printed newest first by DUMP_TRACE.
#pragma once

#include <cstdint>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::int32_t kTraceEntries = 256;

// A fresh buffer with every entry invalid; false when no memory could be had (nothing is
// recorded then).
bool trace_buffer_allocate();
void trace_buffer_add(std::uint32_t pc);
// DUMP_TRACE.
void trace_buffer_dump();
// SHOWTRACE: builds the lines oldest first and writes none.
void trace_buffer_show();
// The disassembly line of a program address, as DASM prints it.
short_string trace_instruction_line(std::uint32_t address);

void trace_buffer_init();
void trace_buffer_fini();

}  // namespace qdx
