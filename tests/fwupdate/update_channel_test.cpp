// The update command channel: the scrambler undone by its inverse under every key and position,
// scrambled packets as they leave (nonce in the clear, payload scrambled under its key), the
// senders' bounds, the reply helpers, and the reboot wait on the ports whose interface comes
// back by reopening the port; the special-features reboot code through it.
#include "fwupdate/update_channel.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "commands/special_features.h"
#include "fwupdate/firmware_update.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/port_fakes.h"
#include "link/scripted_carriers.h"

namespace qdx {
namespace {

using testing::fake_pod;
using testing::fake_pod_source;
using testing::scripted_pod;

// The payload of a pod frame (after AA 55 and the length).
std::vector<std::uint8_t> frame_payload(const std::vector<std::uint8_t>& frame) {
  return std::vector<std::uint8_t>(frame.begin() + 4, frame.end());
}

// Pauses of the reboot wait, noted instead of slept; a hook may change the world at pause k.
struct pause_record {
  std::vector<std::uint32_t> pauses;
  void (*at_pause)(std::size_t k) = nullptr;
};
pause_record paused;
void note_pause(std::uint32_t ms) {
  paused.pauses.push_back(ms);
  if (paused.at_pause) paused.at_pause(paused.pauses.size());
}

class update_channel_test : public testing::link_fixture {
 protected:
  void SetUp() override {
    link_fixture::SetUp();
    paused = {};
    set_reboot_pause(note_pause);
  }
};

TEST_F(update_channel_test, scrambled_bytes_come_back_under_every_key_and_position) {
  scripted_pod pod;
  attach_test_pod_carrier(pod);
  std::vector<std::uint8_t> plain(600);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::set<std::vector<std::uint8_t>> seen;
  for (int key = 0; key < 256; ++key) {
    // A nonce whose key byte is `key`.
    do {
      send_packet_nonce();
      set_HS_ERROR(kLinkFailed);  // drops what was queued
      set_HS_ERROR(kLinkGood);
    } while (packet_key() != key);
    std::vector<std::uint8_t> data = plain;
    scramble_payload(data);
    seen.insert(data);
    descramble_reply(data);
    ASSERT_EQ(data, plain) << key;
  }
  EXPECT_EQ(seen.size(), 256u);  // every key scrambles differently
  // Equal bytes at different positions scramble differently.
  std::vector<std::uint8_t> same(256, 0x5A);
  scramble_payload(same);
  EXPECT_GT(std::set<std::uint8_t>(same.begin(), same.end()).size(), 128u);
  std::uint8_t one[] = {0x42};
  scramble_payload(one);
  EXPECT_EQ(descramble_reply_byte(one[0]), 0x42);
}

TEST_F(update_channel_test, a_scrambled_command_leaves_with_its_nonce_in_the_clear) {
  scripted_pod pod;
  attach_test_pod_carrier(pod);
  pod.script({kLinkAcknowledge});
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(172);
  const std::uint32_t nonce = send_packet_nonce();
  EXPECT_EQ(packet_key(), static_cast<std::uint8_t>(nonce >> 8));
  const std::vector<std::uint8_t> payload = {0, 0x00, 0x0F, 0x80, 0x00};
  std::copy(payload.begin(), payload.end(), update_packet_buffer().begin());
  EXPECT_TRUE(send_framework_packet(payload.size(), kHbxFrameworkChannel));
  ASSERT_EQ(pod.sent().size(), 1u);
  EXPECT_LT(pod.sent()[0].timeout_ms, kLinkTimeoutMs);  // the fast time-out
  std::vector<std::uint8_t> sent = frame_payload(pod.sent()[0].frame);
  ASSERT_EQ(sent.size(), 2 + 4 + payload.size());
  EXPECT_EQ(sent[0], kLinkExtendedCommand);
  EXPECT_EQ(sent[1], 172);
  EXPECT_EQ(sent[2], static_cast<std::uint8_t>(nonce >> 24));
  EXPECT_EQ(sent[5], static_cast<std::uint8_t>(nonce));
  std::vector<std::uint8_t> body(sent.begin() + 6, sent.end());
  descramble_reply(body);
  EXPECT_EQ(body, payload);
}

TEST_F(update_channel_test, a_packet_sends_its_bytes_with_the_last_closing_it) {
  scripted_pod pod;
  attach_test_pod_carrier(pod);
  update_packet_buffer()[0] = 0x42;
  update_packet_buffer()[1] = 0x43;
  pod.script({kLinkAcknowledge});
  EXPECT_TRUE(send_update_packet(1));
  ASSERT_EQ(pod.sent().size(), 1u);
  EXPECT_EQ(frame_payload(pod.sent()[0].frame), (std::vector<std::uint8_t>{0x42}));
  EXPECT_GE(pod.sent()[0].timeout_ms, kLinkTimeoutMs);
  // Lengths the buffer does not hold send nothing.
  EXPECT_FALSE(send_update_packet(0));
  EXPECT_FALSE(send_scrambled_update_packet(kUpdatePacketBufferBytes + 1));
  EXPECT_FALSE(send_framework_packet_slow(0, kHbxFrameworkChannel));
  EXPECT_EQ(pod.sent().size(), 1u);
  // A packet the interface does not acknowledge answers false.
  EXPECT_FALSE(send_update_packet(2));
}

TEST_F(update_channel_test, reply_words_and_the_reply_word_of_the_update) {
  const std::vector<std::uint8_t> reply = {9, 9, 0x12, 0x34, 9, 9, 9, 9, 0xAB, 0xCD, 9, 9, 1};
  std::uint16_t words[4] = {};
  EXPECT_EQ(pick_reply_words(reply, words), 2u);
  EXPECT_EQ(words[0], 0x1234);
  EXPECT_EQ(words[1], 0xABCD);

  scripted_pod pod;
  attach_test_pod_carrier(pod);
  pod.script({kLinkAcknowledge, 0x77});
  link_send_byte(kLinkExtendedCommand);
  link_execute(163);
  link_recv_byte();
  EXPECT_EQ(update_kind(), kUpdateKindNone);
  EXPECT_EQ(update_reply_word(), 0u);
  set_update_kind(kUpdateKindPod);
  EXPECT_EQ(update_reply_word(), 0x77u);
}

// Pause 2 onwards: the interface's port no longer opens.
fake_pod_source* source_in_use = nullptr;
fake_pod_source* never_opening = nullptr;
void lose_the_pod_at_second_pause(std::size_t k) {
  if (k == 2) set_pod_source(kPodFtdi, never_opening);
}

TEST_F(update_channel_test, a_port_that_reopens_ends_the_wait_and_one_that_does_not_fails_it) {
  fake_pod_source pods({{"F1", "FTDI one", true}});
  fake_pod_source gone({{"F1", "FTDI one", false}});
  source_in_use = &pods;
  never_opening = &gone;
  set_pod_source(kPodFtdi, &pods);
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));

