#include "link/link_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/status.h"
#include "core/timer.h"
#include "core/trace_capture.h"
#include "fresh_library.h"
#include "link/connection_settings.h"
#include "link/port_driver.h"
#include "platform/clock.h"
#include "platform/user_store.h"
#include "port_fakes.h"
#include "scripted_carriers.h"

namespace qdx {
namespace {

using testing::bytes;
using testing::fake_pod_source;
using testing::scripted_hbx;
using testing::scripted_pod;

// A pod whose carrier misbehaves: it keeps sending, or it reports bytes it never delivers.
class faulty_pod : public scripted_pod {
 public:
  enum class mode { normal, babbling, empty_reads } fault = mode::normal;
  std::size_t reads = 0;

  std::int32_t bytes_waiting() override {
    if (fault == mode::normal) return scripted_pod::bytes_waiting();
    return 1;
  }
  std::size_t read(std::span<std::uint8_t> into) override {
    ++reads;
    if (fault == mode::empty_reads) return 0;
    if (fault == mode::babbling) {
      into[0] = 0x42;
      return 1;
    }
    return scripted_pod::read(into);
  }
};

// A packet carrier (WinDriver or OSBDM kind) whose driver claims the reply it is given.
class claiming_packet_carrier : public packet_pod_carrier {
 public:
  std::int32_t claimed = 0;

 protected:
  bool send_payload(std::span<const std::uint8_t>) override { return true; }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t) override {
    std::fill(into.begin(), into.end(), kLinkAcknowledge);
    return claimed;
  }
};

constexpr std::uint8_t kAck = 0xEE;
constexpr std::uint16_t kDataRegister = 256;
constexpr std::uint16_t kStatusRegister = 257;
constexpr std::uint16_t kControlRegister = 258;

// What the recovery road did: the layers above the link, as doubles.
struct recovery_record {
  int assistant_calls = 0;
  int resets = 0;
  int resets_with_recovery_off = 0;
  int connect_calls = 0;
  std::int32_t assistant_answer = kAssistantCancelled;
  int connects_failing = 0;
  bool interface_silent = false;
};
recovery_record rec;

std::int32_t assistant_double(bool reset_flag) {
  ++rec.assistant_calls;
  if (rec.assistant_answer == kAssistantCancelled)
    return connection_assistant_not_offered(reset_flag);
  return rec.assistant_answer;
}
void reset_cable_double() {
  ++rec.resets;
  if (!link_recovery_enabled()) ++rec.resets_with_recovery_off;
  // An identification makes the link good again, unless the interface still does not answer.
  if (!rec.interface_silent) link_begin_identification();
}
bool core_connect_double() {
  ++rec.connect_calls;
  return rec.connect_calls > rec.connects_failing;
}

class link_packet_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    rec = {};
    // Recovery reopens the port through the port scan; it reads no store of the user's.
    platform::set_user_store_path("/nonexistent/qdxdsc-test/registry");
    set_link_recovery_steps({assistant_double, reset_cable_double, core_connect_double});
  }
  void TearDown() override {
    close_port_driver();
    platform::set_user_store_path("");
    platform::clock_double_remove();
    timer_init();
  }
  // Every clock reading advances 100 ms, so the link's one-second waits end at once.
  static void fast_clock() {
    platform::clock_double_install(1'000'000'000, true, 100'000'000);
    timer_init();
  }
  void attach(scripted_pod& pod, std::uint8_t kind = kPodFtdi) {
    attach_test_pod_carrier(pod, kind);
  }
  void expect_recovery_raises() {
    try {
      HS_GOOD();
      ADD_FAILURE() << "recovery did not end the command";
    } catch (const CommandException& e) {
      EXPECT_EQ(std::string_view(e.what()), kLinkLostText) << "the export's last line says why";
    }
    EXPECT_EQ(rec.assistant_calls, 1);
    EXPECT_EQ(rec.resets, 1);
    EXPECT_EQ(rec.resets_with_recovery_off, 1);
    EXPECT_EQ(rec.connect_calls, 0);
    EXPECT_TRUE(exit_requested());
    EXPECT_EQ(link_recovery_enabled(), 1);
  }
};

// ---- Packets as they leave ---------------------------------------------------------------------

