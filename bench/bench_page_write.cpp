// The cost of the running page write on each variant and path, on the simulated chip behind the
// simulated pod: TCK cycles per programmed word (counted by the chip itself, the erase and every
// status read included) and link packets per KiB, for a flash as quick as the model's default
// and for one slower than the link (each command longer than the words that follow it take to
// arrive). Beside it OpenOCD's `flash write_image erase` of the same number of bytes on the same
// simulated MC56F8013 (its dsp5680xx driver knows the HFM parts only).
//
//   bench_page_write [--no-openocd]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/startup.h"
#include "chip/chip.h"
#include "core/host_double.h"
#include "link/interface_identification.h"
#include "link/port_driver.h"
#include "platform/clock.h"
#include "platform/named_shm.h"
#include "pod/pod.h"
#include "sim/openocd_runner.h"
#include "sim/pod_carriers.h"
#include "target/core_access.h"
#include "target/flash_page_write.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace {

using qdx::sim::mem_space;

class counting_carrier : public qdx::testing::pod_packet_carrier {
 public:
  using pod_packet_carrier::pod_packet_carrier;
  std::uint64_t packets = 0;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    ++packets;
    return pod_packet_carrier::send_payload(payload);
  }
};

struct bench_case {
  const char* name;
  qdx::sim::chip_config (*config)();
  const char* part;
  std::uint32_t first_page, page_words, fc, variant;
  bool fast;
};

constexpr std::uint32_t kHfmStatus = 0xF400 + qdx::sim::hfm::ustat;
constexpr std::uint32_t kFtfxStatus = 0xE3C0;
constexpr std::uint16_t kHfmDivider = 0x2D;
constexpr std::uint32_t kPages = 4;
constexpr unsigned kSlowFlashTicks = 1500;

const bench_case kCases[] = {
    {"HFM words", qdx::sim::mc56f8013_config, "MC56F8013", 0x0400, 256, kHfmStatus,
     qdx::kPageWriteVariantHfm, false},
    {"FTFx longwords", qdx::sim::mc56f84789_config, "MC56F84789", 0x1000, 1024, kFtfxStatus,
     qdx::kPageWriteVariantLongword, false},
    {"FTFx phrases", qdx::sim::mc56f84789_config, "MC56F84789", 0x1000, 1024, kFtfxStatus,
     qdx::kPageWriteVariantPhrase, false},
    {"FTFx phrases, pod", qdx::sim::mc56f84789_config, "MC56F84789", 0x1000, 1024, kFtfxStatus,
     qdx::kPageWriteVariantPhrase, true},
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
  return b;
}

// Packets 0: a link without packets (OpenOCD's remote_bitbang).
void print_row(const char* name, const char* flash, std::uint64_t bytes, std::uint64_t packets,
               std::uint64_t tck) {
  char per_kib[16] = "-";
  if (packets != 0)
    std::snprintf(per_kib, sizeof per_kib, "%.1f",
                  static_cast<double>(packets) * 1024.0 / static_cast<double>(bytes));
  std::printf("%-20s %-6s %7llu %10s %9.1f\n", name, flash, static_cast<unsigned long long>(bytes),
              per_kib, static_cast<double>(tck) / static_cast<double>(bytes / 2));
}

