// The stand-alone programmer on simulated USB end to end: the scan finds it through the kit by
// its identity, the port driver opens it, the cable reset identifies it through its own
// commands, and the access layer reaches the chip through its pod-protocol channel.
#include "core/host_double.h"
#include "link/connection_settings.h"
#include "link/hbx_link.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_table.h"
#include "link/usb_devices.h"
#include "programmer/programmer.h"
#include "programmer_device.h"
#include "target/core_access.h"
#include "target/once.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

class usb_programmer_test : public usb_fixture {
 protected:
  void plug_programmer() {
    handle = bus().plug(usb_device->description(), usb_device);
  }

  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::programmer device{pins};
  std::shared_ptr<sim::usb_programmer_device> usb_device =
      std::make_shared<sim::usb_programmer_device>(device);
  usbkit::device_handle_t handle = 0;
};

TEST_F(usb_programmer_test, the_scan_lists_it_and_the_access_layer_reads_the_idcode_and_memory) {
  // A nop and a branch back at the reset vector: the core runs until it is stopped.
  chip.load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
  plug_programmer();
  scan_ports();
  ASSERT_EQ(usb_programmer_count(), 1);
  EXPECT_EQ(usb_pod_count(), 0);
  EXPECT_EQ(port_base(kUsbProgrammerBase + 1), kPortPresent);
  EXPECT_EQ(port_identity(kUsbProgrammerBase + 1).view(), "HBX-SIM");

  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbProgrammerBase + 1));
  EXPECT_EQ(interface_type(), kInterfaceHbx);
  EXPECT_EQ(Commsmode(), kCommsUsb);

  ASSERT_TRUE(core_connect());
  EXPECT_EQ(interface_display_name().view(), "VORTENO ");
  EXPECT_TRUE(logged("VORTENO detected - Flash Version 2.41"));
  // The configured programmer speed (22) and the target power of the settings reached it.
  EXPECT_EQ(device.speed_low(), 22);
  EXPECT_EQ(device.speed_high(), 0);
  EXPECT_TRUE(device.target_powered());
  EXPECT_EQ(device.target_voltage(), 255);

  EXPECT_EQ(chip.state(), sim::run_state::debug);
  constexpr std::uint32_t kDataRam = 0x0100;
  chip.poke(sim::mem_space::data, kDataRam, 0xC3A5);
  EXPECT_EQ(core_read_data_word(kDataRam), 0xC3A5);
  EXPECT_TRUE(core_write_prog_word(0x8000, 0x3C5A));
  EXPECT_EQ(chip.peek(sim::mem_space::program, 0x8000), 0x3C5A);
  EXPECT_EQ(memory_error(), 0);
  // After a TAP reset the data register is the chip's IDCODE (this leaves the core's TAP).
  jtag_tap_reset();
  EXPECT_EQ(JTAGEXCHANGE(0, 32), chip.config().chip_idcode);
  EXPECT_EQ(usb_device->malformed_frames(), 0u);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

}  // namespace
}  // namespace qdx::testing
