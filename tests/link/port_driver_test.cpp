#include "link/port_driver.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/trace_capture.h"
#include "link/port_table.h"
#include "port_fakes.h"

namespace {

using namespace qdx;
using namespace qdx::testing;
using bytes = std::vector<std::uint8_t>;

class port_driver_test : public link_fixture {};

TEST_F(port_driver_test, RangeAndGapChecks) {
  struct check_case {
    const char* name;
    std::uint16_t port;
    std::uint16_t current_after;  // current_port was 33 before
  };
  const check_case cases[] = {
      {"0 is out of range", 0, kDefaultPort},
      {"230 is out of range", 230, kDefaultPort},
      {"gap 10", 10, 33},
      {"gap 20", 20, 33},
      {"gap 40", 40, 33},
      {"gap 100", 100, 33},
      {"gap 190", 190, 33},
      {"an absent pod port", 25, 33},
      {"an absent parallel port", 1, 33},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    set_current_port(33);
    EXPECT_FALSE(LOAD_PORT_DRIVER(c.port));
    EXPECT_EQ(current_port(), c.current_after);
    EXPECT_FALSE(port_open());
  }
  EXPECT_TRUE(ports_scanned());
}

TEST_F(port_driver_test, PodsAreNumberedAcrossTheThreeLists) {
  fake_pod_source ftdi({{"F1", "FTDI one", true}, {"F2", "FTDI two", true}});
  fake_pod_source windriver(
      {{"W1", "USB-QM-DSC (FS)", true}, {"W2", "Pod Mini fx", true}, {"W3", "void-5174", true}});
  fake_pod_source osbdm({{"O1", "OSJTAG pod", true}});
  set_pod_source(kPodFtdi, &ftdi);
  set_pod_source(kPodWinDriver, &windriver);
  set_pod_source(kPodOsbdm, &osbdm);
  struct pod_case {
    std::uint16_t port;
    std::uint8_t driver;
    std::int32_t index_in_list;
    std::uint8_t model;
    bool mini;
  };
  const pod_case cases[] = {
      {21, kPodFtdi, 1, kPodModelOther, false},    {22, kPodFtdi, 2, kPodModelOther, false},
      {23, kPodWinDriver, 1, kPodModelFs, false},  {24, kPodWinDriver, 2, kPodModelFx, true},
      {25, kPodWinDriver, 3, kPodModelArm, false}, {26, kPodOsbdm, 1, kPodModelOther, false},
  };
  fake_pod_source* lists[] = {&ftdi, &windriver, &osbdm};
  for (const pod_case& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_TRUE(LOAD_PORT_DRIVER(c.port));
    EXPECT_EQ(usb_pod_driver(), c.driver);
    EXPECT_EQ(lists[c.driver]->last_opened, c.index_in_list);
    EXPECT_EQ(pod_model(), c.model);
    if (c.driver == kPodWinDriver) {
      EXPECT_EQ(pod_is_mini(), c.mini);
    }
    EXPECT_EQ(interface_type(), kInterfaceUsbPod);
    EXPECT_EQ(port_driver_kind(), kDriverUsbPod);
    EXPECT_EQ(current_port(), c.port);
    EXPECT_TRUE(port_open());
    EXPECT_EQ(lpt_base_address(), kPlaceholderBase);
    EXPECT_EQ(lpt_control_address(), kPlaceholderBase + 2);
  }
  EXPECT_FALSE(LOAD_PORT_DRIVER(27));
}

TEST_F(port_driver_test, ThePortAlreadyOpenIsNotReopened) {
  fake_pod_source pods({{"W1", "Pod", true}});
  set_pod_source(kPodWinDriver, &pods);
  ASSERT_TRUE(LOAD_PORT_DRIVER(21));
  int closes = pods.close_calls;
  EXPECT_TRUE(LOAD_PORT_DRIVER(21));
  EXPECT_EQ(pods.open_calls, 1);
  EXPECT_EQ(pods.close_calls, closes);
  EXPECT_EQ(successful_open_count(), 1u);
  EXPECT_EQ(last_opened_identity().view(), "W1");
}

TEST_F(port_driver_test, FailedOpensLeaveNoPortOpen) {
  fake_pod_source pods({{"W1", "Pod", false}});
  set_pod_source(kPodWinDriver, &pods);
  write_user_store("[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\n");
  fake_hbx_usb_source usb;
  usb.tables[kHbxProgrammer] = {"VP-1"};
  usb.opens = false;
  set_hbx_usb_source(&usb);
  // Serial ports are always offered; without a serial carrier they fail to open, as does a
  // network device without its carrier.
  for (std::uint16_t port :
       {std::uint16_t{21}, std::uint16_t{41}, std::uint16_t{101}, std::uint16_t{193}}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(LOAD_PORT_DRIVER(port));
    EXPECT_EQ(current_port(), 0);
    EXPECT_EQ(lpt_base_address(), 0);
    EXPECT_FALSE(port_open());
    EXPECT_EQ(open_hbx_carrier(), nullptr);
  }
  EXPECT_EQ(successful_open_count(), 0u);
}

TEST_F(port_driver_test, HbxClassDevicesByRange) {
  write_user_store("[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\n");
  fake_network_source net;
  fake_serial_source serial;
  fake_hbx_usb_source usb;
  usb.tables[kHbxProgrammer] = {"VP-1", "VP-2"};
  usb.tables[kHbxTracePod] = {"TP-1"};
  usb.tables[kHbxEmbedded] = {"SDA-1"};
  set_hbx_network_source(&net);
  set_hbx_serial_source(&serial);
  set_hbx_usb_source(&usb);
  struct hbx_case {
    std::uint16_t port;
    std::uint8_t driver_kind;
    std::uint8_t subkind;
  };
  const hbx_case cases[] = {
      {41, kDriverNetwork, kHbxProgrammer}, {121, kDriverNetwork, kHbxTracePod},
      {102, kDriverHbxUsb, kHbxProgrammer}, {161, kDriverHbxUsb, kHbxTracePod},
      {181, kDriverHbxUsb, kHbxEmbedded},   {205, kDriverSerial, kHbxProgrammer},
  };
  for (const hbx_case& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_TRUE(LOAD_PORT_DRIVER(c.port));
    EXPECT_EQ(interface_type(), kInterfaceHbx);
    EXPECT_EQ(port_driver_kind(), c.driver_kind);
    EXPECT_EQ(hbx_device_kind(), c.subkind);
    EXPECT_NE(open_hbx_carrier(), nullptr);
    EXPECT_EQ(lpt_base_address(), kPlaceholderBase);
  }
  EXPECT_EQ(net.opened_addresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.5"}));
  EXPECT_EQ(serial.last_com, 15);
  close_port_driver();
  EXPECT_EQ(open_hbx_carrier(), nullptr);
  EXPECT_EQ(hbx_device_kind(), kHbxProgrammer);
}

TEST_F(port_driver_test, PciCardOpensIdleAndMapsItsRegisters) {
  fake_parallel_source par;
  par.pci_cards = {1};
  set_parallel_source(&par);
  ASSERT_TRUE(LOAD_PORT_DRIVER(11));
  EXPECT_EQ(port_driver_kind(), kDriverPci);
  EXPECT_EQ(interface_type(), kInterfaceParallel);
  EXPECT_EQ(par.region4_writes, (std::vector<std::uint32_t>{255}));
  EXPECT_EQ(par.region3_writes, (std::vector<std::uint32_t>{0xFFFFFFFF}));
  EXPECT_EQ(lpt_base_address(), 256);
  par.region4_writes.clear();
  port_out(256 + 2, 0x00);
  EXPECT_EQ(pci_port_word() & 0xFF00, 0x0B00u);
  port_out(256, 0x5A);
  EXPECT_EQ(pci_port_word() & 0xFF, 0x5Au);
  port_out(64, 0x11);  // reserved: ignored
  EXPECT_EQ(par.region4_writes, (std::vector<std::uint32_t>{0x0BFF, 0x0B5A}));
  // Status lines: bits 28-31 of the port register in 4-7, bit 21 in 3.
  par.region4 = 0xA0200000;
  EXPECT_EQ(port_in(256 + 1), 0xA8);
  EXPECT_EQ(port_in(40), 0xFF);
}

TEST_F(port_driver_test, PciCardWithoutMappedRegionsFails) {
  fake_parallel_source par;
  par.pci_cards = {2};
  par.regions_mapped = false;
  set_parallel_source(&par);
  EXPECT_FALSE(LOAD_PORT_DRIVER(12));
  EXPECT_EQ(current_port(), 0);
  EXPECT_FALSE(port_open());
}

class packet_carrier_double : public packet_pod_carrier {
 public:
  bytes sent;
  bytes reply;
  bool send_ok = true;
  bool received = false;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    sent.assign(payload.begin(), payload.end());
    if (!send_ok) set_status(5);
    return send_ok;
  }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t) override {
    received = true;
    std::copy(reply.begin(), reply.end(), into.begin());
    return static_cast<std::int32_t>(reply.size());
  }
};

