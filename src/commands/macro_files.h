// Macro, recording and log commands, and the debug log file in the library's directory. The
// commands that need a file name ask the file-name prompt, which never yields one here, so they
// end with their cancel texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::string_view kDebugLogName = "ieee695.dat";

void macro_command();
void macrostop_command();
void macrostart_command();
void macroend_command();
// LOGFILE, LF, __LFR and CAPTURE.
void logfile_command();
// LOGFILE again, but only while a log file is open.
void captureoff_command();
void snapshot_command();
void debug1_command();
// DEBUG1, then the debug log opened (truncated) in the library's directory.
void debugint_command();

// Debug log file. Lines are kept until the file closes. A log that cannot be made or written is
// told on the status output; nothing else fails.
void open_debug_log(const short_string& path);
void close_debug_log();
void debug_log_line(std::string_view text);
bool debug_log_open();
// The system path text DEBUGINT opens.
short_string debug_log_path();

// The active debug context's trace-files switch; until the debug contexts exist it reaches
// nothing.
using trace_files_switch = void (*)(std::uint8_t on);
// nullptr puts back the default.
void install_trace_files_switch(trace_files_switch fn);

// At unload an open debug log receives "Done." and is closed.
void macro_files_init();
void macro_files_fini();

}  // namespace qdx
