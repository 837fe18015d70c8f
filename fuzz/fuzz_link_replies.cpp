// Whatever an interface answers, the link stays inside its buffers, fails the link instead of
// passing a broken reply for a good one, and ends a command only through CommandException.
// The input: the carrier (byte stream, packet carrier, HBX-class device), a few link steps, then
// the interface's answers as length-prefixed chunks, one per exchange.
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
#include "scripted_carriers.h"

namespace {

using qdx::testing::bytes;

// A chunk length byte of this value claims a reply longer than any buffer.
constexpr std::uint8_t kOverlongChunk = 0xFF;
constexpr std::int32_t kOverlongClaim = 40000;

struct chunk {
  bytes data;
  bool overlong = false;
};

class fuzz_packet_carrier : public qdx::packet_pod_carrier {
 public:
  std::deque<chunk> replies;

 protected:
  bool send_payload(std::span<const std::uint8_t>) override { return true; }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t) override {
    if (replies.empty()) return -1;
    chunk c = std::move(replies.front());
    replies.pop_front();
    std::size_t n = std::min(c.data.size(), into.size());
    std::copy_n(c.data.begin(), n, into.begin());
    return c.overlong ? kOverlongClaim : static_cast<std::int32_t>(c.data.size());
  }
};

void reset_cable_double() {
  qdx::link_begin_identification();
}

void step(std::uint8_t op) {
  using namespace qdx;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  static bool ready = [] {
    // Every clock reading advances 100 ms, so the link's waits end without real time passing.
    qdx::platform::clock_double_install(1'000'000'000, true, 100'000'000);
    qdx::timer_init();
    qdx::set_link_recovery_steps(
        {qdx::connection_assistant_not_offered, reset_cable_double, nullptr});
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  std::uint8_t kind = data[0] % 3;
  std::size_t steps = std::min<std::size_t>(data[1] % 32, size - 2);
  std::span<const std::uint8_t> ops(data + 2, steps);
  std::span<const std::uint8_t> rest(data + 2 + steps, size - 2 - steps);
  std::vector<chunk> chunks;
  while (!rest.empty()) {
    std::uint8_t len = rest[0];
    rest = rest.subspan(1);
    std::size_t n = std::min<std::size_t>(len == kOverlongChunk ? 8 : len, rest.size());
    chunks.push_back({bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n)),
                      len == kOverlongChunk});
    rest = rest.subspan(n);
  }

  qdx::testing::scripted_pod stream;
  fuzz_packet_carrier packets;
  qdx::testing::scripted_hbx hbx;
  for (const chunk& c : chunks) {
    stream.script(c.data);
    packets.replies.push_back(c);
    hbx.script(c.data);
  }
  if (kind == 0) qdx::attach_test_pod_carrier(stream, qdx::kPodFtdi);
  if (kind == 1) qdx::attach_test_pod_carrier(packets, qdx::kPodWinDriver);
  if (kind == 2) qdx::attach_test_hbx_carrier(hbx);
  qdx::reset_link_state();
  qdx::set_link_acks_enabled(1);
  try {
    for (std::uint8_t op : ops) step(op);
  } catch (const qdx::CommandException&) {
    // Recovery gave up: the command ends, as it should.
  }
  qdx::set_exit_requested(false);
  qdx::close_port_driver();
  return 0;
}
