// The simulated pod on the end of a cable: carriers that plug it into the library's transport
// switch, as a byte stream (the whole frame written, the answer read back as it comes) or as a
// packet carrier (the payload alone, the whole answer delivered during the exchange).
#pragma once

#include <cstdint>

#include "link/port_driver.h"
#include "pod/pod.h"

namespace qdx::testing {

class pod_stream_carrier : public pod_carrier {
 public:
  explicit pod_stream_carrier(sim::usb_pod& pod) : pod_(pod) {}

  void flush() override { pod_.clear_output(); }
  std::int32_t bytes_waiting() override { return static_cast<std::int32_t>(pod_.output_size()); }
  std::size_t read(std::span<std::uint8_t> into) override { return pod_.take_output(into); }
  std::int32_t status() override { return 0; }
  void exchange(std::span<const std::uint8_t> frame, std::int32_t, bool) override {
    pod_.receive(frame);
  }

 private:
  sim::usb_pod& pod_;
};

class pod_packet_carrier : public packet_pod_carrier {
 public:
  explicit pod_packet_carrier(sim::usb_pod& pod) : pod_(pod) {}

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    pod_.handle_packet(payload);
    return true;
  }
  // The answer is whole once the pod has run the command; nothing at all is a time-out.
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t) override {
    std::size_t n = pod_.output_size();
    if (n == 0 || n > into.size()) {
      pod_.clear_output();
      return -1;
    }
    return static_cast<std::int32_t>(pod_.take_output(into));
  }
  void reset_device() override { pod_.clear_output(); }

 private:
  sim::usb_pod& pod_;
};

}  // namespace qdx::testing
