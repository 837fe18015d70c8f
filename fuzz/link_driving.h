// What the link targets share: the link prepared once (a clock that runs ahead, so that waits
// end without real time passing; the recovery's steps without a core), a few link operations
// chosen by the input, run against whatever carrier is open, and the input's answers cut into
// length-prefixed chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/status.h"
#include "core/timer.h"
#include "fuzz_library.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "platform/clock.h"

namespace qdx::fuzzing {

// A chunk length byte of this value claims more than any buffer holds; its chunk is 8 bytes.
inline constexpr std::uint8_t kOverlongChunk = 0xFF;
inline constexpr std::size_t kOverlongChunkBytes = 8;
// At most this many link operations run per input.
inline constexpr std::size_t kMaxLinkSteps = 32;

struct chunk {
  std::span<const std::uint8_t> data;
  bool overlong = false;
};

// Each chunk is a length byte and that many bytes (fewer at the end of the input).
inline std::vector<chunk> split_chunks(std::span<const std::uint8_t> rest) {
  std::vector<chunk> chunks;
  while (!rest.empty()) {
    std::uint8_t len = rest[0];
    rest = rest.subspan(1);
    std::size_t n = std::min<std::size_t>(len == kOverlongChunk ? kOverlongChunkBytes : len, rest.size());
    chunks.push_back({rest.first(n), len == kOverlongChunk});
    rest = rest.subspan(n);
  }
  return chunks;
}

// A claim far beyond any buffer, for a chunk marked overlong.
inline constexpr std::int32_t kOverlongClaim = 40000;

// A packet carrier (the USB driver kit's kind) that answers each exchange with the next chunk.
class chunk_packet_carrier : public packet_pod_carrier {
 public:
  std::deque<chunk> replies;

 protected:
  bool send_payload(std::span<const std::uint8_t>) override { return true; }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t) override {
    if (replies.empty()) return -1;
    chunk c = replies.front();
    replies.pop_front();
    std::size_t n = std::min(c.data.size(), into.size());
    std::copy_n(c.data.begin(), n, into.begin());
    return c.overlong ? kOverlongClaim : static_cast<std::int32_t>(c.data.size());
  }
};

inline void reset_cable_double() {
  link_begin_identification();
}

// The library started, and the link's clock and recovery made fit for fuzzing; once.
inline void prepare_link_once() {
  start_library_once();
  static bool ready = [] {
    // Every clock reading advances 100 ms, so the link's waits end without real time passing.
    platform::clock_double_install(1'000'000'000, true, 100'000'000);
    timer_init();
    set_link_recovery_steps({connection_assistant_not_offered, reset_cable_double, nullptr});
    return true;
  }();
  (void)ready;
}

inline void link_step(std::uint8_t op) {
  switch (op % 8) {
    case 0:
      cable_register_read(static_cast<std::uint16_t>(lpt_status_address()));
      break;
    case 1:
      link_send_byte(kLinkReadInterfaceMemory);
      link_send_word(0x4058);
      link_execute_fast(op & 0x80 ? 4 : 2);
      break;
    case 2:
      link_recv_byte();
      break;
    case 3:
      RECV16();
      break;
    case 4:
      link_bytes_pending();
      break;
    case 5:
      HS_GOOD();
      break;
    case 6:
      link_begin_identification();
      break;
    default:
      link_send_byte(kLinkExtendedCommand);
      for (int i = 0; i < op; ++i) link_send_byte(static_cast<std::uint8_t>(i));
      link_execute(kLinkShiftBatch);
      break;
  }
}

// The operations over the open carrier, from a fresh link state with acknowledgements on; a
// recovery that gives up ends the command, as it should.
inline void run_link_steps(std::span<const std::uint8_t> ops) {
  reset_link_state();
  set_link_acks_enabled(1);
  try {
    for (std::uint8_t op : ops) link_step(op);
  } catch (const CommandException&) {
  }
  set_exit_requested(false);
}

// The input's head: its first byte counts the link operations that follow it.
struct link_input {
  std::span<const std::uint8_t> ops;
  std::span<const std::uint8_t> rest;
};
inline link_input split_link_input(std::span<const std::uint8_t> in) {
  if (in.empty()) return {};
  std::size_t steps = std::min<std::size_t>(in[0] % kMaxLinkSteps, in.size() - 1);
  return {in.subspan(1, steps), in.subspan(1 + steps)};
}

}  // namespace qdx::fuzzing
