#include "link/link_packet.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/byte_cursor.h"
#include "core/status.h"
#include "core/timer.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/connection_settings.h"
#include "link/port_driver.h"
#include "platform/tick.h"

namespace qdx {

namespace {

constexpr std::size_t kPodPayloadCapacity = kPodCommandBufferBytes - kPodFrameHeaderBytes;
// The pod's send takes a little longer than the command it carries; the HBX exchange longer still.
constexpr std::int32_t kPodSendMarginMs = 100;
constexpr std::int32_t kHbxExchangeMarginMs = 225;
constexpr std::int32_t kAckWaitMarginMs = 50;
constexpr std::uint64_t kPollLimitUs = 1'000'000;
constexpr std::uint64_t kUsPerMs = 1000;
constexpr int kRecoveryTraceLevels = 5;
// A pod that keeps sending holds no packet back for longer than the packet's own time-out, nor
// for more bytes than a whole reply buffer.
constexpr std::size_t kMaxStrayBytes = kPodReplyBufferBytes;

struct cable_shadow {
  std::uint8_t value = 0xFF;
  bool written = false;
};

struct link_state {
  std::int16_t hs_error = kLinkGood;
  std::int16_t start_value = kLinkGood;
  std::uint32_t response_word = 0;
  std::uint8_t acks_enabled = 1;
  std::uint8_t recovery_enabled = 1;
  std::uint8_t update_running = 0;

  // Header, then payload.
  std::array<std::uint8_t, kPodCommandBufferBytes> pod_command_buffer{};
  std::uint16_t pod_payload_length = 0;
  std::array<std::uint8_t, kPodReplyBufferBytes> pod_reply_bytes{};

  // Kept from index 0; the design numbers it from 1 (hbx_packet_next 1 = empty).
  std::array<std::uint8_t, kHbxPacketBufferBytes> hbx_packet_buffer{};
  std::size_t hbx_packet_used = 0;
  std::uint8_t command_offset = kHbxDefaultCommandOffset;
  std::uint8_t channel = kHbxPodChannel;
  std::array<std::uint8_t, kHbxReplyBufferBytes> hbx_reply{};
  std::int32_t hbx_reply_length = 0;
  std::uint16_t hbx_reply_position = 1;

  cable_shadow data_register;
  cable_shadow control_register;

