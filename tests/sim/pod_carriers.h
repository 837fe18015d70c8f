// The simulated pod on the end of a cable: carriers that plug it into the transport switch, as a
// byte stream (the whole frame written, the answer read back as it comes) or as a packet
// carrier (the payload alone, the whole answer delivered during the exchange).
#pragma once

#include <cstdint>

#include "link/port_driver.h"
#include "pod/pod.h"

namespace qdx::sim {

class pod_stream_carrier : public pod_carrier {
 public:
  explicit pod_stream_carrier(usb_pod& pod) : pod_(pod) {}

  void flush() override { pod_.clear_output(); }
  std::int32_t bytes_waiting() override { return static_cast<std::int32_t>(pod_.output_size()); }
  std::size_t read(std::span<std::uint8_t> into) override { return pod_.take_output(into); }
  std::int32_t status() override { return status_; }
  void exchange(std::span<const std::uint8_t> frame, std::int32_t timeout_ms,
                bool expect_reply) override;

  // A transport error the cable reports (0 = none).
  void set_status(std::int32_t status) { status_ = status; }
  std::uint32_t exchanges() const { return exchanges_; }

 private:
  usb_pod& pod_;
  std::int32_t status_ = 0;
  std::uint32_t exchanges_ = 0;
};

class pod_packet_carrier : public packet_pod_carrier {
 public:
  explicit pod_packet_carrier(usb_pod& pod) : pod_(pod) {}

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override;
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t timeout_ms) override;
  void reset_device() override { pod_.clear_output(); }

 private:
  usb_pod& pod_;
};

}  // namespace qdx::sim
