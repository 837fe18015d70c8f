// The target dispatcher's run, step, breakpoint, trace and counter words: GO, HGO, BR, NOBR,
// GOTIL, GOTILROM, STEP, STEPTIL, STEPFOR, HSTEP, HSTEPFOR, SS, TRACE, TIME, BGND_TIME, GOEXIT,
// COUNT, COUNTER, DUMP_TRACE and SHOWTRACE.
#pragma once

#include <cstdint>

namespace qdx {

// Runs the command of the code; false when the code is none of these words.
bool dispatch_run_command(std::int32_t code);

}  // namespace qdx
