// FTDI pods through the simulated FTDI library beside this program (loaded at start-up by its
// file name), and the real library of our own over libftdi1.
#include "link/ftdi_pods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/host_double.h"
#include "child_process.h"
#include "core/trace_capture.h"
#include "fresh_library.h"
#include "idcode_batch.h"
#include "link/ftdi_api.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "permission_checks.h"
#include "platform/shared_library_loader.h"
#include "sim_libraries.h"

namespace qdx {
namespace {

class ftdi_pods_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    sim.clear();
    host.install();
  }
  void TearDown() override { close_port_driver(); }

  // Pods with qualifying texts, listed with the scan's prefixes.
  void attach_listed(int n) {
    for (int i = 0; i < n; ++i) {
      std::string serial = "TKNOTSUPPORTED" + std::to_string(i);
      sim.attach(serial.c_str(), "TVK Pod");
    }
    ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
  }

  testing::sim_ftdi_library sim;
  host_double host;
};

TEST_F(ftdi_pods_test, the_library_beside_the_program_loads_at_start_up) {
  EXPECT_TRUE(ftdi_usable());
  EXPECT_EQ(ftdi_loaded_file(), platform::own_directory_file(kFtdiLibraryFile));
}

TEST_F(ftdi_pods_test, listing_filters) {
  struct listing_case {
    const char* name;
    const char* serial;
    const char* description;
    bool listed;
  };
  const listing_case cases[] = {
      {"serial prefix in lower case", "tknotsupported123", "TVK Pod", true},
      {"another serial number", "FT123456", "TVK Pod", false},
      {"another description", "TKNOTSUPPORTED1", "Dual RS232", false},
      {"description prefix in lower case", "TKNOTSUPPORTED2", "tvk pod", true},
      {"serial shorter than the prefix", "TKNOT", "TVK Pod", false},
      {"both texts exactly the prefixes", "TKNOTSUPPORTED", "TVK", true},
      {"description shorter than the prefix", "TKNOTSUPPORTED3", "TV", false},
  };
  for (const listing_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    sim.attach(c.serial, c.description);
    ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
    ASSERT_EQ(ftdi_device_count(), c.listed ? 1 : 0);
    if (c.listed) {
      EXPECT_EQ(ftdi_serial_number(1).view(), c.serial);
      EXPECT_EQ(ftdi_description(1).view(), c.description);
    }
  }
}

TEST_F(ftdi_pods_test, listing_limits) {
  struct limit_case {
    const char* name;
    int attached;
    std::string description;
    int listed;
    std::string kept;
  };
  const std::string longest(63, 'D');  // what the library writes at most, its zero aside
  const limit_case cases[] = {
      {"nineteen of twenty pods", 20, "TVK Pod", 19, "TVK Pod"},
      {"a description cut to 49 characters", 1, "TVK" + longest, 1, ("TVK" + longest).substr(0, 49)},
      {"none attached", 0, "TVK Pod", 0, ""},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    for (int i = 0; i < c.attached; ++i) {
      sim.attach(("TKNOTSUPPORTED" + std::to_string(i)).c_str(), c.description.c_str());
    }
    ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
    EXPECT_EQ(ftdi_device_count(), c.listed);
    EXPECT_EQ(ftdi_description(c.listed).view(), c.kept);
    EXPECT_EQ(ftdi_description(c.listed + 1).view(), "");
  }
}

// A library that claims more devices than any machine holds keeps the scan walking no longer
// than the limit allows; the pods it does know are listed.
TEST_F(ftdi_pods_test, a_count_claimed_beyond_any_machine_is_walked_to_the_limit_only) {
  sim.attach("TKNOTSUPPORTED0", "TVK Pod");
  sim.claim_count(0x00E4C400);
  ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
  EXPECT_EQ(ftdi_device_count(), 1);
  // One serial number per device asked about, one description for the listed pod.
  EXPECT_EQ(sim.listing_calls(), static_cast<std::uint32_t>(kFtdiMaxListedDevices) + 1);
}