TEST_F(port_driver_test, TransportSwitchRoutesToThePacketCarrier) {
  EXPECT_EQ(usb_pod_status(), -1);
  EXPECT_EQ(usb_pod_bytes_waiting(), 0);
  packet_carrier_double pod;
  pod.reply = {0xEE, 0x12, 0x34};
  attach_test_pod_carrier(pod);
  EXPECT_EQ(interface_type(), kInterfaceUsbPod);
  const bytes frame = {0xAA, 0x55, 0x00, 0x03, 0x07, 0x0A, 0x05};
  usb_pod_exchange(frame, 1350, true);
  EXPECT_EQ(pod.sent, (bytes{0x07, 0x0A, 0x05}));
  EXPECT_EQ(usb_pod_bytes_waiting(), 3);
  std::uint8_t two[2] = {};
  EXPECT_EQ(usb_pod_read(two), 2u);
  EXPECT_EQ(two[0], 0xEE);
  EXPECT_EQ(two[1], 0x12);
  std::uint8_t rest[8] = {};
  EXPECT_EQ(usb_pod_read(rest), 1u);  // stops when the reply is used up
  EXPECT_EQ(rest[0], 0x34);
  EXPECT_EQ(usb_pod_bytes_waiting(), 0);
  // Without acknowledgements nothing is read; a failed send reads nothing either.
  pod.received = false;
  usb_pod_exchange(frame, 100, false);
  EXPECT_FALSE(pod.received);
  pod.send_ok = false;
  usb_pod_exchange(frame, 100, true);
  EXPECT_FALSE(pod.received);
  EXPECT_EQ(usb_pod_status(), 5);
  usb_pod_flush();
  EXPECT_EQ(usb_pod_status(), 0);
  close_port_driver();
  EXPECT_EQ(usb_pod_driver(), kNoPodOpen);
  EXPECT_EQ(usb_pod_status(), -1);
}

