// init_interface end to end: a test host hands the library its records, the library scans the
// simulated USB bus, opens the configured pod, identifies it and connects to the simulated chip;
// the failures end with false and a clear text, and the connection assistant is answered by the
// test host.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "commands/memory_cache.h"
#include "core/byte_cursor.h"
#include "core/host_record.h"
#include "core/hostwire.h"
#include "core/status.h"
#include "core/thread_objects.h"
#include "core/vlm_decl.h"
#include "link/connection_assistant.h"
#include "link/port_table.h"
#include "qdxdsc/qdxdsc.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

namespace o = host_double_offsets;

class startup_test : public usb_fixture {
 protected:
  void SetUp() override {
    usb_fixture::SetUp();
    host.set_shared_byte(o::kErrorFlag, 0);
  }
  bool init() {
    return init_interface(reinterpret_cast<const qdx_host_callback_record*>(host.record.data())) !=
           0;
  }
  // Frames the pods received since the last call.
  std::size_t frames_seen() {
    std::size_t n = 0;
    for (auto& p : pods) {
      n += p->device->payloads().size();
      p->device->clear_record();
    }
    return n;
  }
};

// The assistant's answer: result, family and index, speed code 5, the reset delay off.
std::vector<std::uint8_t> assistant_answer(std::uint8_t result, std::uint8_t family,
                                           std::uint8_t index) {
  return {0, 1, 0, 0, result, family, index, 5, 0, 1, '0'};
}

// The request's lists as the host reads them.
struct assistant_request {
  std::uint16_t code = 0;
  std::string title, architecture;
  std::uint8_t family_count = 0, family = 0, index = 0;
  std::vector<std::string> usb_pods, pod_speeds, shift_frequencies;
  bool ok = false;
};

assistant_request parse_request(const std::vector<std::uint8_t>& frame) {
  assistant_request q;
  byte_reader r(std::span<const std::uint8_t>(frame).subspan(kHostwireHeaderSize));
  q.code = r.u16();
  r.u16();
  q.title = r.short_text();
  r.short_text();
  r.u8();
  q.architecture = r.short_text();
  q.family_count = r.u8();
  q.family = r.u8();
  q.index = r.u8();
  for (int i = 0; i < 4; ++i) r.short_text();
  auto list = [&](std::vector<std::string>* into) {
    std::uint8_t n = r.u8();
    for (std::uint8_t i = 0; i < n; ++i) {
      std::string t = r.short_text();
      if (into) into->push_back(t);
    }
  };
  list(&q.usb_pods);
  for (int i = 0; i < 3; ++i) list(nullptr);
  r.u8();
  r.u8();
  r.short_text();
  list(&q.pod_speeds);
  list(&q.shift_frequencies);
  q.ok = r.ok();
  return q;
}

TEST_F(startup_test, connects_and_fills_the_shared_record_at_its_raw_offsets) {
  simulated_pod& p = plug(pod_identity("SIMPOD1"));
  ASSERT_TRUE(init()) << ::testing::PrintToString(host.log);
  EXPECT_EQ(p.chip.state(), sim::run_state::debug);
  EXPECT_EQ(current_port(), kUsbPodBase + 1);
  EXPECT_FALSE(interface_initializing());
  EXPECT_FALSE(connection_assistant_enabled());
  EXPECT_TRUE(logged("BDM QUILLMARK detected"));

  EXPECT_EQ(host.shared[o::kArchName], 3);
  EXPECT_EQ(std::memcmp(host.shared.data() + o::kArchName + 1, "ARM", 3), 0);
  EXPECT_EQ(host.get_shared<std::int32_t>(o::kArchCode), 8);
  EXPECT_EQ(host.get_shared<std::int32_t>(o::kWord257), -1);
  EXPECT_EQ(host.get_shared<std::int32_t>(o::kWord261), 0);
  EXPECT_EQ(host.shared[o::kErrorFlag], 0);
  EXPECT_EQ(state_queue_pop(), tgt_NewConfiguration);

  // The host's cache functions are the library's flags.
  auto get_valid = host.get_shared<qdx_get_cache_flag_fn>(o::kGetCacheValid);
  auto set_valid = host.get_shared<qdx_set_cache_flag_fn>(o::kSetCacheValid);
  auto get_enabled = host.get_shared<qdx_get_cache_flag_fn>(o::kGetCacheEnabled);
  auto set_enabled = host.get_shared<qdx_set_cache_flag_fn>(o::kSetCacheEnabled);
  ASSERT_TRUE(get_valid && set_valid && get_enabled && set_enabled);
  EXPECT_EQ(get_enabled(), 1);
  std::uint8_t bytes[4] = {};
  std::int32_t done = 0;
  ASSERT_EQ(read_bytes(0x100, bytes, 4, &done), QDX_MEM_DONE);
  EXPECT_EQ(get_valid(), 1);
  set_valid(0);
  EXPECT_FALSE(cache_valid());
  set_enabled(0);
  EXPECT_FALSE(cache_enabled());
  set_enabled(1);
  EXPECT_TRUE(cache_enabled());
}

