#include "core/vlm_decl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_objects.h"
#include "fresh_library.h"
#include "trace_capture.h"

namespace qdx {
namespace {

class state_queue_test : public fresh_library {};

struct push_or_pop {
  bool push;
  std::int32_t code;  // pushed, or expected from the pop
  const char* text;   // pushed, or the current text expected after the pop
};

struct queue_case {
  const char* name;
  std::vector<push_or_pop> steps;
};

TEST_F(state_queue_test, push_pop_sequences) {
  const queue_case cases[] = {
      {"repeat of the newest entry is dropped",
       {{true, 1, "Target has halted."},
        {true, 1, "Target has halted."},
        {false, 1, "Target has halted."},
        {false, 9, "Target has halted."}}},
      {"same code, other text queues twice",
       {{true, 1, "Target has halted."},
        {true, 1, "Target is Halted."},
        {false, 1, "Target has halted."},
        {false, 1, "Target is Halted."},
        {false, 9, "Target is Halted."}}},
      {"nochange with empty text is never queued", {{true, 9, ""}, {false, 9, ""}}},
      {"an older equal entry does not count",
       {{true, 3, "a"},
        {true, 0, ""},
        {true, 3, "a"},
        {false, 3, "a"},
        {false, 0, ""},
        {false, 3, "a"},
        {false, 9, "a"}}},
  };
  for (const auto& c : cases) {
    vlm_decl_init();
    for (const auto& s : c.steps) {
      if (s.push) {
        state_queue_push(s.code, s.text);
      } else {
        EXPECT_EQ(state_queue_pop(), s.code) << c.name;
        EXPECT_EQ(state_queue_current_text().str(), s.text) << c.name;
      }
    }
  }
}

TEST_F(state_queue_test, twenty_five_entries_in_order_then_nochange) {
  for (int i = 0; i < 25; ++i) state_queue_push(i % 2 ? 3 : 4, std::to_string(i));
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(state_queue_pop(), i % 2 ? 3 : 4);
    EXPECT_EQ(state_queue_current_text().str(), std::to_string(i));
  }
  EXPECT_EQ(state_queue_pop(), tgt_Nochange);
}

TEST_F(state_queue_test, full_ring_drops_only_the_oldest) {
  for (int i = 0; i < 27; ++i) state_queue_push(7, std::to_string(i));
  // 27 pushes into 25 usable slots: entries 0 and 1 are gone, 2..26 remain.
  for (int i = 2; i < 27; ++i) {
    ASSERT_EQ(state_queue_pop(), 7);
    EXPECT_EQ(state_queue_current_text().str(), std::to_string(i));
  }
  EXPECT_EQ(state_queue_pop(), tgt_Nochange);
}

TEST_F(state_queue_test, last_run_state_follows_only_location_codes) {
  EXPECT_EQ(state_queue_last_run_state(), tgt_NotConnected);
  const struct {
    std::int32_t pushed;
    std::int32_t run_state;
  } cases[] = {{3, 10}, {0, 0}, {5, 0}, {21, 21}, {11, 11}, {30, 30}, {31, 30}, {1, 1}, {2, 1}};
  int n = 0;
  for (const auto& c : cases) {
    state_queue_push(c.pushed, std::to_string(n++));
    EXPECT_EQ(state_queue_last_run_state(), c.run_state) << c.pushed;
  }
}

TEST_F(state_queue_test, newest_entry_queries_and_text_replacement) {
  EXPECT_EQ(state_queue_last_code(), tgt_Nochange);
  EXPECT_EQ(state_queue_last_text().str(), "");
  state_queue_push(6, "tgt_Reset");
  state_queue_replace_text(1, "not this one");
  EXPECT_EQ(state_queue_last_text().str(), "tgt_Reset");
  state_queue_replace_text(6, "A user initiated Reset has occured.");
  EXPECT_EQ(state_queue_last_code(), 6);
  EXPECT_EQ(state_queue_pop(), 6);
  EXPECT_EQ(state_queue_current_text().str(), "A user initiated Reset has occured.");
  state_queue_replace_text(6, "empty queue: ignored");
  EXPECT_EQ(state_queue_last_code(), tgt_Nochange);
}

TEST_F(state_queue_test, newest_slot_wraps_to_25) {
  for (int i = 0; i < 26; ++i) {
    state_queue_push(8, std::to_string(i));
    state_queue_pop();
  }
  // write index is back at 0 with one entry pending after the next push lands in slot 0.
  state_queue_push(4, "x");
  state_queue_pop();
  state_queue_push(5, "y");
  EXPECT_EQ(state_queue_last_code(), 5);
  state_queue_clear();
  EXPECT_EQ(state_queue_pop(), tgt_Nochange);
  EXPECT_EQ(state_queue_current_text().str(), "x") << "clear keeps the current text";
}

TEST(target_state_texts, fixed_texts) {
  EXPECT_EQ(target_state_text(0), "Target is Running.");
  EXPECT_EQ(target_state_text(2), "Target has Stepped");
  EXPECT_EQ(target_state_text(10), "Target is not connected.");
  EXPECT_EQ(target_state_text(14), "tgt_reserved5");
  EXPECT_EQ(target_state_text(23), "tgt_LowPower3");
  EXPECT_EQ(target_state_text(28), "tgt_reserved_LowPower8");
  EXPECT_EQ(target_state_text(31), "tgt_last_item");
  EXPECT_EQ(target_state_text(32), "");
  EXPECT_EQ(target_state_text(-1), "");
}

class thread_object_test : public fresh_library {};

TEST_F(thread_object_test, reentry_on_one_thread_counts_and_warns) {
  trace_capture cap;
  std::int32_t lock = api_lock_number();
  ASSERT_GE(lock, 0);
  api_lock_enter();
  api_lock_enter();
  EXPECT_EQ(thread_object_holds(lock), 2);
  EXPECT_TRUE(cap.contains("WARNING!!!!! Aquiring thread object #" + std::to_string(lock) +
                           " while already held by another thread!48329043252 : "));
  EXPECT_TRUE(cap.contains(" Acquired thread object #" + std::to_string(lock) + " NumberHolds=2"));
  EXPECT_TRUE(cap.contains("Thread [ThreadID="));
  api_lock_leave();
  EXPECT_TRUE(cap.contains("WARNING!!!!! Releasing Thread object #" + std::to_string(lock) +
                           " with Pending Routine Waiting 48329043252 : "));
  api_lock_leave();
  EXPECT_EQ(thread_object_holds(lock), 0);
}

TEST_F(thread_object_test, contended_from_two_threads_excludes) {
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  long counter = 0;
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      api_lock_guard g;
      int now = ++inside;
      if (now > worst) worst = now;
      ++counter;
      --inside;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(counter, 4000);
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
}

TEST_F(thread_object_test, outside_numbers_and_foreign_release_do_nothing) {
  std::int32_t n = create_thread_object();
  acquire_thread_object(n + 100);
  release_thread_object(n + 100);
  acquire_thread_object(-3);
  EXPECT_EQ(thread_object_holds(n + 100), -1);
  acquire_thread_object(n);
  std::thread([n] { release_thread_object(n); }).join();  // not the holder: ignored
  EXPECT_EQ(thread_object_holds(n), 1);
  release_thread_object(n);
  EXPECT_EQ(thread_object_holds(n), 0);
  release_thread_object(n);  // nothing held: no underflow, no unlock
  EXPECT_EQ(thread_object_holds(n), 0);
}

TEST_F(thread_object_test, disabled_registry_creates_nothing) {
  free_thread_objects();
  EXPECT_EQ(create_thread_object(), -1);
  api_lock_enter();  // no lock to take: must not block or crash
  api_lock_leave();
}

}  // namespace
}  // namespace qdx