struct packet_case {
  const char* name;
  std::function<void()> build;
  bytes frame;
  std::int32_t timeout_ms;
  bytes reply;  // after the acknowledgement
};

TEST_F(link_packet_test, pod_packets_go_out_framed_big_endian_with_their_time_outs) {
  const packet_case cases[] = {
      {"shift speed",
       [] {
         link_send_byte(7);
         link_send_byte(10);
         link_execute(5);
       },
       {0xAA, 0x55, 0x00, 0x03, 0x07, 0x0A, 0x05},
       5100,
       {}},
      {"word and long high byte first",
       [] {
         link_send_word(0x1234);
         link_send_long(0xDEADBEEF);
         link_execute_fast(9);
       },
       {0xAA, 0x55, 0x00, 0x07, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x09},
       1350,
       {}},
      {"interface memory read",
       [] {
         link_send_byte(4);
         link_send_word(0x4058);
         link_execute_fast(2);
       },
       {0xAA, 0x55, 0x00, 0x04, 0x04, 0x40, 0x58, 0x02},
       1350,
       {}},
      {"channel and offset do nothing on a pod",
       [] {
         link_send_byte(7);
         link_send_byte(162);
         link_execute_on_channel(1, kHbxFrameworkChannel, 0);
       },
       {0xAA, 0x55, 0x00, 0x03, 0x07, 0xA2, 0x01},
       5100,
       {}},
      {"cable data register",
       [] { cable_register_write(kDataRegister, 0x5A); },
       {0xAA, 0x55, 0x00, 0x03, 0x07, 0x01, 0x5A},
       1350,
       {}},
      {"cable control register",
       [] { cable_register_write(kControlRegister, 0x0B); },
       {0xAA, 0x55, 0x00, 0x03, 0x07, 0x02, 0x0B},
       1350,
       {}},
      {"cable status register",
       [] { EXPECT_EQ(cable_register_read(kStatusRegister), 0xC3); },
       {0xAA, 0x55, 0x00, 0x02, 0x07, 0x00},
       1350,
       {0x00, 0xC3}},
  };
  for (const packet_case& c : cases) {
    scripted_pod pod;
    attach(pod);
    bytes reply{kAck};
    reply.insert(reply.end(), c.reply.begin(), c.reply.end());
    pod.script(reply);
    c.build();
    ASSERT_EQ(pod.sent().size(), 1u) << c.name;
    EXPECT_EQ(pod.sent()[0].frame, c.frame) << c.name;
    EXPECT_EQ(pod.sent()[0].timeout_ms, c.timeout_ms) << c.name;
    EXPECT_EQ(HS_ERROR(), kLinkGood) << c.name;
    EXPECT_EQ(pod.waiting(), 0u) << c.name;
  }
}

