#include "link/port_table.h"

#include <gtest/gtest.h>

#include <string>

#include "core/trace_capture.h"
#include "link/port_driver.h"
#include "port_fakes.h"

namespace {

using namespace qdx;
using namespace qdx::testing;

class port_table_test : public link_fixture {};

std::vector<std::uint16_t> present_ports() {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t n = 1; n <= kLastPort; ++n) {
    if (port_base(n) != 0) ports.push_back(n);
  }
  return ports;
}

TEST_F(port_table_test, EmptyMachineOffersOnlyTheSerialPorts) {
  // A configured parallel base has no effect without a port-I/O driver (the library's own
  // ppdev source taken away).
  set_parallel_source(nullptr);
  write_user_store("[Software\\Tarvosk\\Parallel Port]\nvirtuallpt1=0x378\n");
  rescan();
  std::vector<std::uint16_t> ports = present_ports();
  ASSERT_EQ(ports.size(), 39u);
  EXPECT_EQ(ports.front(), 191);
  EXPECT_EQ(ports.back(), 229);
  EXPECT_EQ(port_counts().parallel_ports, 0);
  EXPECT_EQ(port_counts().usb_pods, 0);
  EXPECT_EQ(port_identity(229).view(), "COM39");
  EXPECT_EQ(port_entry(229).range_identifier.view(), "ttyS39");
  EXPECT_EQ(port_entry(229).kind, kPortKindHbx);
}

TEST_F(port_table_test, ParallelPortsFromTheDriverAndTheUserStore) {
  fake_parallel_source par;
  par.bases[0] = 0x378;
  par.pci_cards = {1, 3};
  set_parallel_source(&par);
  write_user_store("[software\\tarvosk\\parallel port]\nVirtualLpt1=0x3BC\nvirtuallpt4=632\n");
  rescan();
  EXPECT_EQ(port_base(1), 0x378);  // the driver's base wins over the user's
  EXPECT_EQ(port_base(4), 632);
  EXPECT_EQ(port_base(2), 0);
  EXPECT_EQ(port_base(11), kPortPresent);
  EXPECT_EQ(port_base(12), 0);
  EXPECT_EQ(port_base(13), kPortPresent);
  EXPECT_EQ(port_counts().parallel_ports, 2);
  EXPECT_EQ(port_counts().pci_cards, 2);
  EXPECT_EQ(port_identity(4).view(), "LPT4");
  EXPECT_EQ(port_identity(13).view(), "PCI3");
}

TEST_F(port_table_test, UsbFamiliesStayWithinTheirRanges) {
  std::vector<fake_pod> many(25, fake_pod{"ID", "Pod", true});
  fake_pod_source pods(many);
  set_pod_source(kPodWinDriver, &pods);
  fake_hbx_usb_source usb;
  usb.tables[kHbxEmbedded] = std::vector<std::string>(12, "SDA");
  usb.tables[kHbxTracePod] = {"TRACE-1"};
  set_hbx_usb_source(&usb);
  rescan();
  EXPECT_EQ(port_base(39), kPortPresent);
  EXPECT_EQ(port_base(40), 0);
  EXPECT_EQ(port_base(41), 0);
  EXPECT_EQ(port_counts().usb_pods, 19);
  EXPECT_EQ(port_base(189), kPortPresent);
  EXPECT_EQ(port_base(190), 0);
  EXPECT_EQ(port_base(161), kPortPresent);
  EXPECT_EQ(port_base(162), 0);
  EXPECT_EQ(port_identity(161).view(), "TRACE-1");
  EXPECT_EQ(port_entry(161).subkind, kHbxTracePod);
}

