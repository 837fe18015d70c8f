// Developer trace: lines to a host callback, indented five blanks per traced routine depth.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

using trace_callback_fn = void (*)(const char* line);

bool trace_enabled();
void attach_trace_callback(trace_callback_fn fn);
void detach_trace_callback();
// Drops the callback without a line, for a host that may be gone.
void forget_trace_callback();
void trace_line(std::string_view text);
void trace_enter(std::string_view text);
void trace_leave();
void trace_close();
std::uint16_t trace_routine_depth();

// Enters on construction while tracing and leaves on destruction, whatever ends the scope.
class trace_scope {
 public:
  explicit trace_scope(std::string_view text) { trace_enter(text); }
  ~trace_scope() { trace_leave(); }
  trace_scope(const trace_scope&) = delete;
  trace_scope& operator=(const trace_scope&) = delete;
};

void trace_init();
void trace_fini();

}  // namespace qdx
