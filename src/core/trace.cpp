#include "core/trace.h"

#include <atomic>
#include <string>

#include "core/thread_objects.h"

namespace qdx {

namespace {

constexpr int kIndentPerLevel = 5;

struct trace_state {
  std::atomic<trace_callback_fn> callback{nullptr};
  std::atomic<std::uint16_t> routine_depth{0};
  std::atomic<bool> indent_lines{true};
  std::atomic<std::int32_t> lock_number{-1};
};

trace_state& st() {
  static trace_state s;
  return s;
}

// Per thread: a line that the trace itself causes (a contention warning of the trace's own
// lock) is dropped, while another thread's line waits for the lock and arrives whole.
thread_local bool trace_busy = false;

}  // namespace

bool trace_enabled() {
  return st().callback.load() != nullptr;
}

void attach_trace_callback(trace_callback_fn fn) {
  st().callback = fn;
  trace_line("Callback has been attached!");
}

void detach_trace_callback() {
  trace_line("Detaching Debug Output!");
  st().callback = nullptr;
}

void forget_trace_callback() {
  st().callback = nullptr;
}

void trace_line(std::string_view text) {
  trace_state& s = st();
  if (trace_busy || !s.callback.load()) return;
  trace_busy = true;
  std::int32_t lock = s.lock_number;
  acquire_thread_object(lock);
  try {
    std::string line;
    if (s.indent_lines)
      line.assign(static_cast<std::size_t>(s.routine_depth) * kIndentPerLevel, ' ');
    line += "QDX:";
    line += text;
    if (trace_callback_fn fn = s.callback.load()) fn(line.c_str());
  } catch (...) {
    // A trace never ends the work it describes.
  }
  release_thread_object(lock);
  trace_busy = false;
}

void trace_enter(std::string_view text) {
  if (!trace_enabled()) return;
  trace_line(text);
  ++st().routine_depth;
}

void trace_leave() {
  if (!trace_enabled()) return;
  trace_state& s = st();
  std::uint16_t d = s.routine_depth;
  while (d > 0 && !s.routine_depth.compare_exchange_weak(d, static_cast<std::uint16_t>(d - 1))) {
  }
  if (d == 0) trace_line("DEBUGQDX : error in keeping routine depth");
}

void trace_close() {
  // Lines go to the callback only; there is no trace file to close.
}

std::uint16_t trace_routine_depth() {
  return st().routine_depth;
}

void trace_init() {
  trace_state& s = st();
  s.routine_depth = 0;
  s.indent_lines = true;
  s.lock_number = create_thread_object();
}

void trace_fini() {
  trace_line("Done.");
  trace_close();
  st().lock_number = -1;
}

}  // namespace qdx