TEST_F(port_table_test, NetworkDiscoveryFillsTheTwoLists) {
  fake_network_source net;
  net.devices = {
      {1, " 10.1.1.1 ", " Prog A ", "r1"},
      {13, "10.1.1.2", "Excluded", "fafhasdfuiasdhfuiasdn fico shr"},
      {2, "10.1.1.3", "Trace B", "r1"},
      {7, "10.1.1.4", "Other", "r1"},
      {14, "10.1.1.5", "Prog C", "r1"},
  };
  set_hbx_network_source(&net);
  rescan();
  EXPECT_TRUE(net.broadcast_sent);
  ASSERT_EQ(network_programmer_list().size(), 2u);
  ASSERT_EQ(network_trace_pod_list().size(), 1u);
  EXPECT_EQ(port_description(41).view(), "Vorteno on IP 10.1.1.1 (Name=Prog A) (Autodetected)");
  EXPECT_EQ(port_description(42).view(), "Vorteno on IP 10.1.1.5 (Name=Prog C) (Autodetected)");
  EXPECT_EQ(port_description(121).view(), "Plinvaren on IP 10.1.1.3 (Name=Trace B) (Autodetected)");
  EXPECT_EQ(port_identity(41).view(), "Prog A");
  EXPECT_EQ(port_ip_address(41).view(), "10.1.1.1");
  EXPECT_EQ(port_ip_address(121).view(), "10.1.1.3");
  EXPECT_EQ(port_ip_address(21).view(), "");
  EXPECT_EQ(port_base(43), 0);
}

TEST_F(port_table_test, ScanBindsTheChosenNetworkCardOnlyWhenItDiffers) {
  fake_network_source net;
  set_hbx_network_source(&net);
  host.profile[{"STARTUP", "SPECIFY_NETWORKCARD_ENABLED"}] = "1";
  host.profile[{"STARTUP", "SPECIFY_NETWORKCARD"}] = " 192.168.5.5 ";
  rescan();
  ASSERT_EQ(net.binds.size(), 1u);
  EXPECT_EQ(net.binds[0], "192.168.5.5");
  net.bound = "192.168.5.5";
  rescan();
  EXPECT_EQ(net.binds.size(), 1u);
  host.profile[{"STARTUP", "SPECIFY_NETWORKCARD_ENABLED"}] = "0";
  net.bound = "";
  rescan();
  EXPECT_EQ(net.binds.size(), 1u);
}

TEST_F(port_table_test, UserAddressIsOfferedAsProgrammerAndTracePod) {
  write_user_store("[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\n");
  rescan();
  EXPECT_EQ(port_description(41).view(), "Vorteno on IP 10.0.0.5 (User Specified)");
  EXPECT_EQ(port_description(121).view(), "Plinvaren on IP 10.0.0.5 (User Specified)");
  EXPECT_EQ(port_identity(41).view(), "10.0.0.5");
  EXPECT_EQ(port_identity(121).view(), "10.0.0.5");
  EXPECT_EQ(port_entry(41).unique_id.view(), "");
  // The same address again adds nothing.
  add_user_device(" 10.0.0.5 ");
  EXPECT_EQ(network_programmer_list().size(), 1u);
}

TEST_F(port_table_test, FindPortByIdentity) {
  write_user_store("[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\n");
  fake_pod_source pods({{"SN-1", "Pod One", true}});
  set_pod_source(kPodFtdi, &pods);
  rescan();
  struct find_case {
    const char* name;
    std::uint16_t from;
    bool add;
    const char* identity;
    bool found;
    std::uint16_t port;  // afterwards
  };
  const find_case cases[] = {
      {"unique id within the family, any case", 191, false, " com3 ", true, 193},
      {"unique id outside the searched family", 5, false, "COM3", false, 5},
      {"kind 4 searches every family", 6, false, "COM3", true, 193},
      {"range identifier needs the same family", 6, false, "ttyS3", false, 6},
      {"range identifier within the family", 229, false, "ttyS3", true, 193},
      {"a pod by its id", 30, false, "SN-1", true, 21},
      {"a pod by its range identifier", 39, false, "USB1", true, 21},
      {"secondary id (the address) within the family", 99, false, "10.0.0.5", true, 41},
      {"trace pods search their own family", 150, false, "10.0.0.5", true, 121},
      {"an added address", 41, true, "192.168.1.20", true, 42},
      {"not an address: nothing added", 41, true, "192.168.1.300", false, 41},
      {"add flag outside the network families", 21, true, "192.168.1.21", false, 21},
      {"an empty name finds nothing", 6, false, "", false, 6},
  };
  for (const find_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = c.from;
    EXPECT_EQ(find_port_by_identity(0, c.add, c.identity, port), c.found);
    EXPECT_EQ(port, c.port);
  }
  EXPECT_EQ(network_programmer_list().size(), 2u);
  EXPECT_EQ(network_trace_pod_list().size(), 2u);
}