  link_recovery_steps steps;
  // A recovery inside a receive's wait lost the caller's transaction: its remaining receives
  // yield 0 at once and its HS_GOOD answers false without recovering a second time.
  bool transaction_lost = false;
  // The recovery ended the command after its interface reset, which may have made the link good
  // again, with the core not connected since; the next transaction recovers first (link_resume).
  bool reconnect_pending = false;
  // A pod its carrier found gone or silent on the open it was found on: nothing is sent to it
  // until another try is worth what it costs (a device arrived, the user asks again, a new open).
  struct dead_pod {
    pod_presence presence = pod_presence::unknown;  // unknown: none found
    // The arrivals counted before the last exchange it answered: any after it (a re-attach at
    // once, during the retries of the exchange that found it gone) is a new arrival.
    std::uint32_t arrivals = 0;
    std::uint32_t open = 0;
    // When it was found silent or last asked: the next short question waits its turn.
    std::uint32_t since_ms = 0;
  } dead;
  // The arrivals counted before the pod's last answered exchange, or before the first exchange
  // of the open that made `arrivals_open` (whose own enumeration reports every device present).
  std::uint32_t arrivals_answered = 0;
  std::uint32_t arrivals_open = 0;
  // The framework probe, which an older pod leaves unanswered.
  bool silence_expected = false;
  // The next resume asks a pod that fell silent one short question before its interface reset.
  bool ask_before_reset = false;
};

constinit unit_state<link_state> state;

link_state& st() {
  return state.get();
}

void link_trace(std::string_view text) {
  if (!trace_enabled()) return;
  trace_line(std::string(hs_error_annotation().view()) + std::string(text));
}

// A failed link drops the packet being built, so that no stale bytes lead the next packet
// once an identification makes the link good again.
void fail_link() {
  link_state& s = st();
  s.hs_error = kLinkFailed;
  s.pod_payload_length = 0;
  s.hbx_packet_used = 0;
}

bool link_failed() {
  return st().hs_error == kLinkFailed;
}

bool pod_found_dead() {
  const link_state& s = st();
  // The update's reboots leave the pod silent or gone for a while; it waits for them itself.
  return s.dead.presence != pod_presence::unknown && s.dead.open == usb_pod_open_count() &&
         !s.update_running;
}

void mark_pod_dead(pod_presence presence, std::uint32_t arrivals_seen) {
  st().dead = {presence, arrivals_seen, usb_pod_open_count(), platform::tick_count_ms()};
}

// After a failed exchange: what the carrier knows decides whether the pod is asked again at once.
void note_dead_pod() {
  const link_state& s = st();
  if (s.update_running) return;
  pod_presence presence = usb_pod_presence();
  if (presence == pod_presence::unknown) return;
  if (presence == pod_presence::silent && s.silence_expected) return;
  mark_pod_dead(presence, s.arrivals_answered);
  link_trace(presence == pod_presence::gone ? " : POD GONE : NOTHING MORE IS SENT TO IT"
                                            : " : POD SILENT : NOTHING MORE IS SENT TO IT");
}

// Polls until `ready` holds; false when limit_us passed first. Without a counter the clock
// stands still, so one poll decides.
template <typename Ready>
bool poll_until(Ready ready, std::uint64_t limit_us) {
  std::uint64_t start = timer_microseconds();
  bool counting = timer_has_counter();
  for (;;) {
    if (ready()) return true;
    if (!counting || timer_microseconds() - start > limit_us) return false;
  }
}

// ---- Pod -------------------------------------------------------------------------------------

// Drops what a pod sent unasked; false (the link failed) when it does not stop sending.
bool drain_stray_input(std::int32_t timeout_ms) {
  link_state& s = st();
  std::uint64_t start = timer_microseconds();
  std::uint64_t limit = static_cast<std::uint64_t>(std::max(timeout_ms, 0)) * kUsPerMs;
  std::size_t reads = 0;
  while (usb_pod_bytes_waiting() > 0) {
    link_trace(" : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!");
    while (usb_pod_bytes_waiting() > 0) {
      if (++reads > kMaxStrayBytes || timer_microseconds() - start > limit) {
        fail_link();
        link_trace(" : ERROR - INPUT DOES NOT STOP : HS_ERROR := 0");
        return false;
      }
      // A carrier that reports bytes it cannot deliver must not hold the packet forever.
      if (usb_pod_read(std::span(s.pod_reply_bytes).first(1)) == 0) return true;
    }
  }
  return true;
}

// Reads n reply bytes into pod_reply_bytes; false when fewer came.
bool pod_read(std::size_t n) {
  link_state& s = st();
  return usb_pod_read(std::span(s.pod_reply_bytes).first(n)) == n;
}

void fail_acknowledgement() {
  fail_link();
  link_trace(" ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0");
}

void pod_wait_acknowledgement(std::int32_t timeout_ms) {
  link_state& s = st();
  bool ready = usb_pod_bytes_waiting() > 0 && usb_pod_status() == 0;
  if (!ready) {
    std::uint8_t carrier = usb_pod_driver();
    if (carrier == kPodWinDriver || carrier == kPodOsbdm) {
      // The packet carriers delivered their whole reply during the send.
      fail_link();
    } else {
      std::uint64_t start = timer_microseconds();
      poll_until([] { return usb_pod_bytes_waiting() > 0 || usb_pod_status() != 0; }, kPollLimitUs);
      std::uint64_t waited = timer_microseconds() - start;
      std::uint64_t limit = static_cast<std::uint64_t>(timeout_ms + kAckWaitMarginMs) * kUsPerMs;
      if (usb_pod_bytes_waiting() <= 0 && waited > limit) {
        fail_link();
        return;
      }
      if (usb_pod_status() != 0) {
        fail_link();
        return;
      }
    }
  }
  // A read that delivers nothing is no acknowledgement, whatever the buffer held before.
  if (!pod_read(1) || s.pod_reply_bytes[0] != kLinkAcknowledge) fail_acknowledgement();
}

void pod_execute(std::uint8_t last, std::int32_t timeout_ms) {
  link_state& s = st();
  if (pod_found_dead()) {
    fail_link();
    link_trace(" : POD FOUND DEAD BEFORE, PACKET NOT SENT : HS_ERROR := 0");
    return;
  }
  if (!drain_stray_input(timeout_ms)) return;
  link_send_byte(last);
  if (link_failed()) return;
  byte_writer header(std::span(s.pod_command_buffer).first(kPodFrameHeaderBytes));
  header.u8(kPodFrameMarkFirst);
  header.u8(kPodFrameMarkSecond);
  header.u16(s.pod_payload_length);
  std::size_t frame_length = kPodFrameHeaderBytes + s.pod_payload_length;
  s.pod_payload_length = 0;
  std::uint32_t arrivals = usb_pod_arrivals();
  if (s.arrivals_open != usb_pod_open_count()) {
    s.arrivals_open = usb_pod_open_count();
    s.arrivals_answered = arrivals;
  }
  usb_pod_exchange(std::span(s.pod_command_buffer).first(frame_length),
                   timeout_ms + kPodSendMarginMs, s.acks_enabled != 0);
  if (!s.acks_enabled) return;
  pod_wait_acknowledgement(timeout_ms);
  if (link_failed())
    note_dead_pod();
  else
    s.arrivals_answered = arrivals;
}

enum class wait_result { arrived, timed_out, recovered };

// Waits for n reply bytes. A recovery inside the wait ends it early: the transaction is lost.
wait_result pod_wait_bytes(std::int32_t n) {
  if (usb_pod_bytes_waiting() >= n) return wait_result::arrived;
  bool recovered = false;
  bool arrived = poll_until(
      [n, &recovered] {
        if (usb_pod_bytes_waiting() >= n) return true;
        recovered = !HS_GOOD();
        return recovered;
      },
      kPollLimitUs);
  if (recovered) {
    st().transaction_lost = true;
    return wait_result::recovered;
  }
  return arrived ? wait_result::arrived : wait_result::timed_out;
}

// ---- HBX device ------------------------------------------------------------------------------

void hbx_execute(std::uint8_t last, std::int32_t timeout_ms) {
  link_state& s = st();
  link_send_byte(last);
  if (link_failed()) return;
  // The device takes the packet without its leading class byte, the sub-command raised by the
  // command offset.
  std::span<std::uint8_t> packet = std::span(s.hbx_packet_buffer).first(s.hbx_packet_used);
  if (packet.size() >= 2) packet[1] = static_cast<std::uint8_t>(packet[1] + s.command_offset);
  std::span<const std::uint8_t> command = packet.size() >= 1 ? packet.subspan(1) : packet;
  s.hbx_packet_used = 0;

  hbx_carrier* carrier = open_hbx_carrier();
  std::int32_t length = -1;
  if (carrier)
    length = carrier->exchange(s.channel, command, timeout_ms + kHbxExchangeMarginMs, s.hbx_reply);
  // A carrier must not claim more than the buffer it was given.
  if (length > static_cast<std::int32_t>(s.hbx_reply.size())) length = -1;
  s.hbx_reply_length = std::max(length, 0);
  if (length < 0) {
    fail_link();
    link_trace(" ERROR RECEIVING RESPONSE FROM HARDWARE : HS_ERROR := 0");
  } else if (length == 0 || s.hbx_reply[static_cast<std::size_t>(length - 1)] != kLinkAcknowledge) {
    fail_acknowledgement();
  } else {
    s.hs_error = kLinkGood;
    s.hbx_reply_position = 1;
    s.hbx_reply_length = length - 1;
  }
}

// Unread HBX reply bytes, from the reply position on.
std::int32_t hbx_unread() {
  const link_state& s = st();
  return s.hbx_reply_length - s.hbx_reply_position + 1;
}

std::uint8_t hbx_next_reply_byte() {
  link_state& s = st();
  return s.hbx_reply[static_cast<std::size_t>(s.hbx_reply_position++ - 1)];
}

bool hbx_over_network() {
  hbx_carrier* carrier = open_hbx_carrier();
  return carrier && carrier->over_network();
}

// ---- Recovery --------------------------------------------------------------------------------

// Recovery is off for the length of a recovery step, and on again however the step ends, so
// that the step's own waits and loops do not start a recovery of their own.
class recovery_off {
 public:
  recovery_off() : was_(st().recovery_enabled) { st().recovery_enabled = 0; }
  ~recovery_off() { st().recovery_enabled = was_; }
  recovery_off(const recovery_off&) = delete;
  recovery_off& operator=(const recovery_off&) = delete;