  // A pod on the FTDI library keeps no identifier of the kit: it comes back as its port reopens.
  std::uint32_t count = 0;
  EXPECT_TRUE(reboot_count_test(2000, 1, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(paused.pauses, (std::vector<std::uint32_t>{2000}));
  EXPECT_EQ(current_port(), kUsbPodBase + 1);
  EXPECT_EQ(link_acks_enabled(), 1);

  // The second of three reboots does not come back: five reopening tries, then false.
  paused = {};
  paused.at_pause = lose_the_pod_at_second_pause;
  const int opens_before = gone.open_calls;
  EXPECT_FALSE(reboot_count_test(500, 3, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(paused.pauses.size(), 2u);
  EXPECT_EQ(gone.open_calls - opens_before, 5);
}

TEST_F(update_channel_test, a_pod_of_the_kit_that_never_returns_is_tried_once_a_second) {
  fake_pod_source pods({{"W1", "USB-QM-DSC", true}});
  set_pod_source(kPodWinDriver, &pods);
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  ASSERT_EQ(usb_pod_driver(), kPodWinDriver);
  struct row {
    std::uint32_t timeout;
    std::size_t tries;
  } rows[] = {{0, 1}, {1999, 2}, {20000, 21}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.timeout);
    paused = {};
    set_HS_ERROR(kLinkGood);
    EXPECT_FALSE(wait_for_interface_reboot(r.timeout));
    EXPECT_EQ(paused.pauses, std::vector<std::uint32_t>(r.tries, 1000));
    EXPECT_EQ(HS_ERROR(), kLinkFailed);
  }
}

TEST_F(update_channel_test, the_special_features_reboot_code_reboots_and_waits) {
  fake_pod_source pods({{"F1", "FTDI one", true}});
  set_pod_source(kPodFtdi, &pods);
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  std::uint32_t timeout = 1500;
  EXPECT_TRUE(run_special_feature(SF_REBOOT_INTERFACE, true, &timeout));
  EXPECT_EQ(paused.pauses, (std::vector<std::uint32_t>{1500}));
  set_pod_source(kPodFtdi, nullptr);
  EXPECT_FALSE(run_special_feature(SF_REBOOT_INTERFACE, false, &timeout));
}

}  // namespace
}  // namespace qdx
