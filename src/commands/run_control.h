// Run control: the run commands (GO, GOTIL, GOTILROM, TIME, BGND_TIME, GOEXIT, TRACE, COUNT),
// which start the core and wait on the calling thread until it stops or the user ends the run,
// the step to a source line, and the resume and stop handling behind the run exports. A
// software breakpoint stops the core one word behind it, so every stop moves the PC back onto it.
#pragma once

#include <cstdint>

namespace qdx {

// A line sent while a run waits (the host re-entering from a callback) ends the run as a key
// would; the waits and every stepping loop poll key_pressed.

// Before a run that starts on a breakpoint, one step off it first (1 at load).
bool step_off_before_run();
void set_step_off_before_run(bool value);
bool stepped_onto_breakpoint();

void run_go();
void run_gotil();
// Uses parameter 2 as the engine converted it.
void run_gotilrom();
void run_time();
void run_bgnd_time();
// Starts the core and ends the program; returns only when the start was lost with the link.
void run_goexit();
void run_trace();
void run_count();
void step_to_source(std::int32_t max_steps, bool display);

bool step_off();
// After a stop of the GO loop: true to stop, false to run on (a pass count not used up).
bool pass_count_check();
// Reads the PC (flushing what is queued first) and answers it.
std::uint32_t read_pc();
// Reads the key a pending key_hit stands for (twice for an extended key).
void consume_key();

// The bodies behind target_resume and the exports that find the core stopped after one.
void target_resume_run();
void target_stop_handling();

// What a start-up clears of the run state: core 1's breakpoints, the step-off flag of a resume,
// and a fresh trace buffer (message 19 when there is no memory for it).
void run_state_reset_run_control();

void run_control_init();
void run_control_fini();

}  // namespace qdx
