#include "link/connection_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/trace_capture.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "port_fakes.h"
#include "qdxdsc/qdxdsc.h"

namespace {

using namespace qdx;
using namespace qdx::testing;
using profile_map = std::map<std::pair<std::string, std::string>, std::string>;

class connection_settings_test : public link_fixture {
 protected:
  std::string saved(const std::string& section, const std::string& key) {
    auto it = host.profile.find({section, key});
    return it == host.profile.end() ? "<absent>" : it->second;
  }
};

std::vector<std::uint16_t> sent_speeds;
void record_speed(std::uint16_t value) {
  sent_speeds.push_back(value);
}

TEST_F(connection_settings_test, EmptyProfileGivesTheDefaults) {
  load_connection_settings();
  EXPECT_EQ(current_port(), kDefaultPort);
  EXPECT_EQ(interface_selection(), kSelectSerial);
  EXPECT_EQ(configured_link_speeds(), (link_speeds{24, 0, 0, 22, 22, 14, 0}));
  EXPECT_EQ(get_link_speeds(), configured_link_speeds());
  power_settings p = connection_power_settings();
  EXPECT_EQ(p.use_relays, 1);
  EXPECT_EQ(p.power_off_on_exit, 0);
  EXPECT_EQ(p.voltage_code, 255);
  EXPECT_EQ(p.hbx_power_down_delay_ms, 250);
  EXPECT_EQ(p.hbx_power_up_delay_ms, 250);
  EXPECT_EQ(p.pod_power_up_delay_ms, 1000);
  EXPECT_EQ(p.pod_power_down_delay_ms, 250);
  EXPECT_EQ(io_delay_count(), 0);
  EXPECT_EQ(reset_delay(), 0);
  EXPECT_TRUE(show_connection_assistant_setting());
  EXPECT_FALSE(attach_to_running_target());
}

TEST_F(connection_settings_test, RoundTripThroughTheProfile) {
  const profile_map stored = {
      {{"STARTUP", "IO_DELAY_CNT"}, "3"},
      {{"STARTUP12", "show_hstep_assembly_details_new"}, "1"},
      {{"STARTUP", "eclipse_show_connection_assistant"}, "0"},
      {{"STARTUP", "FREQ_FX"}, "1"},
      {{"STARTUP", "FREQ_NORMAL"}, "2"},
      {{"STARTUP", "FREQ_OSJTAG"}, "3"},
      {{"STARTUP", "FREQ_VORTENO"}, "255"},
      {{"STARTUP", "FREQ_PLINVAREN"}, "4095"},
      {{"STARTUP", "FREQ_KESTROVIN"}, "6"},
      {{"STARTUP", "FREQ_OPENSDA"}, "7"},
      {{"STARTUP", "RESET_DELAY"}, "150"},
      {{"STARTUP", "PORT"}, "195"},
      {{"STARTUP", "PORT_NAME_STRING"}, "COM5"},
      {{"STARTUP", "interface_selection"}, "3"},
      {{"STARTUP", "USE_VORTENOPRO_RELAYS"}, "0"},
      {{"STARTUP", "VortenoPro_poweroffonexit"}, "1"},
      {{"STARTUP", "VortenoPro_currentvoltage"}, "33"},
      {{"STARTUP", "VortenoPro_PowerDownDelay"}, "11"},
      {{"STARTUP", "VortenoPro_PowerUpDelay"}, "12"},
      {{"STARTUP", "Quillmark_PowerUpDelay"}, "13"},
      {{"STARTUP", "Quillmark_PowerDownDelay"}, "14"},
      {{"STARTUP", "CPUTARGETTYPENAME"}, "DSC56F8xxx"},
  };
  host.profile = stored;
  host.profile[{"CWDBG", "Connect"}] = "1";
  load_connection_settings();
  EXPECT_TRUE(attach_to_running_target());
  EXPECT_EQ(current_port(), 195);
  EXPECT_EQ(io_delay_count(), 3);
  host.profile.clear();
  save_connection_settings();
  profile_map expected = stored;
  expected[{"STARTUP", "SHOWDIALOG"}] = "1";
  EXPECT_EQ(host.profile, expected);  // Connect is read only
}

TEST_F(connection_settings_test, StoredPortNumbers) {
  struct port_case {
    const char* stored;
    const char* name;
    std::uint16_t loaded;
  };
  const port_case cases[] = {
      {"40", "", 41},     {"0", "", 1},          {"100", "", 101},
      {"190", "", 191},   {"25", "", 25},        {"5", "COM3", 5},
      {"6", "COM3", 193}, {"229", "ttyS2", 192}, {"70000", "", 4464},  // kept in 16 bits
  };
  for (const port_case& c : cases) {
    SCOPED_TRACE(c.stored);
    host.profile = {{{"STARTUP", "PORT"}, c.stored}, {{"STARTUP", "PORT_NAME_STRING"}, c.name}};
    load_connection_settings();
    EXPECT_EQ(current_port(), c.loaded);
  }
}

TEST_F(connection_settings_test, NetworkPortFallsBackToTheStoredAddress) {
  host.profile = {{{"STARTUP", "PORT"}, "45"}, {{"PORT", "IP"}, "10.9.8.7"}};
  load_connection_settings();
  EXPECT_EQ(current_port(), 41);
  EXPECT_EQ(port_ip_address(41).view(), "10.9.8.7");
}

TEST_F(connection_settings_test, SpeedCodes) {
  const std::pair<std::int32_t, std::int32_t> to_code[] = {
      {0, 0},    {31, 31},   {32, 32},   {63, 32},   {64, 33},   {127, 33}, {255, 34}, {511, 35},
      {512, 36}, {1023, 36}, {2047, 37}, {2048, 38}, {4095, 38}, {4096, 0}, {-1, 0},
  };
  for (const auto& [value, code] : to_code) {
    SCOPED_TRACE(value);
    EXPECT_EQ(speed_value_to_code(value), code);
  }
  struct store_case {
    std::int32_t selection;
    std::int32_t port;
    std::int32_t code;
    std::int32_t read_port;  // read back through get_port_speed
    std::int32_t stored;
  };
  const store_case cases[] = {
      {kSelectSerial, 195, 32, 195, 63},         {kSelectSerial, 50, 38, 100, 4095},
      {kSelectNetwork, 0, 45, 0, 4095},          {kSelectUsbPod, 30, 32, 30, 32},
      {kSelectUsbProgrammer, 130, 33, 170, 127}, {kSelectEmbedded, 185, 5, 0, 5},
      {kSelectParallel, 15, 9, 19, 9},
  };
  for (const store_case& c : cases) {
    SCOPED_TRACE(c.port);
    set_interface_selection(c.selection);
    set_port_speed(c.selection, c.port, c.code);
    EXPECT_EQ(get_port_speed(c.selection, c.read_port), c.stored);
  }
  set_interface_selection(kSelectSerial);
  link_speeds before = configured_link_speeds();
  set_port_speed(kSelectSerial, 5, 3);  // ports 1-10 keep no speed
  EXPECT_EQ(configured_link_speeds(), before);
  EXPECT_EQ(get_port_speed(kSelectSerial, 5), 0);
  EXPECT_EQ(get_port_speed(kSelectTracePodNetwork, 0), configured_link_speeds().FREQ_PLINVAREN);
  EXPECT_EQ(get_port_speed(7, 0), 0);
}

TEST_F(connection_settings_test, PodSpeedFollowsThePodName) {
  fake_pod_source pods({{"A", "OSJTAG thing", true}, {"B", "Pod fx", true}, {"C", "Pod", true}});
  set_pod_source(kPodWinDriver, &pods);
  rescan();
  link_speeds s = configured_link_speeds();
  EXPECT_EQ(get_port_speed(kSelectUsbPod, 21), s.FREQ_OSJTAG);
  EXPECT_EQ(get_port_speed(kSelectUsbPod, 22), s.FREQ_FX);
  EXPECT_EQ(get_port_speed(kSelectUsbPod, 23), s.FREQ_NORMAL);
}

TEST_F(connection_settings_test, AppliedSpeedGoesToTheOpenInterface) {
  sent_speeds.clear();
  set_shift_speed_sender(record_speed);
  link_speeds speeds{1, 2, 3, 4, 5, 6, 7};
  set_link_speeds(speeds);  // nothing open: nothing sent
  EXPECT_TRUE(sent_speeds.empty());
  EXPECT_EQ(get_link_speeds(), speeds);
  idle_pod pod;
  attach_test_pod_carrier(pod, kPodWinDriver);
  set_link_speeds(speeds);
  attach_test_pod_carrier(pod, kPodOsbdm);
  set_link_speeds(speeds);  // the OSBDM library takes no speed
  idle_hbx hbx;
  attach_test_hbx_carrier(hbx, kHbxTracePod);
  set_link_speeds(speeds);
  attach_test_hbx_carrier(hbx, kHbxEmbedded);
  reset_link_speeds();
  EXPECT_EQ(sent_speeds, (std::vector<std::uint16_t>{2, 5, 0}));
  set_shift_speed_sender(nullptr);
}

// A port that fails to open is saved as the port chosen, with its identity, not as port 0.
TEST_F(connection_settings_test, FailedOpenKeepsTheSavedPort) {
  host.profile = {{{"STARTUP", "PORT"}, "193"}, {{"STARTUP", "PORT_NAME_STRING"}, "COM3"}};
  load_connection_settings();
  ASSERT_EQ(current_port(), 193);
  EXPECT_FALSE(LOAD_PORT_DRIVER(193));  // no serial carrier yet
  EXPECT_EQ(current_port(), 0);
  save_connection_settings();
  EXPECT_EQ(saved("STARTUP", "PORT"), "193");
  EXPECT_EQ(saved("STARTUP", "PORT_NAME_STRING"), "COM3");
}

TEST_F(connection_settings_test, AbsentPortKeepsItsIdentity) {
  host.profile = {{{"STARTUP", "PORT"}, "25"}, {{"STARTUP", "PORT_NAME_STRING"}, "POD-SN-7"}};
  load_connection_settings();
  EXPECT_FALSE(LOAD_PORT_DRIVER(25));  // the pod is not plugged in
  save_connection_settings();
  EXPECT_EQ(saved("STARTUP", "PORT"), "25");
  EXPECT_EQ(saved("STARTUP", "PORT_NAME_STRING"), "POD-SN-7");
}

TEST_F(connection_settings_test, LaterFailureSavesThePortLastOpened) {
  fake_pod_source pods({{"SN-1", "Pod", true}, {"SN-2", "Pod", false}});
  set_pod_source(kPodWinDriver, &pods);
  load_connection_settings();  // port 21
  ASSERT_TRUE(LOAD_PORT_DRIVER(21));
  EXPECT_FALSE(LOAD_PORT_DRIVER(22));
  save_connection_settings();
  EXPECT_EQ(saved("STARTUP", "PORT"), "21");
  EXPECT_EQ(saved("STARTUP", "PORT_NAME_STRING"), "SN-1");
  // A port with no identity at all is saved with an empty one.
  set_current_port(25);
  save_connection_settings();
  EXPECT_EQ(saved("STARTUP", "PORT"), "25");
  EXPECT_EQ(saved("STARTUP", "PORT_NAME_STRING"), "");
}

// Values the link would send cut to 16 or 8 bits fall back to their defaults, with a trace line.
TEST_F(connection_settings_test, OutOfRangeValuesFallBackToTheirDefaults) {
  struct range_case {
    const char* key;
    const char* stored;
    std::int32_t (*read)();
    std::int32_t expected;
  };
  const range_case cases[] = {
      {"FREQ_NORMAL", "-1", [] { return configured_link_speeds().FREQ_NORMAL; }, 0},
      {"FREQ_NORMAL", "65560", [] { return configured_link_speeds().FREQ_NORMAL; }, 0},
      {"FREQ_NORMAL", "38", [] { return configured_link_speeds().FREQ_NORMAL; }, 38},
      {"FREQ_FX", "39", [] { return configured_link_speeds().FREQ_FX; }, 24},
      {"FREQ_KESTROVIN", "40", [] { return configured_link_speeds().FREQ_KESTROVIN; }, 14},
      {"FREQ_VORTENO", "4095", [] { return configured_link_speeds().FREQ_VORTENO; }, 4095},
      {"FREQ_VORTENO", "63", [] { return configured_link_speeds().FREQ_VORTENO; }, 63},
      {"FREQ_VORTENO", "50", [] { return configured_link_speeds().FREQ_VORTENO; }, 22},
      {"FREQ_PLINVAREN", "4096", [] { return configured_link_speeds().FREQ_PLINVAREN; }, 22},
      {"FREQ_OPENSDA", "-5", [] { return configured_link_speeds().FREQ_OPENSDA; }, 0},
      {"VortenoPro_currentvoltage", "256",
       [] { return connection_power_settings().voltage_code; }, 255},
      {"VortenoPro_currentvoltage", "33",
       [] { return connection_power_settings().voltage_code; }, 33},
      {"USE_VORTENOPRO_RELAYS", "256",
       [] { return std::int32_t{connection_power_settings().use_relays}; }, 1},
      {"VortenoPro_poweroffonexit", "-1",
       [] { return std::int32_t{connection_power_settings().power_off_on_exit}; }, 0},
      {"Quillmark_PowerUpDelay", "-1",
       [] { return connection_power_settings().pod_power_up_delay_ms; }, 1000},
      {"VortenoPro_PowerDownDelay", "2147484",
       [] { return connection_power_settings().hbx_power_down_delay_ms; }, 250},
      {"VortenoPro_PowerUpDelay", "2147483",
       [] { return connection_power_settings().hbx_power_up_delay_ms; }, 2147483},
      {"RESET_DELAY", "65536", [] { return std::int32_t{reset_delay()}; }, 0},
      {"IO_DELAY_CNT", "-3", [] { return std::int32_t{io_delay_count()}; }, 0},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    fresh_library::SetUp();
    host.install();
    trace_capture trace;
    host.profile = {{{"STARTUP", c.key}, c.stored}};
    load_connection_settings();
    EXPECT_EQ(c.read(), c.expected);
    bool refused = std::to_string(c.expected) != c.stored;
    EXPECT_EQ(trace_capture::contains(std::string("Setting ") + c.key + "=" + c.stored +
                                      " is out of range"),
              refused);
  }
}

// The profile is read and written key by key in a fixed order (the host may depend on it).
TEST_F(connection_settings_test, LoadAndSaveGoInTheirOrder) {
  load_connection_settings();
  std::vector<std::string> read;
  for (const auto& call : host.get_calls) {
    if (call.key != "SPECIFY_NETWORKCARD_ENABLED") read.push_back(call.key);
  }
  const std::vector<std::string> load_order = {
      "IO_DELAY_CNT", "show_hstep_assembly_details_new", "Connect",
      "eclipse_show_connection_assistant", "FREQ_FX", "FREQ_NORMAL", "FREQ_OSJTAG",
      "FREQ_VORTENO", "FREQ_PLINVAREN", "FREQ_KESTROVIN", "FREQ_OPENSDA", "RESET_DELAY", "PORT",
      "PORT_NAME_STRING", "interface_selection", "USE_VORTENOPRO_RELAYS",
      "VortenoPro_poweroffonexit", "VortenoPro_currentvoltage", "VortenoPro_PowerDownDelay",
      "VortenoPro_PowerUpDelay", "Quillmark_PowerUpDelay", "Quillmark_PowerDownDelay",
      "CPUTARGETTYPENAME"};
  EXPECT_EQ(read, load_order);
  host.put_order.clear();
  save_connection_settings();
  std::vector<std::string> written;
  for (const auto& [section, key] : host.put_order) written.push_back(key);
  const std::vector<std::string> save_order = {
      "show_hstep_assembly_details_new", "eclipse_show_connection_assistant",
      "CPUTARGETTYPENAME", "USE_VORTENOPRO_RELAYS", "VortenoPro_poweroffonexit",
      "VortenoPro_currentvoltage", "VortenoPro_PowerDownDelay", "VortenoPro_PowerUpDelay",
      "Quillmark_PowerDownDelay", "Quillmark_PowerUpDelay", "IO_DELAY_CNT", "FREQ_FX",
      "FREQ_NORMAL", "FREQ_OSJTAG", "FREQ_VORTENO", "FREQ_PLINVAREN", "FREQ_KESTROVIN",
      "FREQ_OPENSDA", "RESET_DELAY", "PORT", "PORT_NAME_STRING", "interface_selection",
      "SHOWDIALOG"};
  EXPECT_EQ(written, save_order);
}

// Loading sends the speed of the open port at once, while the link holds.
TEST_F(connection_settings_test, LoadSendsTheOpenPortsSpeed) {
  sent_speeds.clear();
  set_shift_speed_sender(record_speed);
  idle_pod pod;
  attach_test_pod_carrier(pod, kPodWinDriver);
  host.profile = {{{"STARTUP", "FREQ_NORMAL"}, "7"}};
  load_connection_settings();
  EXPECT_EQ(sent_speeds, (std::vector<std::uint16_t>{7}));
  set_HS_ERROR(kLinkFailed);
  load_connection_settings();  // a failed link takes nothing
  EXPECT_EQ(sent_speeds.size(), 1u);
  set_shift_speed_sender(nullptr);
}

TEST_F(connection_settings_test, SpeedElementsAtTheRangeEdges) {
  set_interface_selection(kSelectUsbPod);
  set_port_speed(0, 11, 1);   // FREQ_KESTROVIN
  set_port_speed(0, 119, 2);  // FREQ_VORTENO
  set_port_speed(0, 120, 3);  // FREQ_PLINVAREN
  set_port_speed(0, 180, 4);  // FREQ_OPENSDA
  link_speeds s = configured_link_speeds();
  EXPECT_EQ(s, (link_speeds{24, 0, 0, 2, 3, 1, 4}));
  const std::pair<std::int32_t, std::int32_t> reads[] = {
      {10, 0}, {11, 1}, {19, 1}, {39, 0}, {40, 2}, {119, 2}, {120, 3},
      {179, 3}, {180, 4}, {189, 4}, {190, 2}, {229, 2}, {230, 0},
  };
  for (const auto& [port, value] : reads) {
    SCOPED_TRACE(port);
    EXPECT_EQ(get_port_speed(99, port), port == 230 ? 4 : value);  // 230: by the selection
  }
  set_interface_selection(kSelectSerial);
}

// A stored port that fails to open is reopened by recovery as itself, never as port 0 (which
// LOAD_PORT_DRIVER turns into 21), and saved as itself.
std::int32_t choose_port(bool) {
  return kAssistantPortChosen;
}
void identify_again() {
  link_begin_identification();
}
bool connects() {
  return true;
}

TEST_F(connection_settings_test, RecoveryReopensTheStoredPortAfterAFailedOpen) {
  host.profile = {{{"STARTUP", "PORT"}, "193"}, {{"STARTUP", "PORT_NAME_STRING"}, "COM3"}};
  load_connection_settings();
  ASSERT_FALSE(LOAD_PORT_DRIVER(193));  // no serial carrier
  ASSERT_EQ(current_port(), 0);
  set_link_recovery_steps({choose_port, identify_again, connects});
  set_HS_ERROR(kLinkFailed);
  EXPECT_FALSE(HS_GOOD());  // the reopen fails again: still port 0, not 21
  EXPECT_EQ(current_port(), 0);
  save_connection_settings();
  EXPECT_EQ(saved("STARTUP", "PORT"), "193");
  EXPECT_EQ(saved("STARTUP", "PORT_NAME_STRING"), "COM3");
  // The line is back: recovery opens COM3 itself.
  fake_serial_source serial;
  set_hbx_serial_source(&serial);
  set_HS_ERROR(kLinkFailed);
  EXPECT_FALSE(HS_GOOD());
  EXPECT_EQ(serial.last_com, 3);
  EXPECT_EQ(current_port(), 193);
  EXPECT_TRUE(port_open());
  set_link_recovery_steps({});
}

}  // namespace

namespace {

using namespace qdx;
using namespace qdx::testing;

class connection_settings_save_test : public link_fixture {};

// Saving before the settings were read would write the built-in defaults over the profile.
TEST_F(connection_settings_save_test, NothingIsSavedBeforeTheSettingsWereRead) {
  host.profile = {{{"STARTUP", "PORT"}, "195"}};
  save_connection_settings();
  EXPECT_EQ(host.profile.size(), 1u);
  load_connection_settings();
  set_current_port(192);
  close_interface();
  EXPECT_EQ((host.profile[{"STARTUP", "PORT"}]), "192");
  EXPECT_EQ((host.profile[{"STARTUP", "SHOWDIALOG"}]), "1");
}

}  // namespace