TEST_F(startup_test, cache_hits_misses_and_invalidation_seen_at_the_pod) {
  simulated_pod& p = plug(pod_identity("SIMPOD1"));
  ASSERT_TRUE(init());
  set_default_data_space(1);
  p.chip.poke(sim::mem_space::data, 0x100, 0xBEEF);
  std::uint8_t bytes[8] = {};
  std::int32_t done = 0;
  frames_seen();
  ASSERT_EQ(read_bytes(0x100, bytes, 8, &done), QDX_MEM_DONE);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(bytes[0], 0xBE);
  EXPECT_EQ(bytes[1], 0xEF);
  EXPECT_GT(frames_seen(), 0u) << "a miss reads the line";
  ASSERT_EQ(read_bytes(0x104, bytes, 8, &done), QDX_MEM_DONE);
  EXPECT_EQ(frames_seen(), 0u) << "a hit in the same line reads nothing";
  ASSERT_EQ(write_data_word(0x101, 0x1234), QDX_MEM_DONE);
  frames_seen();
  ASSERT_EQ(read_bytes(0x100, bytes, 4, &done), QDX_MEM_DONE);
  EXPECT_GT(frames_seen(), 0u) << "a write invalidates";
  EXPECT_EQ(bytes[2], 0x12);
  EXPECT_GE(execute_command("REM"), 0);
  frames_seen();
  ASSERT_EQ(read_bytes(0x100, bytes, 4, &done), QDX_MEM_DONE);
  EXPECT_GT(frames_seen(), 0u) << "a command line invalidates";
}

TEST_F(startup_test, failures_end_with_false_a_clear_text_and_no_hang) {
  struct row {
    const char* name;
    bool plugged;
    bool silent_pod;
    bool never_debug;
    const char* text;
  };
  const row rows[] = {
      {"no pod", false, false, false, "Port not found"},
      {"a pod that never answers", true, true, false, "Can not enter background mode"},
      {"a chip that never enters debug mode", true, false, true,
       "Can not enter background mode"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    pods.clear();
    SetUp();
    if (r.plugged) {
      simulated_pod& p = plug(pod_identity("SIMPOD1"));
      p.pod.faults().silent = r.silent_pod;
      p.chip.set_fault(sim::chip_fault::never_debug, r.never_debug);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(init());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(logged(r.text));
    EXPECT_TRUE(exit_requested());
    EXPECT_FALSE(interface_initializing());
    EXPECT_FALSE(connection_assistant_enabled());
    // The assistant was offered and, unanswered, counted as a cancel.
    ASSERT_FALSE(host.requests.empty());
    EXPECT_EQ(parse_request(host.requests.back()).code, hw_connection_assistant);
  }
}

TEST_F(startup_test, the_assistant_rescans_then_connects_the_port_chosen) {
  host.profile[{"STARTUP", "PORT"}] = "22";  // nothing there
  int asked = 0;
  host.answer = [&](const std::uint8_t* request, std::uint8_t* reply) {
    ++asked;
    std::vector<std::uint8_t> payload;
    if (asked == 1) {
      // The pod is plugged while the dialog shows; the user asks for a rescan.
      plug(pod_identity("LATEPOD"));
      EXPECT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
      payload = assistant_answer(kAssistantAnswerRescan, 0, 0);
    } else {
      payload = assistant_answer(0, 0, 0);
    }
    std::vector<std::uint8_t> r = hostwire_reply_for(request, payload);
    std::memcpy(reply, r.data(), r.size());
  };
  ASSERT_TRUE(init());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(current_port(), kUsbPodBase + 1);
  EXPECT_EQ(pods.back()->chip.state(), sim::run_state::debug);

  assistant_request first = parse_request(host.requests[0]);
  assistant_request second = parse_request(host.requests[1]);
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(first.title, "TVK Connection Assistant");
  EXPECT_EQ(first.architecture, "ARM");
  EXPECT_EQ(first.family_count, 4);
  EXPECT_EQ(first.family, 0);
  EXPECT_EQ(first.index, 1);  // port 22
  EXPECT_TRUE(first.usb_pods.empty());
  EXPECT_EQ(second.usb_pods.size(), 1u) << "the rescan found the pod";
  ASSERT_EQ(first.pod_speeds.size(), 32u);
  EXPECT_EQ(first.pod_speeds[0],
            " (0)  :  Quillmark = 1.00Mhz  ,  Quillmark FX = 25.00Mhz  ,  OSJTAG = 0.25Mhz");
  ASSERT_EQ(first.shift_frequencies.size(), 39u);
  EXPECT_EQ(first.shift_frequencies[0], " (0)  :  Shift Frequency =  10.000Mhz");
  EXPECT_EQ(first.shift_frequencies[32], " (64)  :  Shift Frequency =  0.382Mhz");
}

// The host closes the session from another thread while the start-up keeps asking for another
// port: the start-up ends at its next step, with false, and the close then runs.
// A suite of its own: it runs a second thread, so ThreadSanitizer runs it too.
using startup_closed_elsewhere = startup_test;
TEST_F(startup_closed_elsewhere, close_interface_from_another_thread_ends_the_reconnect_loop) {
  host.profile[{"STARTUP", "PORT"}] = "22";  // nothing there, nor ever will be
  int asked = 0;
  std::thread closer;
  host.answer = [&](const std::uint8_t* request, std::uint8_t* reply) {
    if (++asked == 3) {
      closer = std::thread([] { close_interface(); });
      // The close waits for the lock this thread holds; its terminating flag comes first.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!application_terminating() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    // A start-up that never stops asking gives up after a while, so that a fault ends the test.
    std::uint8_t result = asked > 10 ? kAssistantAnswerCancel : 0;
    std::vector<std::uint8_t> r = hostwire_reply_for(request, assistant_answer(result, 0, 1));
    std::memcpy(reply, r.data(), r.size());
  };
  EXPECT_FALSE(init());
  ASSERT_TRUE(closer.joinable());
  closer.join();
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(exit_requested());
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
}

TEST_F(startup_test, a_cancel_in_the_assistant_ends_cleanly_with_false) {
  host.answer = reply_with(assistant_answer(kAssistantAnswerCancel, 0, 0));
  EXPECT_FALSE(init());
  EXPECT_EQ(host.requests.size(), 1u);
  EXPECT_TRUE(exit_requested());
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
}

}  // namespace
}  // namespace qdx::testing