 private:
  std::uint8_t was_;
};

void reset_cable_not_built() {}

bool core_connect_not_built() {
  return false;
}

link_recovery_steps default_steps() {
  return {connection_assistant_not_offered, reset_cable_not_built, core_connect_not_built};
}

bool link_holds() {
  const link_state& s = st();
  switch (interface_type()) {
    case kInterfaceUsbPod:
      return usb_pod_status() == 0 && s.hs_error != kLinkFailed;
    case kInterfaceHbx:
      return s.hs_error != kLinkFailed;
    default:
      // A parallel cable has no link to lose.
      return true;
  }
}

void lower_trace_depth(int levels) {
  for (int i = 0; i < levels && trace_routine_depth() > 0; ++i) trace_leave();
}

// Puts the HBX channel and command offset back however the packet ends.
class channel_scope {
 public:
  channel_scope(std::uint8_t channel, std::uint8_t offset)
      : channel_(st().channel), offset_(st().command_offset) {
    st().channel = channel;
    st().command_offset = offset;
  }
  ~channel_scope() {
    st().channel = channel_;
    st().command_offset = offset_;
  }
  channel_scope(const channel_scope&) = delete;
  channel_scope& operator=(const channel_scope&) = delete;

 private:
  std::uint8_t channel_;
  std::uint8_t offset_;
};

std::int32_t fast_timeout() {
  if (interface_type() == kInterfaceHbx && hbx_over_network()) return kLinkTimeoutMs;
  return kLinkFastTimeoutMs;
}

}  // namespace

// ---- Building --------------------------------------------------------------------------------

void link_send_byte(std::uint8_t b) {
  link_state& s = st();
  if (link_failed()) return;
  switch (interface_type()) {
    case kInterfaceUsbPod:
      if (s.pod_payload_length >= kPodPayloadCapacity) {
        fail_link();
        link_trace(" : ERROR PACKET BUFFER FULL : HS_ERROR := 0");
        return;
      }
      s.pod_command_buffer[kPodFrameHeaderBytes + s.pod_payload_length] = b;
      ++s.pod_payload_length;
      break;
    case kInterfaceHbx:
      if (s.hbx_packet_used >= s.hbx_packet_buffer.size()) {
        fail_link();
        link_trace(" : ERROR PACKET BUFFER FULL : HS_ERROR := 0");
        return;
      }
      s.hbx_packet_buffer[s.hbx_packet_used++] = b;
      break;
    default:
      break;
  }
}

void link_send_word(std::uint16_t w) {
  link_send_byte(static_cast<std::uint8_t>(w >> 8));
  link_send_byte(static_cast<std::uint8_t>(w));
}

void link_send_long(std::uint32_t l) {
  link_send_word(static_cast<std::uint16_t>(l >> 16));
  link_send_word(static_cast<std::uint16_t>(l));
}

// ---- Executing -------------------------------------------------------------------------------

void link_execute_packet(std::uint8_t last, std::int32_t timeout_ms) {
  if (link_failed()) {
    fail_link();
    return;
  }
  switch (interface_type()) {
    case kInterfaceUsbPod:
      pod_execute(last, timeout_ms);
      break;
    case kInterfaceHbx:
      hbx_execute(last, timeout_ms);
      break;
    default:
      break;
  }
}

void link_execute(std::uint8_t last) {
  link_execute_packet(last, kLinkTimeoutMs);
}

void link_execute_fast(std::uint8_t last) {
  link_execute_packet(last, fast_timeout());
}

void link_execute_packet_on_channel(std::uint8_t last, std::uint8_t channel, std::uint8_t offset,
                                    std::int32_t timeout_ms) {
  channel_scope scope(channel, offset);
  link_execute_packet(last, timeout_ms);
}

void link_execute_on_channel(std::uint8_t last, std::uint8_t channel, std::uint8_t offset) {
  link_execute_packet_on_channel(last, channel, offset, kLinkTimeoutMs);
}

void link_execute_fast_on_channel(std::uint8_t last, std::uint8_t channel, std::uint8_t offset) {
  link_execute_packet_on_channel(last, channel, offset, fast_timeout());
}

// ---- Receiving -------------------------------------------------------------------------------

std::int16_t link_bytes_pending() {
  if (link_failed()) return 0;
  switch (interface_type()) {
    case kInterfaceUsbPod:
      return static_cast<std::int16_t>(std::clamp(usb_pod_bytes_waiting(), 0, 0x7FFF));
    case kInterfaceHbx: {
      const link_state& s = st();
      return static_cast<std::int16_t>(
          std::clamp(s.hbx_reply_length - std::int32_t{s.hbx_reply_position}, 0, 0x7FFF));
    }
    default:
      return 0;
  }
}

std::uint8_t link_recv_byte() {
  link_state& s = st();
  s.response_word = 0;
  if (link_failed()) {
    link_trace(" : ALREADY ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!");
    return 0;
  }
  std::uint8_t result = 0;
  switch (interface_type()) {
    case kInterfaceUsbPod: {
      if (s.transaction_lost) return 0;
      wait_result waited = pod_wait_bytes(1);
      if (waited == wait_result::timed_out) {
        link_trace(" : ERROR HS_ERROR=0 (100)");
        fail_link();
        return 0;
      }
      // The recovery restored the link; the reply is lost, and the caller's HS_GOOD says so.
      if (waited == wait_result::recovered) return 0;
      // A read that delivers nothing: an old byte must not pass for the reply.
      if (!pod_read(1)) {
        fail_link();
        return 0;
      }
      result = s.pod_reply_bytes[0];
      break;
    }
    case kInterfaceHbx:
      if (hbx_unread() < 1) {
        fail_link();
        return 0;
      }
      result = hbx_next_reply_byte();
      break;
    default:
      return 0;
  }
  s.response_word = result;
  return result;
}

std::uint16_t RECV16() {
  link_state& s = st();
  s.response_word = 0;
  if (link_failed()) {
    link_trace(" : RECV16 ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!");
    return 0;
  }
  std::uint16_t result = 0;
  switch (interface_type()) {
    case kInterfaceUsbPod: {
      if (s.transaction_lost) return 0;
      wait_result waited = pod_wait_bytes(2);
      if (waited == wait_result::recovered) return 0;
      if (waited == wait_result::timed_out || !pod_read(2)) {
        fail_link();
        return 0;
      }
      byte_reader in(std::span(s.pod_reply_bytes).first(2));
      result = in.u16();
      break;
    }
    case kInterfaceHbx: {
      if (hbx_unread() < 2) {
        fail_link();
        return 0;
      }
      std::uint8_t high = hbx_next_reply_byte();
      std::uint8_t low = hbx_next_reply_byte();
      result = static_cast<std::uint16_t>(high << 8 | low);
      break;
    }
    default:
      return 0;
  }
  s.response_word = result;
  return result;
}

namespace {

// A connection holds the target in reset first: after a reconnection the core starts over from
// its reset state (its PC, its status register, the peripherals), which the user is told.
constexpr std::string_view kReconnectResetText = "The target was reset to reconnect to it.";

void tell_target_reset() {
  status_line(kReconnectResetText);
}

}  // namespace

bool HS_GOOD() {
  link_state& s = st();
  if (s.transaction_lost) {
    // Recovered inside this transaction's receive already: the caller repeats it.
    s.transaction_lost = false;
    return false;
  }
  if (!s.recovery_enabled) return true;
  if (link_holds()) return true;
  link_trace("HS_GOOD: An ERROR has occured. Will Attempt to recover.");
  lower_trace_depth(kRecoveryTraceLevels);
  do {
    if (application_terminating()) terminate_program();
    if (s.steps.run_connection_assistant(true) == kAssistantCancelled) {
      s.reconnect_pending = true;
      set_exit_requested(true);
      link_trace("Raising Exception");
      throw CommandException(std::string(kLinkLostText));
    }
    // After a failed open current_port is 0; the port to reopen is the one last chosen.
    LOAD_PORT_DRIVER(port_to_reopen());
    s.steps.reset_cable();
  } while (!firmware_update_running() && !s.steps.core_connect());
  if (!firmware_update_running() && !interface_initializing()) tell_target_reset();
  return false;
}

namespace {

// One short question to a pod that fell silent: one still silent costs one time-out, not the
// several of an interface reset. Any answer, even a wrong one, is worth the reset.
bool silent_pod_answers() {
  set_HS_ERROR(kLinkGood);
  link_send_byte(kLinkExtendedCommand);
  link_execute_fast(kLinkCableStatusRead);
  RECV16();
  return !pod_found_dead();
}

}  // namespace

bool link_resume() {
  link_state& s = st();
  bool ask_first = std::exchange(s.ask_before_reset, false);
  if (!link_reconnect_pending()) return true;
  // Only between commands: a call the host makes from inside a start-up or a running line (a
  // callback) must not reset the core under it.
  if (!s.recovery_enabled || firmware_update_running() || application_terminating() ||
      interface_initializing())
    return false;
  // A dead pod is tried again once a device has arrived on its bus (the reopen finds it when it
  // is this pod), not at every call: each try would cost a transfer's retry or time-out.
  // A silent pod that no arrival replaced gets one short question at a bounded rate, so that a
  // host calling only the exports gets it back once it answers again.
  bool reopening_gone = false;
  if (pod_found_dead()) {
    bool arrived = usb_pod_arrivals() != s.dead.arrivals;
    bool silent_turn = s.dead.presence == pod_presence::silent &&
                       platform::tick_count_ms() - s.dead.since_ms >= kSilentPodQuestionEveryMs;
    if (!arrived && !silent_turn) return false;
    reopening_gone = s.dead.presence == pod_presence::gone;
    ask_first = s.dead.presence == pod_presence::silent;
    s.dead = {};
  }
  link_trace("LINK_RESUME: the link failed before. Will Attempt to recover.");
  // Until the core connects, whatever the reset makes of the link.
  s.reconnect_pending = true;
  recovery_off off;
  LOAD_PORT_DRIVER(port_to_reopen());
  // Counted after the reopen: its own enumeration reports every device present again.
  if (reopening_gone && !port_open()) {
    mark_pod_dead(pod_presence::gone, usb_pod_arrivals());
    return false;
  }
  if (ask_first && interface_type() == kInterfaceUsbPod && !silent_pod_answers()) return false;
  s.steps.reset_cable();
  if (link_failed()) return false;
  if (s.steps.core_connect() && !link_failed()) {
    s.reconnect_pending = false;
    tell_target_reset();
  }
  return !link_reconnect_pending();
}

bool link_reconnect_pending() {
  // A link that stays failed after a transaction of a pod or programmer, or a recovery that
  // left the core unconnected. (The identification's own probes fail the link on purpose and
  // make it good again.)
  return st().reconnect_pending || (link_failed() && interface_type() != kInterfaceParallel);
}

void link_connection_made() {
  if (!link_failed()) st().reconnect_pending = false;
}

void link_ask_pod_again() {
  link_state& s = st();
  if (s.dead.presence != pod_presence::silent) return;
  s.dead = {};
  s.ask_before_reset = true;
}

bool link_pod_found_dead() {
  return pod_found_dead();
}

link_silence_expected::link_silence_expected() : was_(st().silence_expected) {
  st().silence_expected = true;
}

link_silence_expected::~link_silence_expected() {
  st().silence_expected = was_;
}

// ---- State -----------------------------------------------------------------------------------

std::int16_t HS_ERROR() {
  return st().hs_error;
}

void set_HS_ERROR(std::int16_t value) {
  if (value == kLinkFailed)
    fail_link();
  else
    st().hs_error = value;
}

std::int16_t hs_error_start_value() {
  return st().start_value;
}

void set_hs_error_and_start_value(std::int16_t value) {
  set_HS_ERROR(value);
  st().start_value = value;
}

std::int16_t reset_link_state() {
  link_state& s = st();
  s.hs_error = kLinkGood;
  s.start_value = kLinkGood;
  s.transaction_lost = false;
  s.reconnect_pending = false;
  s.dead = {};
  set_io_delay_count(0);
  return kLinkGood;
}

void link_begin_identification() {
  link_state& s = st();
  set_HS_ERROR(s.start_value);
  s.pod_payload_length = 0;
  s.hbx_packet_used = 0;
  s.hbx_reply_position = 1;
}

short_string hs_error_annotation() {
  return link_failed() ? short_string("(HS_ERROR=0!!!)") : short_string();
}

std::int32_t max_packet_payload() {
  if (interface_type() == kInterfaceUsbPod && usb_pod_driver() == kPodOsbdm)
    return kOsbdmMaxPacketPayload;
  return kMaxPacketPayload;
}

std::uint32_t link_response_word() {
  return st().response_word;
}

std::uint8_t link_acks_enabled() {
  return st().acks_enabled;
}

void set_link_acks_enabled(std::uint8_t enabled) {
  st().acks_enabled = enabled;
}

std::uint8_t link_recovery_enabled() {
  return st().recovery_enabled;
}

void set_link_recovery_enabled(std::uint8_t enabled) {
  st().recovery_enabled = enabled;
}

std::uint8_t firmware_update_running() {
  return st().update_running;
}

void set_firmware_update_running(std::uint8_t running) {
  st().update_running = running;
}

std::uint8_t hbx_command_offset() {
  return st().command_offset;
}

std::uint8_t hbx_channel() {
  return st().channel;
}

std::span<const std::uint8_t> hbx_reply() {
  const link_state& s = st();
  return std::span(s.hbx_reply).first(static_cast<std::size_t>(s.hbx_reply_length));
}

std::int32_t hbx_reply_length() {
  return st().hbx_reply_length;
}

std::uint16_t hbx_reply_position() {
  return st().hbx_reply_position;
}

// ---- Cable registers -------------------------------------------------------------------------

namespace {

bool link_interface() {
  std::uint8_t type = interface_type();
  return type == kInterfaceUsbPod || type == kInterfaceHbx;
}

void send_cable_register(std::uint8_t command, std::uint8_t b) {
  if (!link_interface()) return;
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(command);
  link_execute_fast(b);
}

}  // namespace

std::uint8_t cable_register_read(std::uint16_t address) {
  constexpr std::uint8_t kNoRegister = 0xFF;
  if (address <= kReservedPortAddressTop) return kNoRegister;
  link_state& s = st();
  std::int32_t base = lpt_base_address();
  if (address == base) return s.data_register.written ? s.data_register.value : kNoRegister;
  if (address == base + 2)
    return s.control_register.written ? s.control_register.value : kNoRegister;
  if (address == base + 1 && link_interface()) {
    link_send_byte(kLinkExtendedCommand);
    link_execute_fast(kLinkCableStatusRead);
    return static_cast<std::uint8_t>(RECV16());
  }
  return kNoRegister;
}

void cable_register_write(std::uint16_t address, std::uint8_t b) {
  if (address <= kReservedPortAddressTop) return;
  link_state& s = st();
  std::int32_t base = lpt_base_address();
  if (address == base + 2) {
    s.control_register = {b, true};
    send_cable_register(kLinkCableControlWrite, b);
  } else if (address == base) {
    s.data_register = {b, true};
    send_cable_register(kLinkCableDataWrite, b);
  }
}

// ---- Recovery steps --------------------------------------------------------------------------

void set_link_recovery_steps(const link_recovery_steps& steps) {
  link_recovery_steps d = default_steps();
  link_state& s = st();
  s.steps.run_connection_assistant =
      steps.run_connection_assistant ? steps.run_connection_assistant : d.run_connection_assistant;
  s.steps.reset_cable = steps.reset_cable ? steps.reset_cable : d.reset_cable;
  s.steps.core_connect = steps.core_connect ? steps.core_connect : d.core_connect;
}

std::int32_t connection_assistant_not_offered(bool reset_flag) {
  if (application_terminating()) terminate_program();
  recovery_off off;
  if (reset_flag) st().steps.reset_cable();
  return kAssistantCancelled;
}

void link_packet_init() {
  link_state& s = state.create();
  s.steps = default_steps();
  // The link state starts good; the bit-banging delay is the settings unit's to set at load.
  s.hs_error = kLinkGood;
  s.start_value = kLinkGood;
}

void link_packet_fini() {
  state.release();
}

}  // namespace qdx
