// A simulated pod for the update tests: the pod on a simulated chip, with a logic device on its
// second JTAG port when the test gives one, behind one of the port driver's pod lists under a
// name of the test's choice (the name gives the model), reached as a packet carrier (the USB
// driver kit's pods) or a byte stream (the FTDI pods). The carrier notes every payload the
// library sent. The reboot and update waits pass no time.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "chip/chip.h"
#include "fwupdate/update_channel.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "pod/pod.h"
#include "sim/pod_carriers.h"

namespace qdx::test {

class noting_packet_carrier : public testing::pod_packet_carrier {
 public:
  explicit noting_packet_carrier(sim::usb_pod& pod) : pod_packet_carrier(pod), pod_(pod) {}
  std::vector<std::vector<std::uint8_t>> payloads;
  // The pod's power goes once it has written this many flash rows: nothing reaches it after.
  std::uint32_t power_cut_after_writes = std::numeric_limits<std::uint32_t>::max();
  bool power_cut = false;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    if (pod_.flash_writes() >= power_cut_after_writes) power_cut = true;
    if (power_cut) return false;
    payloads.emplace_back(payload.begin(), payload.end());
    return pod_packet_carrier::send_payload(payload);
  }

 private:
  sim::usb_pod& pod_;
};

class noting_stream_carrier : public testing::pod_stream_carrier {
 public:
  explicit noting_stream_carrier(sim::usb_pod& pod) : pod_stream_carrier(pod) {}
  std::vector<std::vector<std::uint8_t>> payloads;

  void exchange(std::span<const std::uint8_t> frame, std::int32_t timeout_ms,
                bool expect_reply) override {
    if (frame.size() > kPodFrameHeader) payloads.emplace_back(frame.begin() + kPodFrameHeader, frame.end());
    pod_stream_carrier::exchange(frame, timeout_ms, expect_reply);
  }

 private:
  static constexpr std::size_t kPodFrameHeader = 4;
};

// One pod in one list, opened at its port.
class bench_pod_source : public pod_source {
 public:
  bench_pod_source(std::string name, pod_carrier& carrier) : name_(std::move(name)), carrier_(carrier) {}
  std::int32_t enumerate() override { return 1; }
  std::int32_t count() const override { return 1; }
  short_string field(std::int32_t index, std::int32_t selector) const override {
    if (index != 1) return {};
    if (selector == 1) return "BENCH1";
    if (selector == 2) return name_;
    return {};
  }
  pod_carrier* open(std::int32_t index) override { return index == 1 ? &carrier_ : nullptr; }
  void close() override {}

 private:
  std::string name_;
  pod_carrier& carrier_;
};

inline void no_pause(std::uint32_t) {}

struct pod_bench {
  // list: kPodWinDriver or kPodFtdi.
  pod_bench(std::uint8_t list, std::string name, const sim::pod_firmware_identity& firmware,
            sim::jtag_pins* logic = nullptr)
      : list_(list), pod(pins, firmware), packet(pod), stream(pod),
        source(std::move(name), list == kPodFtdi ? static_cast<pod_carrier&>(stream) : packet) {
    pod.attach_logic(logic);
    attach();
  }
  // The bench's pod in its list again (after the library started afresh).
  void attach() {
    set_pod_source(list_, &source);
    set_reboot_pause(no_pause);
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
  noting_packet_carrier packet;
  noting_stream_carrier stream;
  bench_pod_source source;
};

}  // namespace qdx::test