TEST_F(link_packet_test, packet_carriers_get_the_same_frame) {
  // The WinDriver and OSBDM carriers strip the header themselves; the link hands them the frame.
  scripted_pod pod;
  attach(pod, kPodWinDriver);
  pod.script({kAck});
  link_send_byte(7);
  link_send_byte(10);
  link_execute(5);
  ASSERT_EQ(pod.sent().size(), 1u);
  EXPECT_EQ(pod.sent()[0].frame, (bytes{0xAA, 0x55, 0x00, 0x03, 0x07, 0x0A, 0x05}));
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(link_packet_test, hbx_packets_drop_the_class_byte_and_raise_the_sub_command) {
  struct {
    const char* name;
    std::function<void()> build;
    std::uint8_t channel;
    bytes command;
    std::int32_t timeout_ms;
    bool network;
  } cases[] = {
      {"pod-protocol packet",
       [] {
         link_send_byte(7);
         link_send_byte(10);
         link_execute(5);
       },
       kHbxPodChannel,
       {0x6E, 0x05},
       5225,
       false},
      {"sector-framework packet",
       [] {
         link_send_byte(7);
         link_send_byte(162);
         link_execute_on_channel(1, kHbxFrameworkChannel, 0);
       },
       kHbxFrameworkChannel,
       {0xA2, 0x01},
       5225,
       false},
      {"fast on USB",
       [] {
         link_send_byte(7);
         link_execute_fast(0);
       },
       kHbxPodChannel,
       {0x64},
       1475,
       false},
      {"fast over the network takes the ordinary time-out",
       [] {
         link_send_byte(7);
         link_execute_fast_on_channel(0, kHbxFrameworkChannel, 0);
       },
       kHbxFrameworkChannel,
       {0x00},
       5225,
       true},
  };
  for (const auto& c : cases) {
    scripted_hbx hbx(c.network);
    attach_test_hbx_carrier(hbx);
    hbx.script({kAck});
    c.build();
    ASSERT_EQ(hbx.sent().size(), 1u) << c.name;
    EXPECT_EQ(hbx.sent()[0].channel, c.channel) << c.name;
    EXPECT_EQ(hbx.sent()[0].command, c.command) << c.name;
    EXPECT_EQ(hbx.sent()[0].timeout_ms, c.timeout_ms) << c.name;
    EXPECT_EQ(HS_ERROR(), kLinkGood) << c.name;
    EXPECT_EQ(hbx_channel(), kHbxPodChannel) << c.name;
    EXPECT_EQ(hbx_command_offset(), kHbxDefaultCommandOffset) << c.name;
  }
}

// ---- Replies -----------------------------------------------------------------------------------

TEST_F(link_packet_test, pod_reply_bytes_follow_the_acknowledgement) {
  scripted_pod pod;
  attach(pod);
  pod.script({kAck, 0x12, 0x34, 0x56});
  link_send_byte(4);
  link_execute(2);
  EXPECT_EQ(link_bytes_pending(), 3);
  EXPECT_EQ(RECV16(), 0x1234);
  EXPECT_EQ(link_response_word(), 0x1234u);
  EXPECT_EQ(link_recv_byte(), 0x56);
  EXPECT_EQ(link_response_word(), 0x56u);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_TRUE(HS_GOOD());
}

TEST_F(link_packet_test, hbx_reply_is_read_from_memory_without_its_acknowledgement) {
  scripted_hbx hbx;
  attach_test_hbx_carrier(hbx);
  hbx.script({0x12, 0x34, kAck});
  link_send_byte(7);
  link_execute(1);
  EXPECT_EQ(bytes(hbx_reply().begin(), hbx_reply().end()), (bytes{0x12, 0x34}));
  EXPECT_EQ(link_bytes_pending(), 1);  // length minus position
  EXPECT_EQ(RECV16(), 0x1234);
  EXPECT_EQ(link_bytes_pending(), 0);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(RECV16(), 0);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
}

TEST_F(link_packet_test, bad_hbx_replies_fail_the_link) {
  struct {
    const char* name;
    bool exchange_ok;
    bytes reply;
    const char* trace;
  } cases[] = {
      {"last byte not the acknowledgement", true, {0xEE, 0x01}, "ERROR RECEIVING 0xEE"},
      {"empty reply", true, {}, "ERROR RECEIVING 0xEE"},
      {"failed exchange", false, {}, "ERROR RECEIVING RESPONSE FROM HARDWARE"},
  };
  for (const auto& c : cases) {
    trace_capture trace;
    reset_link_state();
    scripted_hbx hbx;
    attach_test_hbx_carrier(hbx);
    if (c.exchange_ok)
      hbx.script(c.reply);
    else
      hbx.script_failure();
    link_send_byte(7);
    link_execute(1);
    EXPECT_EQ(HS_ERROR(), kLinkFailed) << c.name;
    EXPECT_TRUE(trace_capture::contains(std::string("(HS_ERROR=0!!!) ") + c.trace)) << c.name;
  }
}

// ---- Failures and the recovery road ------------------------------------------------------------

TEST_F(link_packet_test, a_wrong_acknowledgement_fails_the_link_and_recovery_ends_the_command) {
  trace_capture trace;
  scripted_pod pod;
  attach(pod);
  pod.script({0x55, 0x01});
  link_send_byte(7);
  link_execute(34);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_TRUE(trace_capture::contains("(HS_ERROR=0!!!) ERROR RECEIVING 0xEE FROM HARDWARE"));
  expect_recovery_raises();
  EXPECT_TRUE(trace_capture::contains("HS_GOOD: An ERROR has occured. Will Attempt to recover."));
  EXPECT_TRUE(trace_capture::contains("Raising Exception"));
}

TEST_F(link_packet_test, a_silent_pod_fails_the_link_on_every_carrier) {
  fast_clock();
  scripted_pod pods[3];
  const std::uint8_t kinds[3] = {kPodFtdi, kPodWinDriver, kPodOsbdm};
  for (int i = 0; i < 3; ++i) {
    std::uint8_t kind = kinds[i];
    reset_link_state();
    scripted_pod& pod = pods[i];
    attach(pod, kind);
    link_send_byte(7);
    link_execute(34);
    EXPECT_EQ(HS_ERROR(), kLinkFailed) << int{kind};
  }
  expect_recovery_raises();
}

TEST_F(link_packet_test, a_reply_that_never_comes_fails_the_receive) {
  fast_clock();
  trace_capture trace;
  scripted_pod pod;
  attach(pod);
  pod.script({kAck, 0x12});
  link_send_byte(4);
  link_execute(2);
  EXPECT_EQ(RECV16(), 0);  // only one of two bytes came
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  reset_link_state();
  pod.script({kAck});
  link_send_byte(4);
  link_execute(2);
  EXPECT_EQ(link_recv_byte(), 0);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_TRUE(trace_capture::contains(" : ERROR HS_ERROR=0 (100)"));
  expect_recovery_raises();
}

TEST_F(link_packet_test, a_transport_error_fails_the_link) {
  scripted_pod pod;
  attach(pod);
  pod.set_status(4);
  link_send_byte(7);
  link_execute(34);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  // The transport error alone is enough for recovery, even with HS_ERROR good.
  reset_link_state();
  expect_recovery_raises();
}

TEST_F(link_packet_test, stray_input_is_drained_before_the_packet) {
  trace_capture trace;
  scripted_pod pod;
  attach(pod);
  pod.inject({0x01, 0x02, 0x03});
  pod.script({kAck});
  link_send_byte(7);
  link_execute(34);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(pod.sent().size(), 1u);
  EXPECT_TRUE(trace_capture::contains(" : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!"));
}

TEST_F(link_packet_test, without_acknowledgements_the_packet_is_sent_and_nothing_read) {
  scripted_pod pod;
  attach(pod);
  pod.script({kAck});
  set_link_acks_enabled(0);
  link_send_byte(7);
  link_execute(144);
  ASSERT_EQ(pod.sent().size(), 1u);
  EXPECT_FALSE(pod.sent()[0].expect_reply);
  EXPECT_EQ(pod.waiting(), 1u);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(link_packet_test, a_failed_link_builds_sends_and_receives_nothing) {
  trace_capture trace;
  scripted_pod pod;
  attach(pod);
  pod.inject({0x11, 0x22});
  set_HS_ERROR(kLinkFailed);
  link_send_byte(7);
  link_execute(10);
  EXPECT_TRUE(pod.sent().empty());
  EXPECT_EQ(link_bytes_pending(), 0);
  EXPECT_EQ(link_recv_byte(), 0);
  EXPECT_EQ(RECV16(), 0);
  EXPECT_EQ(pod.waiting(), 2u);
  EXPECT_TRUE(
      trace_capture::contains("(HS_ERROR=0!!!) : ALREADY ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));
  EXPECT_TRUE(
      trace_capture::contains("(HS_ERROR=0!!!) : RECV16 ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));
  EXPECT_EQ(hs_error_annotation().view(), "(HS_ERROR=0!!!)");
}

TEST_F(link_packet_test, a_packet_abandoned_by_a_failure_does_not_lead_the_next_one) {
  scripted_pod pod;
  attach(pod);
  link_send_byte(7);
  link_send_byte(5);
  set_HS_ERROR(kLinkFailed);
  link_begin_identification();
  pod.script({kAck});
  link_send_byte(7);
  link_execute(34);
  ASSERT_EQ(pod.sent().size(), 1u);
  EXPECT_EQ(pod.sent()[0].frame, (bytes{0xAA, 0x55, 0x00, 0x02, 0x07, 0x22}));
}

TEST_F(link_packet_test, a_packet_longer_than_its_buffer_fails_instead_of_overrunning) {
  struct {
    const char* name;
    std::function<void(scripted_pod&, scripted_hbx&)> attach_one;
    std::size_t capacity;  // bytes a packet can hold, its closing byte included
  } cases[] = {
      {"pod", [](scripted_pod& p, scripted_hbx&) { attach_test_pod_carrier(p, kPodFtdi); },
       kPodCommandBufferBytes - kPodFrameHeaderBytes},
      {"hbx", [](scripted_pod&, scripted_hbx& h) { attach_test_hbx_carrier(h); },
       kHbxPacketBufferBytes},
  };
  for (const auto& c : cases) {
    for (std::size_t extra : {0u, 1u}) {
      reset_link_state();
      scripted_pod pod;
      scripted_hbx hbx;
      c.attach_one(pod, hbx);
      pod.script({kAck});
      hbx.script({kAck});
      link_send_byte(7);
      for (std::size_t i = 2; i < c.capacity + extra; ++i) link_send_byte(0x5A);
      link_execute(0);
      bool sent = !pod.sent().empty() || !hbx.sent().empty();
      EXPECT_EQ(sent, extra == 0) << c.name << " +" << extra;
      EXPECT_EQ(HS_ERROR(), extra == 0 ? kLinkGood : kLinkFailed) << c.name << " +" << extra;
    }
  }
}

TEST_F(link_packet_test, recovery_repeats_the_chosen_port_until_the_core_connects) {
  scripted_pod pod;
  attach(pod);
  pod.set_status(1);
  rec.assistant_answer = kAssistantPortChosen;
  rec.connects_failing = 2;
  EXPECT_FALSE(HS_GOOD());
  EXPECT_EQ(rec.assistant_calls, 3);
  EXPECT_EQ(rec.resets, 3);
  EXPECT_EQ(rec.resets_with_recovery_off, 0);
  EXPECT_EQ(rec.connect_calls, 3);
  EXPECT_FALSE(exit_requested());
}

// The next transaction after a failed link makes one more attempt of its own: the port reopened,
// the interface reset and the core connected, with recovery off meanwhile; nothing when nothing
// failed, when recovery is off or when the host application is ending.
TEST_F(link_packet_test, the_next_transaction_recovers_a_link_that_stayed_failed) {
  struct resume_case {
    const char* name;
    bool failed;        // HS_ERROR 0 before the transaction
    bool ended;         // the recovery ended the last command after its interface reset
    bool interface_silent, core_fails, recovery_off, terminating, inside_a_line;
    int resets, connects;
    bool recovered;
  };
  const resume_case cases[] = {
      {"nothing failed", false, false, false, false, false, false, false, 0, 0, true},
      {"a failed link comes back", true, false, false, false, false, false, false, 1, 1, true},
      {"the core left unconnected", false, true, false, false, false, false, false, 1, 1, true},
      {"the interface still silent", true, false, true, false, false, false, false, 1, 0, false},
      {"the core does not connect", true, false, false, true, false, false, false, 1, 1, false},
      {"recovery off", true, false, false, false, true, false, false, 0, 0, false},
      {"the application ending", true, false, false, false, false, true, false, 0, 0, false},
      {"a call from inside a line", true, false, false, false, false, false, true, 0, 0, false},
  };
  for (const resume_case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = {};
    rec.interface_silent = c.interface_silent;
    rec.connects_failing = c.core_fails ? 1 : 0;
    scripted_pod pod;
    attach(pod);
    if (c.ended) {
      set_HS_ERROR(kLinkFailed);
      EXPECT_THROW(HS_GOOD(), CommandException);
      rec.resets = rec.resets_with_recovery_off = 0;
    }
    if (c.failed) set_HS_ERROR(kLinkFailed);
    set_link_recovery_enabled(c.recovery_off ? 0 : 1);
    set_application_terminating(c.terminating);
    set_interface_initializing(c.inside_a_line);
    EXPECT_EQ(link_resume(), c.recovered);
    set_interface_initializing(false);
    EXPECT_EQ(link_reconnect_pending(), !c.recovered);
    EXPECT_EQ(rec.assistant_calls, c.ended ? 1 : 0);
    EXPECT_EQ(rec.resets, c.resets);
    EXPECT_EQ(rec.resets_with_recovery_off, c.resets);
    EXPECT_EQ(rec.connect_calls, c.connects);
    EXPECT_EQ(link_recovery_enabled(), c.recovery_off ? 0 : 1);
    set_application_terminating(false);
    set_link_recovery_enabled(1);
    reset_link_state();
    close_port_driver();
  }
}

// A host that ends its session meanwhile ends the recovery before the assistant is offered.
TEST_F(link_packet_test, recovery_ends_when_the_application_terminates) {
  scripted_pod pod;
  attach(pod);
  set_HS_ERROR(kLinkFailed);
  set_application_terminating(true);
  try {
    HS_GOOD();
    ADD_FAILURE() << "no exception";
  } catch (const CommandException& e) {
    EXPECT_EQ(std::string(e.what()), kExitingApplication);
  }
  EXPECT_EQ(rec.assistant_calls, 0);
  EXPECT_THROW(connection_assistant_not_offered(true), CommandException);
  EXPECT_EQ(rec.resets, 0);
  set_application_terminating(false);
}

TEST_F(link_packet_test, recovery_off_or_a_parallel_cable_needs_none) {
  set_HS_ERROR(kLinkFailed);
  EXPECT_TRUE(HS_GOOD());  // no interface with its own engine is open
  scripted_pod pod;
  attach(pod);
  set_link_recovery_enabled(0);
  EXPECT_TRUE(HS_GOOD());
  EXPECT_EQ(rec.assistant_calls, 0);
}

TEST_F(link_packet_test, during_a_firmware_update_recovery_makes_one_attempt) {
  scripted_pod pod;
  attach(pod);
  rec.assistant_answer = kAssistantPortChosen;
  rec.connects_failing = 100;
  // What the update tells the link for the length of its check.
  set_firmware_update_running(1);
  set_HS_ERROR(kLinkFailed);
  const bool good = HS_GOOD();
  set_firmware_update_running(0);
  EXPECT_FALSE(good);
  EXPECT_EQ(rec.assistant_calls, 1);
  EXPECT_EQ(rec.connect_calls, 0);
}

// ---- Faults a misbehaving carrier must not get past ----------------------------------------

TEST_F(link_packet_test, a_pod_that_keeps_sending_fails_the_link_instead_of_holding_the_packet) {
  struct {
    const char* name;
    bool fast;
  } cases[] = {{"byte cap", false}, {"the packet's time-out", true}};
  for (const auto& c : cases) {
    if (c.fast) fast_clock();
    trace_capture trace;
    reset_link_state();
    faulty_pod pod;
    attach(pod);
    pod.fault = faulty_pod::mode::babbling;
    link_send_byte(7);
    link_execute(34);
    EXPECT_EQ(HS_ERROR(), kLinkFailed) << c.name;
    EXPECT_TRUE(pod.sent().empty()) << c.name;
    EXPECT_LE(pod.reads, kPodReplyBufferBytes) << c.name;
    if (c.fast) {
      EXPECT_LT(pod.reads, 100u) << c.name;
    }
    EXPECT_TRUE(trace_capture::contains("INPUT DOES NOT STOP")) << c.name;
  }
}

TEST_F(link_packet_test, a_read_that_delivers_nothing_is_no_acknowledgement) {
  trace_capture trace;
  faulty_pod pod;
  attach(pod);
  pod.script({kAck});
  link_send_byte(7);
  link_execute(34);  // leaves 0xEE in the reply buffer
  ASSERT_EQ(HS_ERROR(), kLinkGood);
  pod.fault = faulty_pod::mode::empty_reads;
  link_send_byte(7);
  link_execute(34);
  // The drain stops at the first empty read and the packet still goes out ...
  EXPECT_EQ(pod.sent().size(), 2u);
  EXPECT_FALSE(trace_capture::contains("INPUT DOES NOT STOP"));
  // ... but the old 0xEE does not pass for its acknowledgement.
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_TRUE(trace_capture::contains("ERROR RECEIVING 0xEE FROM HARDWARE"));
}

TEST_F(link_packet_test, a_reply_claimed_longer_than_its_buffer_fails_the_exchange) {
  // Pod packet carriers and HBX-class devices alike; a reply that fits is accepted.
  struct {
    const char* name;
    bool hbx;
    std::int32_t claimed;
    bool good;
  } cases[] = {
      {"packet carrier, whole buffer", false,
       static_cast<std::int32_t>(packet_pod_carrier::kReplyCapacity), true},
      {"packet carrier, one byte over", false,
       static_cast<std::int32_t>(packet_pod_carrier::kReplyCapacity) + 1, false},
      {"hbx, whole buffer", true, static_cast<std::int32_t>(kHbxReplyBufferBytes), true},
      {"hbx, one byte over", true, static_cast<std::int32_t>(kHbxReplyBufferBytes) + 1, false},
  };
  for (const auto& c : cases) {
    trace_capture trace;
    reset_link_state();
    claiming_packet_carrier pod;
    scripted_hbx hbx;
    if (c.hbx) {
      attach_test_hbx_carrier(hbx);
      // The device writes the bytes it claims; a whole buffer ends with the acknowledgement.
      if (c.good)
        hbx.script(bytes(kHbxReplyBufferBytes, kAck));
      else
        hbx.script_claim(c.claimed);
    } else {
      attach_test_pod_carrier(pod, kPodWinDriver);
      pod.claimed = c.claimed;
    }
    link_send_byte(7);
    link_execute(5);
    EXPECT_EQ(HS_ERROR(), c.good ? kLinkGood : kLinkFailed) << c.name;
    if (!c.good && c.hbx) {
      EXPECT_TRUE(trace_capture::contains("ERROR RECEIVING RESPONSE FROM HARDWARE")) << c.name;
    }
    if (!c.good && !c.hbx) {
      EXPECT_NE(usb_pod_status(), 0) << c.name;
      EXPECT_EQ(usb_pod_bytes_waiting(), 0) << c.name;
    }
  }
}

TEST_F(link_packet_test, hbx_receives_stop_at_the_last_reply_byte) {
  // Each row reads a reply of the given bytes (the acknowledgement dropped) step by step.
  enum step { byte_read, word_read };
  struct {
    const char* name;
    bytes reply;
    std::vector<step> steps;
    std::vector<std::uint32_t> values;
    std::int16_t hs_error;
  } cases[] = {
      {"a word from one byte", {0x12}, {word_read}, {0}, kLinkFailed},
      {"a word from two", {0x12, 0x34}, {word_read}, {0x1234}, kLinkGood},
      {"a byte after the last", {0x12}, {byte_read, byte_read}, {0x12, 0}, kLinkFailed},
      {"a byte from one", {0x12}, {byte_read}, {0x12}, kLinkGood},
      {"a byte from none", {}, {byte_read}, {0}, kLinkFailed},
      {"a word after a byte of two", {0x12, 0x34}, {byte_read, word_read}, {0x12, 0}, kLinkFailed},
  };
  for (const auto& c : cases) {
    reset_link_state();
    scripted_hbx hbx;
    attach_test_hbx_carrier(hbx);
    bytes reply = c.reply;
    reply.push_back(kAck);
    hbx.script(reply);
    link_send_byte(7);
    link_execute(1);
    std::vector<std::uint32_t> got;
    for (step s : c.steps) got.push_back(s == byte_read ? link_recv_byte() : RECV16());
    EXPECT_EQ(got, c.values) << c.name;
    EXPECT_EQ(HS_ERROR(), c.hs_error) << c.name;
  }
}

TEST_F(link_packet_test, a_failure_drops_the_half_built_packet) {
  // The link is made good again without an identification, which would clear the buffer too.
  scripted_pod pod;
  attach(pod);
  link_send_byte(7);
  link_send_byte(5);
  set_HS_ERROR(kLinkFailed);
  reset_link_state();
  pod.script({kAck});
  link_send_byte(7);
  link_execute(34);
  ASSERT_EQ(pod.sent().size(), 1u);
  EXPECT_EQ(pod.sent()[0].frame, (bytes{0xAA, 0x55, 0x00, 0x02, 0x07, 0x22}));

  scripted_hbx hbx;
  attach_test_hbx_carrier(hbx);
  link_send_byte(7);
  link_send_byte(5);
  set_HS_ERROR(kLinkFailed);
  reset_link_state();
  hbx.script({kAck});
  link_send_byte(7);
  link_execute(34);
  ASSERT_EQ(hbx.sent().size(), 1u);
  EXPECT_EQ(hbx.sent()[0].command, (bytes{0x22 + kHbxDefaultCommandOffset}));
}

TEST_F(link_packet_test, a_recovery_inside_a_receive_recovers_once_for_the_lost_transaction) {
  scripted_pod pod;
  attach(pod);
  rec.assistant_answer = kAssistantPortChosen;
  pod.script({kAck});
  link_send_byte(4);
  link_execute(2);
  ASSERT_EQ(HS_ERROR(), kLinkGood);
  pod.set_status(4);  // the transport breaks while the reply is awaited
  EXPECT_EQ(RECV16(), 0);
  EXPECT_EQ(rec.assistant_calls, 1);
  EXPECT_EQ(link_recv_byte(), 0);  // the rest of the lost transaction yields nothing
  EXPECT_FALSE(HS_GOOD());         // the caller repeats it ...
  EXPECT_EQ(rec.assistant_calls, 1);  // ... without a second recovery
  EXPECT_EQ(rec.connect_calls, 1);
}

// The user chose another port in the assistant: recovery opens it.
std::int32_t choose_second_pod(bool) {
  ++rec.assistant_calls;
  close_port_driver();
  set_current_port(22);
  return kAssistantPortChosen;
}

TEST_F(link_packet_test, recovery_opens_the_port_chosen) {
  fake_pod_source pods({{"SN-1", "Pod", true}, {"SN-2", "Pod", true}});
  set_pod_source(kPodWinDriver, &pods);
  clear_ports_scanned();
  ASSERT_TRUE(LOAD_PORT_DRIVER(21));
  set_link_recovery_steps({choose_second_pod, reset_cable_double, core_connect_double});
  set_HS_ERROR(kLinkFailed);
  EXPECT_FALSE(HS_GOOD());
  EXPECT_EQ(pods.last_opened, 2);
  EXPECT_EQ(current_port(), 22);
  EXPECT_TRUE(port_open());
  set_pod_source(kPodWinDriver, nullptr);
}

// ---- Cable registers and the payload limit -----------------------------------------------------

TEST_F(link_packet_test, cable_registers_answer_without_the_link_where_they_can) {
  scripted_pod pod;
  attach(pod);
  EXPECT_EQ(cable_register_read(0x40), 255);
  cable_register_write(0x40, 0x12);
  EXPECT_EQ(cable_register_read(kDataRegister), 255);
  EXPECT_EQ(cable_register_read(kControlRegister), 255);
  EXPECT_EQ(cable_register_read(kDataRegister + 3), 255);
  EXPECT_TRUE(pod.sent().empty());
  pod.script({kAck});
  pod.script({kAck});
  cable_register_write(kDataRegister, 0xF4);
  cable_register_write(kControlRegister, 0x0B);
  EXPECT_EQ(cable_register_read(kDataRegister), 0xF4);
  EXPECT_EQ(cable_register_read(kControlRegister), 0x0B);
  EXPECT_EQ(pod.sent().size(), 2u);
}

TEST_F(link_packet_test, the_link_state_reset_makes_the_link_good_and_clears_the_io_delay) {
  set_hs_error_and_start_value(kLinkFailed);
  set_io_delay_count(7);
  link_begin_identification();
  EXPECT_EQ(HS_ERROR(), kLinkFailed);  // identification starts from the start value
  EXPECT_EQ(reset_link_state(), kLinkGood);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(hs_error_start_value(), kLinkGood);
  EXPECT_EQ(io_delay_count(), 0);
}

TEST_F(link_packet_test, max_packet_payload_by_carrier) {
  scripted_pod pod;
  struct {
    std::uint8_t kind;
    std::int32_t limit;
  } cases[] = {{kPodFtdi, 1200}, {kPodWinDriver, 1200}, {kPodOsbdm, 56}};
  for (const auto& c : cases) {
    attach(pod, c.kind);
    EXPECT_EQ(max_packet_payload(), c.limit) << int{c.kind};
  }
  scripted_hbx hbx;
  attach_test_hbx_carrier(hbx);
  EXPECT_EQ(max_packet_payload(), 1200);
}

}  // namespace
}  // namespace qdx