TEST_F(ftdi_pods_test, opening_by_serial_number_sets_time_outs_and_latency) {
  attach_listed(2);
  ASSERT_TRUE(ftdi_open_device(2));
  EXPECT_TRUE(ftdi_device_open());
  EXPECT_EQ(sim.is_open(1), 1);
  EXPECT_EQ(sim.call_log(), "FT_SetTimeouts 3000 3000\nFT_SetLatencyTimer 1\n");
  // Out of range: refused without touching the open pod.
  EXPECT_FALSE(ftdi_open_device(0));
  EXPECT_FALSE(ftdi_open_device(3));
  EXPECT_EQ(sim.is_open(1), 1);
  // Opening another closes the first.
  ASSERT_TRUE(ftdi_open_device(1));
  EXPECT_EQ(sim.is_open(0), 1);
  EXPECT_EQ(sim.is_open(1), 0);
  ftdi_close_device();
  EXPECT_EQ(sim.is_open(0), 0);
  EXPECT_EQ(ftdi_bytes_waiting(), 0);
}

TEST_F(ftdi_pods_test, a_list_build_closes_the_open_pod) {
  attach_listed(1);
  ASSERT_TRUE(ftdi_open_device(1));
  ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
  EXPECT_FALSE(ftdi_device_open());
  EXPECT_EQ(sim.is_open(0), 0);
}

TEST_F(ftdi_pods_test, the_flush_resets_purges_reads_the_user_area_and_waits) {
  attach_listed(1);
  pod_carrier* carrier = get_pod_source(kPodFtdi)->open(1);
  ASSERT_NE(carrier, nullptr);
  trace_capture trace;
  carrier->flush();
  std::string log = sim.call_log();
  const std::string reset = "FT_ResetDevice\nFT_Purge 1\nFT_Purge 2\nFT_EE_UARead 1\n";
  ASSERT_GE(log.size(), reset.size());
  EXPECT_EQ(log.substr(log.size() - reset.size()), reset);
  EXPECT_EQ(ftdi_last_status(), ftdi_api::kOk);
  EXPECT_TRUE(trace_capture::contains("delay_in_microseconds_no_async(200000)."));
}

TEST_F(ftdi_pods_test, a_missing_entry_leaves_the_library_unusable) {
  ASSERT_FALSE(ftdi_load_library(QDX_SIM_FTDI_INCOMPLETE_LIBRARY));
  EXPECT_FALSE(ftdi_usable());
  int lines = 0;
  for (const std::string& l : host.log) {
    if (l.find("not found in TVK USB-FTDI DLL.") != std::string::npos) {
      ++lines;
      EXPECT_NE(l.find("FT_SetLatencyTimer not found in TVK USB-FTDI DLL."), std::string::npos);
    }
  }
  EXPECT_EQ(lines, 1);
  // Not loaded: nothing is called, every answer is 7 and nothing is listed.
  sim.attach("TKNOTSUPPORTED1", "TVK Pod");
  EXPECT_EQ(GetFTDeviceCount(), 0);
  EXPECT_EQ(ftdi_last_status(), ftdi_api::kLibraryNotLoaded);
  EXPECT_FALSE(Open_USB_Device_By_Serial_Number("TKNOTSUPPORTED1"));
  EXPECT_EQ(ftdi_last_status(), ftdi_api::kLibraryNotLoaded);
  ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
  EXPECT_EQ(ftdi_device_count(), 0);
  EXPECT_FALSE(ftdi_open_device(1));
}

// A library named by a path is loaded only from a file no other user could have put there or
// changed, judged as the user who loads it. Under root, whose own files pass, each row loads in
// a child that has become nobody, the owner of the row's folder and file.
std::string refused_file;
void note_refusal(const std::string& file, const std::string&) {
  refused_file = file;
}

