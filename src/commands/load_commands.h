// The load commands of the target dispatcher: LOAD/HLOAD (a debug file with its object image),
// VERIFY, LOADALL, LOADV (S-record files, then the map file of the same name) and LOAD_BIN,
// LOADV_BIN (raw byte images).
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

void load_command();
void verify_command();
void loadall_command();
void loadv_command();
void load_bin_command(bool then_verify);

// Error 42 when the selected core has breakpoints: a load may have put other code under them.
void warn_breakpoints_before_load();

// Set by LOAD when it begins; cleared when the debug-file load or the download fails.
bool image_loaded();

// The load of a debug file with its report lines (mode 2: debug information and object records);
// the load driver's unless a test puts another in its place.
using debug_file_load_fn = bool (*)(std::string_view file_name, std::int32_t mode);
// nullptr puts the default back.
void install_debug_file_load(debug_file_load_fn load);
// How many breakpoints the selected core has; a test may put another count in its place.
using breakpoint_count_fn = std::int32_t (*)();
void install_breakpoint_count(breakpoint_count_fn count);

void load_commands_init();
void load_commands_fini();

}  // namespace qdx
