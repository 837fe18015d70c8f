// The legacy update end to end on the simulated bus: a copy of this program in a folder of its
// own, with the simulated kit and an update file beside it, runs as the library would beside its
// files. An update file newer than the pod's firmware is found beside the library, flashed,
// verified, and the pod identifies with the new version in the next session.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_support.h"
#include "link/interface_identification.h"
#include "link/port_table.h"
#include "platform/process.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildSwitch = "QDX_LEGACY_UPDATE_CHILD";
constexpr const char* kUpdateFile = "usbqmdsc20_vqs.420";

sim::pod_firmware_identity original_firmware() {
  sim::pod_firmware_identity f;
  f.major = 3;
  f.minor = 7;
  f.version_in_high_block = true;
  return f;
}

std::vector<std::uint8_t> new_firmware() {
  std::vector<std::uint8_t> b(0x3000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 17 + 1);
  const std::string version = "4.20";
  std::copy(version.begin(), version.end(), b.begin() + 0x58);
  return b;
}

void no_pause(std::uint32_t) {}

class usb_legacy_update_child : public usb_fixture {
 protected:
  void SetUp() override {
    if (std::getenv(kChildSwitch) == nullptr) GTEST_SKIP() << "run by the end-to-end test";
    usb_fixture::SetUp();
    set_reboot_pause(no_pause);
  }
  void TearDown() override {
    if (std::getenv(kChildSwitch) == nullptr) return;
    set_reboot_pause(nullptr);
    usb_fixture::TearDown();
  }
  void plug_pod() {
    pod.handle = bus().plug(pod.device->description(), pod.device);
    ASSERT_TRUE(bus().wait_events_delivered(5000));
  }
  void connect() {
    clear_ports_scanned();
    scan_ports();
    ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  }
  // The library loaded afresh, as a new debug session.
  void reload_library() {
    close_port_driver();
    usb_close();
    library_shutdown();
    library_startup();
    host.install();
    set_reboot_pause(no_pause);
  }

  test::private_firmware_folder no_firmware_folder;
  simulated_pod pod{pod_identity("LEGACY")};
};

TEST_F(usb_legacy_update_child, a_newer_file_beside_the_library_updates_the_pod) {
  pod.pod.power_up(original_firmware());
  plug_pod();
  connect();
  RESET_CABLE();
  EXPECT_EQ(std::string(newest_update_file().view()),
            platform::library_directory() + kUpdateFile);
  EXPECT_EQ(update_done(), 1);
  EXPECT_EQ(update_result_state(), kUpdateSucceeded);
  EXPECT_TRUE(pod.pod.running_updated_firmware());
  EXPECT_EQ(firmware_version_major(), 4);
  EXPECT_EQ(firmware_version_minor(), 20);
  const std::vector<std::uint8_t> firmware = new_firmware();
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), pod.pod.memory().begin() + 0x4000));

  // The next session finds the pod at the new version and leaves it alone.
  reload_library();
  host.log.clear();
  connect();
  RESET_CABLE();
  EXPECT_TRUE(logged("detected - Flash Version 4.20"));
  EXPECT_EQ(update_done(), 0);
  EXPECT_EQ(firmware_version_major(), 4);
}

// The parent: the copy of this program, the kit and the update file in a folder of their own.
TEST(UsbLegacyUpdate, end_to_end_beside_a_library_of_its_own) {
  const fs::path own = fs::path(platform::library_directory()) /
                       ("legacy-update-" + std::to_string(::getpid()));
  fs::remove_all(own);
  fs::create_directories(own);
  auto place = [&](const fs::path& from, const std::string& name) {
    std::error_code ec;
    fs::create_hard_link(from, own / name, ec);
    if (ec) fs::copy_file(from, own / name);
  };
  place("/proc/self/exe", "test_usbkit");
  place(QDX_SIM_KIT, "TKUSBMGR2.DLL");
  test::update_folder scratch;
  const std::string image =
      test::make_image(scratch, kUpdateFile, test::srec_lines(2, 0xF8000, new_firmware()));
  ASSERT_FALSE(image.empty());
  fs::copy_file(image, own / kUpdateFile);
  fs::permissions(own / kUpdateFile, fs::perms(0644));

  const std::string output = (own / "child.txt").string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kChildSwitch, "1", 1);
    std::string exe = (own / "test_usbkit").string();
    if (std::freopen(output.c_str(), "w", stdout) == nullptr) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=usb_legacy_update_child.*", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(output);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
  fs::remove_all(own);
}

}  // namespace
}  // namespace qdx::testing
