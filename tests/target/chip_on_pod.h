// The access layer's test bench: the simulated chip on the end of the simulated pod, plugged into
// the transport switch as a WinDriver-style packet carrier (or a byte stream like an FTDI pod).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "chip/chip.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "pod/pod.h"
#include "sim/pod_carriers.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx::testing {

// Counts TCK rising edges on the way to the chip.
class counting_pins : public sim::jtag_pins {
 public:
  explicit counting_pins(sim::chip& chip) : chip_(chip) {}
  void set_pins(bool tck, bool tms, bool tdi) override {
    if (tck && !tck_) ++rising_edges;
    tck_ = tck;
    chip_.set_pins(tck, tms, tdi);
  }
  bool tdo() const override { return chip_.tdo(); }
  void set_reset(bool asserted) override { chip_.set_reset(asserted); }
  std::uint64_t rising_edges = 0;

 private:
  sim::chip& chip_;
  bool tck_ = false;
};

class chip_on_pod : public fresh_library {
 protected:
  explicit chip_on_pod(std::uint8_t carrier_kind = kPodWinDriver) : kind_(carrier_kind) {}
  explicit chip_on_pod(sim::chip_config config) : chip{std::move(config)}, kind_(kPodWinDriver) {}

  void SetUp() override {
    fresh_library::SetUp();
    // A nop and a branch back at the reset vector: the core runs a loop until it is stopped.
    chip.load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
    if (kind_ == kPodFtdi)
      attach_test_pod_carrier(stream, kPodFtdi);
    else
      attach_test_pod_carrier(packet, kind_);
  }
  void TearDown() override { close_port_driver(); }

  // Connects and checks that the chip sits in debug mode with nothing it could not decode.
  void connect() {
    ASSERT_TRUE(core_connect());
    ASSERT_EQ(chip.state(), sim::run_state::debug);
    for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
  }

  sim::chip chip;
  counting_pins pins{chip};
  sim::usb_pod pod{pins};
  pod_packet_carrier packet{pod};
  pod_stream_carrier stream{pod};

 private:
  std::uint8_t kind_;
};

}  // namespace qdx::testing