TEST_F(port_table_test, DescriptionsOfAbsentAndInvalidPorts) {
  rescan();
  const std::pair<std::int32_t, const char*> cases[] = {
      {230, "Port230 is Invalid."},
      {20, "Port20 is Invalid."},
      {0, "Port0 is Invalid."},
      {190, "Port190 is Invalid."},
      {3, "LPT3 : Parallel Port 3 (Not Detected)"},
      {11, "PCI1 : BDM Kestrovin Card 1 (Not Detected)"},
      {21, "USB1 : Not Detected."},
      {45, "Ethernet Device : Not Detected."},
      {125, "Ethernet Device : Not Detected."},
      {101, "USB1 : Not Detected."},
      {165, "USB5 : Not Detected."},
      {181, "USB1 : Not Detected."},
      {191, "COM1 : Serial Port 1"},
      {229, "COM39 : Serial Port 39"},
  };
  for (const auto& [port, text] : cases) {
    SCOPED_TRACE(port);
    EXPECT_EQ(port_description(port).view(), text);
  }
}

TEST_F(port_table_test, DescriptionsOfPresentPorts) {
  fake_parallel_source par;
  par.bases[1] = 0x278;
  par.pci_cards = {2};
  set_parallel_source(&par);
  fake_pod_source pods({
      {"A1", "USB-QM-12 REF : Board DEMO", true},
      {"X9", "TK : USB FX REV B", true},
      {"Z", "TK : Pod (FS) Rev2", true},
      {"V", "TK : Void-5174 rev 1", true},
      {"P", "USB-QM-12 : Plain", true},
  });
  set_pod_source(kPodWinDriver, &pods);
  fake_hbx_usb_source usb;
  usb.tables[kHbxProgrammer] = {"VP-1"};
  usb.tables[kHbxTracePod] = {"TP-1"};
  usb.tables[kHbxEmbedded] = {"SDA-1"};
  set_hbx_usb_source(&usb);
  rescan();
  const std::pair<std::int32_t, const char*> cases[] = {
      {2, "LPT2 : Parallel Port 2 (Address 0278)"},
      {12, "PCI2 : BDM Kestrovin Card 2 (Address 00000100)"},
      {21, "Board DEMO on USB1 (Name=A1) (Autodetected) *"},
      {22, "TK : Quillmark Trennavar FX REV B on USB2 (Name=X9) (Autodetected)"},
      {23, "TK : Quillmark Trennavar Rev2 on USB3 (Name=Z) (Autodetected)"},
      {24, "TK : Quillmark ARM rev 1 on USB4 (Name=V) (Autodetected)"},
      {25, "Plain on USB5 (Name=P) (Autodetected)"},
      {101, "Vorteno on USB1 (Name=VP-1) (Autodetected)"},
      {161, "Plinvaren on USB1 (Name=TP-1) (Autodetected)"},
      {181, "OpenSDA on USB1 (Name=SDA-1) (Autodetected)"},
  };
  for (const auto& [port, text] : cases) {
    SCOPED_TRACE(port);
    EXPECT_EQ(port_description(port).view(), text);
  }
}

TEST_F(port_table_test, IpAddressTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.5", true}, {"255.255.255.255", true},
      {"0.0.0.0", true},  {"192.168.1.300", false},
      {"1.2.3", false},   {"1.2.3.4.5", false},
      {"1..3.4", false},  {"1.2.3.4.", false},
      {"a.b.c.d", false}, {" 1.2.3.4", false},
      {"", false},        {"99999999999.1.1.1", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_ip_address_text(text), valid);
  }
}

TEST_F(port_table_test, FullNetworkListsTakeNoMore) {
  // One device over each cap, and a user address on top: the lists stop at 59 and 39.
  fake_network_source net;
  for (int i = 1; i <= 60; ++i) {
    std::string a = "10.2.0." + std::to_string(i);
    net.devices.push_back({1, a, "Prog", "r1"});
  }
  for (int i = 1; i <= 40; ++i) {
    std::string a = "10.3.0." + std::to_string(i);
    net.devices.push_back({2, a, "Trace", "r1"});
  }
  set_hbx_network_source(&net);
  write_user_store("[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\n");
  rescan();
  EXPECT_EQ(network_programmer_list().size(), 59u);
  EXPECT_EQ(network_trace_pod_list().size(), 39u);
  EXPECT_EQ(port_ip_address(99).view(), "10.2.0.59");
  EXPECT_EQ(port_base(100), 0);
  EXPECT_EQ(port_ip_address(159).view(), "10.3.0.39");
  EXPECT_EQ(port_base(160), 0);
  EXPECT_EQ(port_counts().network_programmers, 59);
  EXPECT_EQ(port_counts().network_trace_pods, 39);
}

