// Whatever an interface answers, the link stays inside its buffers, fails the link instead of
// passing a broken reply for a good one, and ends a command only through CommandException.
// The input: the carrier (byte stream, packet carrier, HBX-class device), a few link steps, then
// the interface's answers as length-prefixed chunks, one per exchange.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link_driving.h"
#include "scripted_carriers.h"

using qdx::fuzzing::chunk;
using qdx::testing::bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::prepare_link_once();
  if (size < 2) return 0;
  std::uint8_t kind = data[0] % 3;
  qdx::fuzzing::link_input in = qdx::fuzzing::split_link_input(std::span(data + 1, size - 1));

  qdx::testing::scripted_pod stream;
  qdx::fuzzing::chunk_packet_carrier packets;
  qdx::testing::scripted_hbx hbx;
  for (const chunk& c : qdx::fuzzing::split_chunks(in.rest)) {
    stream.script(bytes(c.data.begin(), c.data.end()));
    packets.replies.push_back(c);
    hbx.script(bytes(c.data.begin(), c.data.end()));
  }
  if (kind == 0) qdx::attach_test_pod_carrier(stream, qdx::kPodFtdi);
  if (kind == 1) qdx::attach_test_pod_carrier(packets, qdx::kPodWinDriver);
  if (kind == 2) qdx::attach_test_hbx_carrier(hbx);
  qdx::fuzzing::run_link_steps(in.ops);
  qdx::close_port_driver();
  return 0;
}
