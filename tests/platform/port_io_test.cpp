// The port-I/O facade's statuses, and the ppdev backend on a machine without parallel ports.
#include "platform/port_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "fresh_library.h"
#include "platform/ppdev_port_io.h"

namespace {

namespace fs = std::filesystem;
using namespace qdx::platform;

// A driver whose answers a test sets.
class scripted_backend final : public port_io_backend {
 public:
  bool opens = true, maps = false, table = false, controls = true;
  int table_requests = 0;
  bool open_device(std::int32_t) override { return opens; }
  bool map_regions() override { return maps; }
  bool control() override { return controls; }
  bool read_lpt_table(std::array<std::uint16_t, kLptTablePorts>& b) override {
    ++table_requests;
    b = {0x378, 0x278, 0};
    return table;
  }
  std::uint32_t read_region(std::int32_t, std::int32_t region) override {
    return 0x100u * static_cast<std::uint32_t>(region);
  }
  void write_region(std::int32_t, std::int32_t region, std::uint32_t word) override {
    written[static_cast<std::size_t>(region - 1)] = word;
  }
  std::uint8_t io_read(std::uint16_t) override { return 0; }
  void io_write(std::uint16_t, std::uint8_t) override {}
  std::array<std::uint32_t, 4> written{};
};

class port_io_test : public fresh_library {
 protected:
  void SetUp() override {
    set_port_io_backend(&driver);
    fresh_library::SetUp();
  }
  void TearDown() override { set_port_io_backend(nullptr); }
  scripted_backend driver;
};

TEST_F(port_io_test, statuses_before_and_after_the_open) {
  std::uint16_t base = 0;
  EXPECT_EQ(tkdrv_lpt_base(base, 1), kTkdrvNotOpen);
  EXPECT_EQ(tkdrv_control(), kTkdrvNotOpen);
  driver.opens = false;
  EXPECT_EQ(tkdrv_open(1), kTkdrvOpenFailed);
  EXPECT_EQ(tkdrv_lpt_base(base, 1), kTkdrvNotOpen);
  driver.opens = true;
  // Opened although nothing maps: the windows are absent, read 0 and take no write.
  EXPECT_EQ(tkdrv_open(1), kTkdrvSuccess);
  EXPECT_EQ(tkdrv_status(), kTkdrvMapFailed);
  EXPECT_EQ(ReadRegion4(), 0u);
  WriteRegion4(7);
  EXPECT_EQ(driver.written[3], 0u);
  driver.controls = false;
  EXPECT_EQ(tkdrv_control(), kTkdrvRequestFailed);
  // A failed table request reads nothing, and the next call asks again.
  EXPECT_EQ(tkdrv_lpt_base(base, 1), kTkdrvMapFailed);
  driver.table = true;
  EXPECT_EQ(tkdrv_lpt_base(base, 2), kTkdrvSuccess);
  EXPECT_EQ(base, 0x278);
  EXPECT_EQ(tkdrv_lpt_base(base, 1), kTkdrvSuccess);
  EXPECT_EQ(base, 0x378);
  EXPECT_EQ(driver.table_requests, 2);
}

TEST_F(port_io_test, mapped_windows_are_kept_and_put_back) {
  driver.maps = true;
  ASSERT_EQ(tkdrv_open(3), kTkdrvSuccess);
  EXPECT_EQ(tkdrv_status(), kTkdrvSuccess);
  tkdrv_regions card3 = tkdrv_current_regions();
  EXPECT_EQ(card3.device, 3);
  EXPECT_TRUE(card3.any());
  driver.maps = false;
  ASSERT_EQ(tkdrv_open(4), kTkdrvSuccess);
  EXPECT_EQ(ReadRegion1(), 0u);
  tkdrv_select_regions(card3);
  EXPECT_EQ(ReadRegion1(), 0x100u);
  WriteRegion3(0xFFFFFFFF);
  EXPECT_EQ(driver.written[2], 0xFFFFFFFFu);
}

TEST(ppdev_backend, a_machine_without_parallel_ports_has_none) {
  fs::path root = fs::temp_directory_path() / ("qdx_ppdev_" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto empty = make_ppdev_backend(root.string(), (root / "proc").string());
  EXPECT_FALSE(empty->open_device(1));
  EXPECT_FALSE(empty->map_regions());
  std::array<std::uint16_t, kLptTablePorts> bases{1, 1, 1};
  EXPECT_TRUE(empty->read_lpt_table(bases));
  EXPECT_EQ(bases, (std::array<std::uint16_t, kLptTablePorts>{0, 0, 0}));
  EXPECT_EQ(empty->io_read(0x378), 0xFF);
  empty->io_write(0x378, 0);
  // A node that is there but cannot be claimed reports its base, and its registers float.
  std::ofstream(root / "parport1") << "";
  fs::create_directories(root / "proc" / "parport1");
  std::ofstream(root / "proc" / "parport1" / "base-addr") << "632\t1656\n";
  auto one = make_ppdev_backend(root.string(), (root / "proc").string());
  EXPECT_TRUE(one->open_device(2));
  EXPECT_TRUE(one->read_lpt_table(bases));
  EXPECT_EQ(bases, (std::array<std::uint16_t, kLptTablePorts>{0, 632, 0}));
  EXPECT_EQ(one->io_read(633), 0xFF);
  fs::remove_all(root);
}

TEST(ppdev_backend, the_system_backend_reports_a_missing_parport0_as_not_there) {
  if (fs::exists("/dev/parport0")) GTEST_SKIP() << "this machine has /dev/parport0";
  qdx::library_shutdown();
  qdx::library_startup();
  EXPECT_EQ(tkdrv_open(1), kTkdrvOpenFailed);
  std::uint16_t base = 0;
  EXPECT_EQ(tkdrv_lpt_base(base, 1), kTkdrvNotOpen);
}

}  // namespace
