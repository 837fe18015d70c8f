// Loading a 16 KiB S-record image into the simulated chip's program RAM and verifying it, through
// the LOADALL and VERIFY commands over the simulated pod, beside OpenOCD's load_image of the same
// words on the same chip. Prints, per path (shift batches, the pod's block packets) and step, the
// link packets per KiB, the TCK cycles the chip counted per word and the wall time per KiB. A
// load writes each block and reads it back as VERIFY does, so the write alone is the load less
// the verify; OpenOCD's load_image writes without reading back.
//
//   bench_image_load [--no-openocd]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/startup.h"
#include "chip/chip.h"
#include "commands/command_engine.h"
#include "commands/image_load.h"
#include "link/interface_identification.h"
#include "link/port_driver.h"
#include "platform/named_shm.h"
#include "pod/pod.h"
#include "sim/openocd_runner.h"
#include "sim/pod_carriers.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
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

// The image's bytes, random, in file order: each word's high byte first.
std::vector<std::uint8_t> image_bytes() {
  std::vector<std::uint8_t> bytes(kImageBytes);
  std::mt19937 rng(64);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return bytes;
}

// S2 records of 32 bytes (16 words) from word address 0.
void write_image(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path);
  for (std::size_t a = 0; a < kImageBytes; a += kRecordBytes) {
    std::string line = "S2";
    unsigned count = kRecordBytes + 4;
    unsigned sum = count;
    auto word = static_cast<unsigned>(a / 2);
    put_hex(line, count, 1);
    put_hex(line, word, 3);
    for (int i = 0; i < 3; ++i) sum += (word >> (8 * i)) & 0xFF;
    for (std::size_t i = a; i < a + kRecordBytes; ++i) {
      sum += bytes[i];
      put_hex(line, bytes[i], 1);
    }
    put_hex(line, ~sum & 0xFF, 1);
    f << line << "\n";
  }
  f << "S804000000FB\n";
}

// The same words as a binary file for OpenOCD, which takes each word low byte first.
void write_binary(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    f.put(static_cast<char>(bytes[i + 1]));
    f.put(static_cast<char>(bytes[i]));
  }
}

struct row {
  const char* path;
  const char* step;
  double packets_per_kib;
  double tck_per_word;
  double ms_per_kib;
  bool ok;
};

void print_row(const row& r) {
  std::printf("%-14s %-8s %12.1f %9.1f %10.3f %s\n", r.path, r.step, r.packets_per_kib,
              r.tck_per_word, r.ms_per_kib, r.ok ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  bool with_openocd = true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-openocd") == 0) with_openocd = false;
  qdx::platform::set_shared_name_prefix("qdx_bench_image_load_");
  qdx::library_startup();
  std::string folder = (std::filesystem::temp_directory_path() / "qdxbench.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::vector<std::uint8_t> bytes = image_bytes();
  std::string image = folder + "/image.s19";
  std::string binary = folder + "/image.bin";
  write_image(image, bytes);
  write_binary(binary, bytes);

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
  std::printf("%-14s %-8s %12s %9s %10s %s\n", "path", "step", "packets/KiB", "TCK/word", "ms/KiB",
              "result");
  int failures = 0;
  double checked_load = 0;
  for (bool fast : {false, true}) {
    qdx::set_trennavar_framework(fast);
    const char* path = fast ? "block packets" : "shift batches";
    row steps[2] = {};
    for (int k = 0; k < 2; ++k) {
      const char* step = k == 0 ? "loadall" : "verify";
      carrier.packets = 0;
      std::uint64_t tck_before = chip.record().tck_cycles();
      auto t0 = std::chrono::steady_clock::now();
      qdx::execute_command_line(std::string(step) + " " + image);
      auto t1 = std::chrono::steady_clock::now();
      bool ok = !qdx::load_error();
      failures += ok ? 0 : 1;
      double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      steps[k] = {path,
                  step,
                  static_cast<double>(carrier.packets) / kKiB,
                  static_cast<double>(chip.record().tck_cycles() - tck_before) / kWords,
                  ms / kKiB,
                  ok};
      print_row(steps[k]);
    }
    print_row({path, "write", steps[0].packets_per_kib - steps[1].packets_per_kib,
               steps[0].tck_per_word - steps[1].tck_per_word,
               steps[0].ms_per_kib - steps[1].ms_per_kib, steps[0].ok && steps[1].ok});
    if (fast) checked_load = steps[0].tck_per_word;
  }
  std::vector<std::uint16_t> loaded(kImageBytes / 2);
  for (std::uint32_t w = 0; w < loaded.size(); ++w) loaded[w] = chip.peek(mem_space::program, w);
  // OpenOCD meets the chip halted with the user's registers back and the step control cleared.
  qdx::core_context_restore();
  qdx::core_reg_write(qdx::kRegStepControl, 0);
  qdx::jtag_queue_flush();
  qdx::close_port_driver();

  std::string openocd = simtest::find_openocd();
  if (with_openocd && !openocd.empty()) {
    // OpenOCD's copy goes to P:4000, beside the one the commands loaded from P:0000.
    constexpr std::uint32_t kOpenOcdWord = 0x4000;
    std::uint64_t tck = 0;
    bool ok = simtest::openocd_body_tck(
        chip, openocd,
        "puts [capture {load_image {" + binary + "} " + std::to_string(kOpenOcdWord) + " bin}]\n",
        tck, std::to_string(kImageBytes) + " bytes written");
    for (std::uint32_t w = 0; ok && w < loaded.size(); ++w)
      ok = chip.peek(mem_space::program, kOpenOcdWord + w) == loaded[w];
    failures += ok ? 0 : 1;
    double per_word = static_cast<double>(tck) / kWords;
    // OpenOCD's run is two sessions (one without the load): its time says nothing per KiB.
    std::printf("%-14s %-8s %12s %9.1f %10s %s\n", "openocd", "load", "-", per_word, "-",
                ok ? "ok" : "FAILED");
    std::printf("checked load by block packets %.1f TCK/word, OpenOCD's unchecked write %.1f: %s\n",
                checked_load, per_word, checked_load < per_word ? "below" : "NOT below");
  } else {
    std::printf("(OpenOCD not run)\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  qdx::library_shutdown();
  return failures == 0 ? 0 : 1;
}