TEST(driver_library_trust, only_a_file_no_other_user_could_have_changed_is_loaded) {
  const judging_user judged_as;
  const bool as_nobody = judged_as.become_nobody;
  const uid_t user = judged_as.uid;
  const gid_t group = judged_as.gid;
  std::string scratch = (std::filesystem::temp_directory_path() / "qdxlib.XXXXXX").string();
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  ::chmod(scratch.c_str(), 0755);  // the child passes through
  struct row {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    bool file_of_another_user;
    const char* reason;  // empty: loaded
  };
  const row rows[] = {
      {"a file only the user may write", 0755, 0755, false, ""},
      {"a file the user's group may write", 0755, 0775, false, "(others may write to it)"},
      {"a folder the user's group may write", 0775, 0755, false,
       "(others may write to its folder "},
      {"a sticky folder of the user's that all may write", 01777, 0755, false,
       "(others may write to its folder "},
      {"another user's file", 0755, 0755, true, "(it belongs to another user)"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    if (r.file_of_another_user && !as_nobody) {
      std::printf("skipped without root: %s\n", r.name);
      continue;
    }
    const std::string folder = scratch + "/" + std::to_string(i);
    const std::string file = folder + "/ZIVIVO1.dll";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::filesystem::copy_file(QDX_SIM_FTDI_LIBRARY, file);
    const uid_t owner = r.file_of_another_user ? judging_user::kThirdUser : user;
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), r.file_mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), r.folder_mode), 0);
    // What the child found: loaded (1), refused for the row's reason and told (2), or neither.
    constexpr std::uint64_t kLoaded = 1;
    constexpr std::uint64_t kRefusedAndTold = 2;
    child_process child([&](const child_channel& parent) {
      if (as_nobody && (::setgid(group) != 0 || ::setuid(user) != 0)) {
        parent.say(0);
        return;
      }
      platform::set_refused_library_observer(note_refusal);
      platform::shared_library library;
      const bool loaded = library.open(file);
      const bool told = library.refused() && refused_file == file &&
                        library.last_error().find(r.reason) != std::string::npos;
      parent.say(loaded && library.mapped_file() == file && library.entry("FT_OpenEx")
                     ? kLoaded
                 : told ? kRefusedAndTold
                        : 0);
    });
    EXPECT_EQ(child.next(), std::optional<std::uint64_t>(*r.reason ? kRefusedAndTold : kLoaded));
  }
  std::filesystem::remove_all(scratch);
}

// ---- Through the port driver and the link ----

TEST_F(ftdi_pods_test, the_scan_lists_the_pod_and_the_link_reads_the_chip_idcode) {
  sim.attach("TKNOTSUPPORTED77", "TVK FTDI Pod");
  sim.attach("FT000001", "TVK FTDI Pod");
  clear_ports_scanned();
  scan_ports();
  EXPECT_EQ(port_counts().usb_pods, 1);
  EXPECT_EQ(port_identity(kUsbPodBase + 1).view(), "TKNOTSUPPORTED77");
  EXPECT_EQ(usb_pod_name(1).view(), "TVK FTDI Pod");
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  EXPECT_EQ(usb_pod_driver(), kPodFtdi);
  std::optional<std::uint32_t> idcode = testing::read_idcode_through_link();
  ASSERT_TRUE(idcode.has_value());
  EXPECT_EQ(*idcode, sim::mc56f8013_config().chip_idcode);
}

TEST_F(ftdi_pods_test, stray_bytes_before_a_reply_are_dropped) {
  std::int32_t pod = sim.attach("TKNOTSUPPORTED1", "TVK Pod");
  clear_ports_scanned();
  scan_ports();
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  const std::uint8_t stray[] = {0x11, 0x22, 0x33};
  sim.set_stray_bytes(pod, stray, sizeof stray);
  trace_capture trace;
  EXPECT_TRUE(testing::read_idcode_through_link().has_value());
  EXPECT_EQ(testing::read_idcode_through_link(), sim::mc56f8013_config().chip_idcode);
  EXPECT_TRUE(trace_capture::contains(" : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!"));
}

TEST_F(ftdi_pods_test, a_babbling_pod_fails_the_link_instead_of_holding_it) {
  std::int32_t pod = sim.attach("TKNOTSUPPORTED1", "TVK Pod");
  clear_ports_scanned();
  scan_ports();
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  sim.set_babbling(pod, 1);
  link_send_byte(kLinkExtendedCommand);
  link_execute(kLinkCableStatusRead);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
}

// ---- The real library over libftdi1 ----

#ifdef QDX_REAL_FTDI_LIBRARY
TEST_F(ftdi_pods_test, the_real_library_loads_lists_nothing_here_and_unloads) {
  ASSERT_TRUE(ftdi_load_library(QDX_REAL_FTDI_LIBRARY));
  EXPECT_TRUE(ftdi_usable());
  ftdi_build_device_list(kFtdiScanSerialPrefix, kFtdiScanDescriptionPrefix);
  EXPECT_EQ(ftdi_device_count(), 0);
  EXPECT_FALSE(ftdi_open_device(1));
  ftdi_unload_library();
  EXPECT_FALSE(ftdi_usable());
  EXPECT_EQ(ftdi_loaded_file(), "");
}
#endif

}  // namespace
}  // namespace qdx
