// The command engine: runs one line of the command language from start to end and derives the
// result the host sees.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

inline constexpr std::int32_t kResultNotRun = -1;
inline constexpr std::int32_t kResultDone = 0;
inline constexpr std::int32_t kResultRefresh = 2;

// Cuts the comment, tokenizes, converts parameter 2 and dispatches by code. A line that arrives
// while another runs (or while the interface starts) is not run; it only sets key_hit.
// CommandException passes through; any other exception becomes a "WARNING!!!! = " line.
void execute_command_line(std::string_view line);

// Handlers call this after any change the host's views should show.
void request_view_refresh();
bool host_refresh_pending();

// After a line: -1 when its word is in neither table, else 2 when a refresh is pending (which
// this clears), else 0.
std::int32_t command_result_for_host();

void command_engine_init();
void command_engine_fini();

}  // namespace qdx
