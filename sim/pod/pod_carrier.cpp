#include "pod/pod_carrier.h"

namespace qdx::sim {

void pod_stream_carrier::exchange(std::span<const std::uint8_t> frame, std::int32_t, bool) {
  ++exchanges_;
  pod_.receive(frame);
}

bool pod_packet_carrier::send_payload(std::span<const std::uint8_t> payload) {
  pod_.handle_packet(payload);
  return true;
}

// The answer is whole once the pod has run the command; nothing at all is a time-out.
std::int32_t pod_packet_carrier::receive_reply(std::span<std::uint8_t> into, std::int32_t) {
  std::size_t n = pod_.output_size();
  if (n == 0 || n > into.size()) {
    pod_.clear_output();
    return -1;
  }
  return static_cast<std::int32_t>(pod_.take_output(into));
}

}  // namespace qdx::sim
