// A simulated pod for the update tests: the pod on a simulated chip, with a logic device on its
// second JTAG port when the test gives one, behind one of the port driver's pod lists under a
// name of the test's choice (the name gives the model), reached as a packet carrier (the USB
// driver kit's pods) or a byte stream (the FTDI pods). The carrier notes every payload the
// library sent; the test may pull the cable at a step of its choice. The reboot and update waits
// pass no time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chip/chip.h"
#include "fwupdate/cable_cut.h"
#include "fwupdate/update_channel.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "pod/pod.h"
#include "sim/pod_carriers.h"

namespace qdx::test {

// What a carrier reports once the device is gone.
inline constexpr std::int32_t kDeviceGone = -1;

class noting_packet_carrier : public testing::pod_packet_carrier {
 public:
  noting_packet_carrier(sim::usb_pod& pod, cable_cut& cut)
      : pod_packet_carrier(pod), pod_(pod), cut_(cut) {}
  std::vector<std::vector<std::uint8_t>> payloads;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    const bool cut_here = cut_.at(payload);
    if (cut_.pulled || (cut_here && !cut_.after_run)) return gone();
    payloads.emplace_back(payload.begin(), payload.end());
    const bool sent = pod_packet_carrier::send_payload(payload);
    if (!cut_here) return sent;
    pod_.clear_output();
    return gone();
  }

 private:
  bool gone() {
    cut_.pulled = true;
    set_status(kDeviceGone);
    return false;
  }
  sim::usb_pod& pod_;
  cable_cut& cut_;
};

class noting_stream_carrier : public testing::pod_stream_carrier {
 public:
  noting_stream_carrier(sim::usb_pod& pod, cable_cut& cut)
      : pod_stream_carrier(pod), pod_(pod), cut_(cut) {}
  std::vector<std::vector<std::uint8_t>> payloads;

  std::int32_t status() override { return cut_.pulled ? kDeviceGone : 0; }
  std::int32_t bytes_waiting() override {
    return cut_.pulled ? 0 : pod_stream_carrier::bytes_waiting();
  }
  void exchange(std::span<const std::uint8_t> frame, std::int32_t timeout_ms,
                bool expect_reply) override {
    std::span<const std::uint8_t> payload =
        frame.size() > kPodFrameHeader ? frame.subspan(kPodFrameHeader) : frame.first(0);
    const bool cut_here = cut_.at(payload);
    if (cut_.pulled || (cut_here && !cut_.after_run)) {
      cut_.pulled = true;
      return;
    }
    if (!payload.empty()) payloads.emplace_back(payload.begin(), payload.end());
    pod_stream_carrier::exchange(frame, timeout_ms, expect_reply);
    if (!cut_here) return;
    pod_.clear_output();
    cut_.pulled = true;
  }

 private:
  static constexpr std::size_t kPodFrameHeader = 4;
  sim::usb_pod& pod_;
  cable_cut& cut_;
};

// One pod in one list, opened at its port.
class bench_pod_source : public pod_source {
 public:
  bench_pod_source(std::string name, pod_carrier& carrier, const cable_cut& cut)
      : name_(std::move(name)), carrier_(carrier), cut_(cut) {}
  std::int32_t enumerate() override { return 1; }
  std::int32_t count() const override { return 1; }
  short_string field(std::int32_t index, std::int32_t selector) const override {
    if (index != 1) return {};
    if (selector == 1) return "BENCH1";
    if (selector == 2) return name_;
    return {};
  }
  pod_carrier* open(std::int32_t index) override {
    return index == 1 && !cut_.pulled ? &carrier_ : nullptr;
  }
  void close() override {}

 private:
  std::string name_;
  pod_carrier& carrier_;
  const cable_cut& cut_;
};

inline void no_pause(std::uint32_t) {}

struct pod_bench {
  // list: kPodWinDriver or kPodFtdi.
  pod_bench(std::uint8_t list, std::string name, const sim::pod_firmware_identity& firmware,
            sim::jtag_pins* logic = nullptr)
      : list_(list), pod(pins, firmware), packet(pod, cut), stream(pod, cut),
        source(std::move(name), list == kPodFtdi ? static_cast<pod_carrier&>(stream) : packet,
               cut) {
    pod.attach_logic(logic);
    attach();
  }
  // The bench's pod in its list again (after the library started afresh).
  void attach() {
    set_pod_source(list_, &source);
    set_reboot_pause(no_pause);
    // No programmer on the network: the scan sends no discovery and waits for no answers.
    set_hbx_network_source(nullptr);
  }
  ~pod_bench() {
    close_port_driver();
    set_pod_source(list_, nullptr);
    set_reboot_pause(nullptr);
  }
  pod_bench(const pod_bench&) = delete;
  pod_bench& operator=(const pod_bench&) = delete;

  // The port of the bench's pod: the first of its list (the lists before it are empty).
  std::uint16_t port() const { return kUsbPodBase + 1; }
  bool open() { return LOAD_PORT_DRIVER(port()); }
  const std::vector<std::vector<std::uint8_t>>& payloads() const {
    return list_ == kPodFtdi ? stream.payloads : packet.payloads;
  }
  // The payloads that begin with these bytes.
  std::size_t sent(std::vector<std::uint8_t> head) const {
    std::size_t n = 0;
    for (const auto& p : payloads()) {
      if (p.size() >= head.size() && std::equal(head.begin(), head.end(), p.begin())) ++n;
    }
    return n;
  }

  std::uint8_t list_;
  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::usb_pod pod;
  cable_cut cut;
  noting_packet_carrier packet;
  noting_stream_carrier stream;
  bench_pod_source source;
};

}  // namespace qdx::test