TEST_F(port_driver_test, TraceLinesOfEachOutcome) {
  fake_parallel_source par;
  par.bases[0] = 0x378;
  set_parallel_source(&par);
  rescan();
  struct {
    std::uint16_t port;
    const char* line;
  } cases[] = {
      {0, "LOAD_PORT_DRIVER : ACK - Portnum out of RANGE!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"},
      {230, "LOAD_PORT_DRIVER : ACK - Portnum out of RANGE!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"},
      {2, "LOAD_PORT_DRIVER : ACK - BASE_ADDRESS is 0!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    trace_capture trace;
    LOAD_PORT_DRIVER(c.port);
    EXPECT_TRUE(trace_capture::contains("LOAD_PORT_DRIVER(" + std::to_string(c.port) + ")"));
    EXPECT_TRUE(trace_capture::contains("port(1)=$0378"));
    EXPECT_TRUE(trace_capture::contains("port(229)=$0100"));
    EXPECT_TRUE(trace_capture::contains(c.line));
  }
  ASSERT_TRUE(LOAD_PORT_DRIVER(1));
  trace_capture trace;
  EXPECT_TRUE(LOAD_PORT_DRIVER(1));
  EXPECT_TRUE(trace_capture::contains("LOAD_PORT_DRIVER : Port is already open! Exit!"));
}

TEST_F(port_driver_test, ReopenAfterAFailedOpenNamesThePortChosen) {
  set_current_port(193);
  EXPECT_FALSE(LOAD_PORT_DRIVER(193));  // no serial carrier
  EXPECT_EQ(current_port(), 0);
  EXPECT_EQ(port_to_reopen(), 193);
  fake_serial_source serial;
  set_hbx_serial_source(&serial);
  // A port that is not there is no choice: the reopen still names the port chosen before.
  EXPECT_FALSE(LOAD_PORT_DRIVER(4));
  EXPECT_EQ(port_to_reopen(), 193);
  EXPECT_TRUE(LOAD_PORT_DRIVER(port_to_reopen()));
  EXPECT_EQ(serial.last_com, 3);
  EXPECT_FALSE(LOAD_PORT_DRIVER(4));
  EXPECT_TRUE(port_open()) << "the open port stays open";
}

// A packet carrier's driver that claims more than the buffer it was handed.
class overclaiming_carrier : public packet_pod_carrier {
 protected:
  bool send_payload(std::span<const std::uint8_t>) override { return true; }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t) override {
    return static_cast<std::int32_t>(into.size()) + 1;
  }
};

TEST_F(port_driver_test, PacketCarrierFailsAReplyLongerThanItsBuffer) {
  overclaiming_carrier c;
  bytes frame = {0xAA, 0x55, 0x00, 0x01, 0x07};
  c.exchange(frame, 100, true);
  EXPECT_EQ(c.bytes_waiting(), 0);
  EXPECT_EQ(c.status(), packet_pod_carrier::kReplyOverrun);
  c.flush();
  EXPECT_EQ(c.status(), 0);
}

}  // namespace
