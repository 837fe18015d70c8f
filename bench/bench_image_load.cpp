// Loading a 16 KiB S-record image into the simulated chip's program RAM and verifying it, through
// the LOADALL and VERIFY commands over the simulated pod. Prints, per path (shift batches, the
// pod's block packets) and step, the link packets per KiB, the TCK cycles the chip counted per
// word and the wall time per KiB.
//
//   bench_image_load
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/startup.h"
#include "chip/chip.h"
#include "commands/command_engine.h"
#include "commands/image_load.h"
#include "link/interface_identification.h"
#include "link/port_driver.h"
#include "platform/named_shm.h"
#include "pod/pod.h"
#include "sim/pod_carriers.h"
#include "target/once.h"

namespace {

using qdx::sim::mem_space;

constexpr std::size_t kImageBytes = 16 * 1024;
constexpr double kWords = kImageBytes / 2.0;
constexpr std::size_t kRecordBytes = 32;
constexpr double kKiB = kImageBytes / 1024.0;

class counting_carrier : public qdx::testing::pod_packet_carrier {
 public:
  explicit counting_carrier(qdx::sim::usb_pod& pod) : pod_packet_carrier(pod) {}
  std::uint64_t packets = 0;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    ++packets;
    return pod_packet_carrier::send_payload(payload);
  }
};

qdx::sim::chip_config program_ram_part() {
  qdx::sim::chip_config c = qdx::sim::mc56f8013_config();
  c.regions = {
      {mem_space::program, 0x0000, 0xFFFF, qdx::sim::region_kind::ram, "program RAM"},
      {mem_space::data, 0x0000, 0x7FFF, qdx::sim::region_kind::ram, "data RAM"},
  };
  return c;
}

char hex_digit(unsigned v) {
  return "0123456789ABCDEF"[v & 0xF];
}

void put_hex(std::string& line, unsigned value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    unsigned b = (value >> (8 * i)) & 0xFF;
    line += hex_digit(b >> 4);
    line += hex_digit(b);
  }
}

// S2 records of 32 bytes (16 words) from word address 0, random bytes.
void write_image(const std::string& path) {
  std::ofstream f(path);
  std::mt19937 rng(64);
  for (std::size_t a = 0; a < kImageBytes; a += kRecordBytes) {
    std::string line = "S2";
    unsigned count = kRecordBytes + 4;
    unsigned sum = count;
    auto word = static_cast<unsigned>(a / 2);
    put_hex(line, count, 1);
    put_hex(line, word, 3);
    for (int i = 0; i < 3; ++i) sum += (word >> (8 * i)) & 0xFF;
    for (std::size_t i = 0; i < kRecordBytes; ++i) {
      unsigned b = rng() & 0xFF;
      sum += b;
      put_hex(line, b, 1);
    }
    put_hex(line, ~sum & 0xFF, 1);
    f << line << "\n";
  }
  f << "S804000000FB\n";
}

}  // namespace

int main() {
  qdx::platform::set_shared_name_prefix("qdx_bench_image_load_");
  qdx::library_startup();
  std::string folder = (std::filesystem::temp_directory_path() / "qdxbench.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  std::string image = folder + "/image.s19";
  write_image(image);

  qdx::sim::chip chip(program_ram_part());
  qdx::sim::chip_pins pins(chip);
  qdx::sim::usb_pod pod(pins);
  counting_carrier carrier(pod);
  qdx::attach_test_pod_carrier(carrier, qdx::kPodWinDriver);
  if (!qdx::core_connect()) {
    std::fprintf(stderr, "the simulated chip did not connect\n");
    return 1;
  }
  std::printf("16 KiB S-record image in program RAM:\n");
  std::printf("%-14s %-7s %12s %9s %10s %s\n", "path", "step", "packets/KiB", "TCK/word", "ms/KiB",
              "result");
  int failures = 0;
  for (bool fast : {false, true}) {
    qdx::set_trennavar_framework(fast);
    for (const char* step : {"loadall", "verify"}) {
      carrier.packets = 0;
      std::uint64_t tck_before = chip.record().tck_cycles();
      auto t0 = std::chrono::steady_clock::now();
      qdx::execute_command_line(std::string(step) + " " + image);
      auto t1 = std::chrono::steady_clock::now();
      bool ok = !qdx::load_error();
      failures += ok ? 0 : 1;
      double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      std::printf("%-14s %-7s %12.1f %9.1f %10.3f %s\n", fast ? "block packets" : "shift batches",
                  step, static_cast<double>(carrier.packets) / kKiB,
                  static_cast<double>(chip.record().tck_cycles() - tck_before) / kWords, ms / kKiB,
                  ok ? "ok" : "FAILED");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  qdx::close_port_driver();
  qdx::library_shutdown();
  return failures == 0 ? 0 : 1;
}
