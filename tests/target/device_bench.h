// A chip of a chosen family on the simulated pod, and a host that names the part and answers
// its questions.
#pragma once

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "core/host_double.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "pod/pod.h"
#include "sim/pod_carriers.h"
#include "target/once.h"

namespace qdx::testing {

// Buttons as the host's reply reports them.
inline constexpr std::uint16_t kHostPressedYes = 64;
inline constexpr std::uint16_t kHostPressedNo = 128;

// The pod's packet carrier, with a look at each payload before the pod takes it (a test switches
// a fault on for one packet there).
class watched_carrier : public pod_packet_carrier {
 public:
  using pod_packet_carrier::pod_packet_carrier;
  std::function<void(std::span<const std::uint8_t>)> before;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    if (before) before(payload);
    return pod_packet_carrier::send_payload(payload);
  }
};

class device_bench : public fresh_library {
 protected:
  void start(const sim::chip_config& config, const std::string& part_number) {
    chip_ = std::make_unique<sim::chip>(config);
    // A nop and a branch back at the reset vector: the core runs a loop until it is stopped.
    chip_->load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
    pins_ = std::make_unique<sim::chip_pins>(*chip_);
    pod_ = std::make_unique<sim::usb_pod>(*pins_);
    carrier_ = std::make_unique<watched_carrier>(*pod_);
    host.device.fill(0);
    host.device[host_double_offsets::kPartNumber] = static_cast<std::uint8_t>(part_number.size());
    std::memcpy(host.device.data() + host_double_offsets::kPartNumber + 1, part_number.data(),
                part_number.size());
    host.attach_device();
    host.install();
    attach_test_pod_carrier(*carrier_, kPodWinDriver);
  }
  void TearDown() override { close_port_driver(); }

  // The host answers every message box with `pressed` and counts the questions.
  void answer_boxes(std::uint16_t pressed) {
    host.answer = [this, pressed](const std::uint8_t* request, std::uint8_t* reply) {
      ++questions;
      std::vector<std::uint8_t> r = hostwire_reply_for(
          request, {static_cast<std::uint8_t>(pressed >> 8), static_cast<std::uint8_t>(pressed)});
      std::memcpy(reply, r.data(), r.size());
    };
  }

  sim::chip& chip() { return *chip_; }
  sim::usb_pod& pod() { return *pod_; }
  watched_carrier& carrier() { return *carrier_; }

  host_double host;
  int questions = 0;

 private:
  std::unique_ptr<sim::chip> chip_;
  std::unique_ptr<sim::chip_pins> pins_;
  std::unique_ptr<sim::usb_pod> pod_;
  std::unique_ptr<watched_carrier> carrier_;
};

}  // namespace qdx::testing
