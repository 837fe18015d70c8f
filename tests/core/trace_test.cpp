#include "core/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fresh_library.h"
#include "trace_capture.h"

namespace qdx {
namespace {

class trace_test : public fresh_library {};

TEST_F(trace_test, silent_without_callback) {
  trace_enter("x");
  trace_enter("y");
  EXPECT_EQ(trace_routine_depth(), 0);
  trace_leave();
  EXPECT_EQ(trace_routine_depth(), 0);
  EXPECT_FALSE(trace_enabled());
}

TEST_F(trace_test, indentation_prefix_and_depth) {
  trace_capture cap;
  trace_enter("outer");
  trace_enter("inner");
  trace_line("abc");
  trace_leave();
  trace_leave();
  trace_leave();  // one too many
  auto lines = cap.taken();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "QDX:Callback has been attached!");
  EXPECT_EQ(lines[1], "QDX:outer");
  EXPECT_EQ(lines[2], std::string(5, ' ') + "QDX:inner");
  EXPECT_EQ(lines[3], std::string(10, ' ') + "QDX:abc");
  EXPECT_EQ(lines[4], "QDX:DEBUGQDX : error in keeping routine depth");
  EXPECT_EQ(trace_routine_depth(), 0);
}

TEST_F(trace_test, attach_line_uses_current_depth_and_detach_says_goodbye) {
  {
    trace_capture cap;
    trace_enter("r");
    trace_capture again;  // re-attaching traces at depth 1
    EXPECT_EQ(again.taken().back(), std::string(5, ' ') + "QDX:Callback has been attached!");
    trace_leave();
  }
  EXPECT_FALSE(trace_enabled());
}

std::string last_line_seen;
void rethrowing_callback(const char* line) {
  last_line_seen = line;
  throw 42;
}

TEST_F(trace_test, exception_in_callback_is_swallowed) {
  attach_trace_callback(&rethrowing_callback);
  EXPECT_NO_THROW(trace_line("boom"));
  EXPECT_EQ(last_line_seen, "QDX:boom");
  detach_trace_callback();
}

TEST_F(trace_test, lines_from_two_threads_arrive_whole) {
  trace_capture cap;
  const std::string a(200, 'a'), b(200, 'b');
  auto writer = [](const std::string& text) {
    for (int i = 0; i < 300; ++i) trace_line(text);
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  int whole = 0;
  for (const auto& l : cap.taken()) {
    if (l == "QDX:" + a || l == "QDX:" + b) ++whole;
  }
  // Contention warnings of the trace's own lock are dropped, never interleaved.
  EXPECT_EQ(whole, 600);
}

}  // namespace
}  // namespace qdx