// kPages pages written one after another; false when one failed or reads back wrong.
bool run_case(const bench_case& c, unsigned command_ticks) {
  qdx::sim::chip_config config = c.config();
  config.flash_command_ticks = command_ticks;
  qdx::sim::chip chip(config);
  chip.load(mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
  qdx::sim::chip_pins pins(chip);
  qdx::sim::usb_pod pod(pins);
  counting_carrier carrier(pod);
  host_double host;
  std::size_t part_length = std::strlen(c.part);
  host.device[host_double_offsets::kPartNumber] = static_cast<std::uint8_t>(part_length);
  std::memcpy(host.device.data() + host_double_offsets::kPartNumber + 1, c.part, part_length);
  host.attach_device();
  host.install();
  qdx::attach_test_pod_carrier(carrier, qdx::kPodWinDriver);
  if (!qdx::core_connect()) return false;
  qdx::set_trennavar_framework(c.fast);
  // The host's set-up of an HFM part: the divider for the 8 MHz oscillator.
  if (config.flash_kind == qdx::sim::flash_controller_kind::hfm) {
    qdx::core_write_data_word(0xF400 + qdx::sim::hfm::clkdiv, kHfmDivider);
    qdx::jtag_queue_flush();
  }
  carrier.packets = 0;
  std::uint64_t tck_before = chip.record().tck_cycles();
  std::uint64_t bytes = 0;
  bool ok = true;
  for (std::uint32_t p = 0; p < kPages && ok; ++p) {
    std::vector<std::uint8_t> data = pattern(2 * c.page_words, p);
    qdx::flash_page_record r;
    r.page_address = c.first_page + p * c.page_words;
    r.length = static_cast<std::uint32_t>(data.size());
    r.controller_base = c.fc;
    r.variant = c.variant;
    r.bytes = data.data();
    ok = qdx::flash_page_write(r);
    for (std::uint32_t w = 0; ok && w < c.page_words; ++w)
      ok = chip.peek(mem_space::program, r.page_address + w) ==
           static_cast<std::uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
    bytes += data.size();
  }
  if (ok)
    print_row(c.name, command_ticks == kSlowFlashTicks ? "slow" : "quick", bytes, carrier.packets,
              chip.record().tck_cycles() - tck_before);
  qdx::close_port_driver();
  return ok;
}

// OpenOCD's write_image with erase of `words` words from word 0x200 (byte offset 0x400) on; its
// own RAM routine programs the words.
bool openocd_write_image(const std::string& openocd, std::uint32_t words, unsigned command_ticks,
                         std::uint64_t& tck) {
  namespace fs = std::filesystem;
  fs::path image = fs::temp_directory_path() /
                   ("qdx_bench_page_image_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(image, std::ios::binary);
    std::vector<std::uint8_t> data = pattern(2 * words, 0);
    // A binary image holds each word low byte first.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      f.put(static_cast<char>(data[i + 1]));
      f.put(static_cast<char>(data[i]));
    }
  }
  qdx::sim::chip_config config = qdx::sim::mc56f8013_config();
  config.flash_command_ticks = command_ticks;
  qdx::sim::chip chip(config);
  // A branch to itself at the reset vector, where OpenOCD's halt finds the core.
  chip.load(mem_space::program, 0, std::vector<std::uint16_t>{0xA97F});
  bool ok = simtest::openocd_body_tck(
      chip, openocd, "puts [capture {flash write_image erase {" + image.string() + "} 0x400 bin}]\n",
      tck, "wrote " + std::to_string(2 * words) + " bytes");
  fs::remove(image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool with_openocd = true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-openocd") == 0) with_openocd = false;
  qdx::platform::set_shared_name_prefix("qdx_bench_page_write_");
  // The simulated flash's commands take clocks of the link, not time, and the simulation runs the
  // link far slower than a pod: the library's clock moves on a microsecond at every reading, so
  // that the page write's time bounds count the status reads made in them.
  qdx::platform::clock_double_install(1'000'000, true, 1);
  qdx::library_startup();
  std::printf("%-20s %-6s %7s %10s %9s\n", "variant, path", "flash", "bytes", "pkts/KiB",
              "TCK/word");
  int failures = 0;
  for (const bench_case& c : kCases) {
    for (unsigned ticks : {qdx::sim::chip_config{}.flash_command_ticks, kSlowFlashTicks}) {
      if (!run_case(c, ticks)) {
        std::fprintf(stderr, "%s: a page write failed\n", c.name);
        ++failures;
      }
    }
  }
  qdx::library_shutdown();
  qdx::platform::clock_double_remove();
  std::string openocd = simtest::find_openocd();
  if (!with_openocd || openocd.empty()) {
    std::printf("(OpenOCD not run)\n");
    return failures == 0 ? 0 : 1;
  }
  const std::uint32_t words = kPages * 256;
  for (unsigned ticks : {qdx::sim::chip_config{}.flash_command_ticks, kSlowFlashTicks}) {
    std::uint64_t tck = 0;
    const char* flash = ticks == kSlowFlashTicks ? "slow" : "quick";
    if (openocd_write_image(openocd, words, ticks, tck)) {
      print_row("OpenOCD write_image", flash, 2 * words, 0, tck);
    } else {
      // Its RAM routine does not wait for the flash; its data-signature check finds the loss.
      std::printf("%-20s %-6s (failed its own data-signature check)\n", "OpenOCD write_image",
                  flash);
    }
  }
  return failures == 0 ? 0 : 1;
}