TEST_F(port_table_test, UserAddressesAreReadByNameAndChecked) {
  trace_capture trace;
  write_user_store(
      "[Software\\Tarvosk\\Ethernet IP]\n"
      "virtualip3=10.0.0.3\n"
      "virtualip1= 10.0.0.1 \n"
      "virtualip2=not.an.address\n"
      "virtualip7=10.0.0.7\n"
      "virtualip9=192.168.1.300\n"
      "other=10.0.0.99\n"
      "virtualip1=10.0.0.100\n");
  rescan();
  // The numbering has gaps and the values stand out of order; every valid address is offered,
  // in the order of its number, and nothing else.
  std::vector<std::string> offered;
  for (const network_device_entry& e : network_programmer_list()) offered.emplace_back(e.address.view());
  EXPECT_EQ(offered, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.7"}));
  EXPECT_EQ(count_user_ip_addresses(), 3);
  EXPECT_EQ(read_user_ip_address(3).view(), "10.0.0.7");
  EXPECT_EQ(read_user_ip_address(4).view(), "");
  EXPECT_TRUE(trace_capture::contains("virtualip2 is not an IP address: not.an.address"));
  EXPECT_TRUE(trace_capture::contains("virtualip9 is not an IP address: 192.168.1.300"));
}

TEST_F(port_table_test, ManyUserValuesStillFillTheLists) {
  std::string text = "[Software\\Tarvosk\\Ethernet IP]\n";
  for (int i = 1; i <= 1000; ++i) {
    text += "virtualip" + std::to_string(i) + "=10.4." + std::to_string(i / 250) + "." +
            std::to_string(i % 250) + "\n";
  }
  write_user_store(text);
  rescan();
  EXPECT_EQ(network_programmer_list().size(), 59u);
  EXPECT_EQ(network_trace_pod_list().size(), 39u);
  EXPECT_EQ(port_ip_address(41).view(), "10.4.0.1");
}

TEST_F(port_table_test, ScanClosesTheOpenPortFirst) {
  fake_pod_source pods({{"SN-1", "Pod", true}});
  set_pod_source(kPodWinDriver, &pods);
  rescan();
  ASSERT_TRUE(LOAD_PORT_DRIVER(21));
  ASSERT_TRUE(port_open());
  int closes = pods.close_calls;
  rescan();
  EXPECT_FALSE(port_open());
  EXPECT_GT(pods.close_calls, closes);
  EXPECT_EQ(usb_pod_driver(), kNoPodOpen);
}

TEST_F(port_table_test, DetailTextIsTheAddressOrNamePartOfTheDescription) {
  fake_parallel_source par;
  par.bases[0] = 0x378;
  par.pci_cards = {1};
  set_parallel_source(&par);
  fake_pod_source pods({{"SN-7", "Pod", true}});
  set_pod_source(kPodWinDriver, &pods);
  fake_hbx_usb_source usb;
  usb.tables[0] = {"PROG-1"};
  usb.tables[1] = {"TRACE-1"};
  usb.tables[2] = {"SDA-1"};
  set_hbx_usb_source(&usb);
  write_user_store("[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\n");
  rescan();
  const std::pair<std::int32_t, const char*> cases[] = {
      {1, "0378"}, {11, "00000100"}, {21, "SN-7"},    {41, "10.0.0.5"}, {101, "PROG-1"},
      {121, "10.0.0.5"}, {161, "TRACE-1"}, {181, "SDA-1"}, {193, "COM3"}, {0, ""},
      {20, ""},  {230, ""},
  };
  for (const auto& [port, text] : cases) {
    SCOPED_TRACE(port);
    short_string detail = port_detail_text(port, port_base(static_cast<std::uint16_t>(port)));
    EXPECT_EQ(detail.view(), text);
    if (!detail.empty() && port != 193) {
      EXPECT_NE(std::string(port_description(port).view()).find(detail.view()), std::string::npos);
    }
  }
}

}  // namespace
