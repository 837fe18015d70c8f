// The cost of block transfers: this library's two paths (the slow loops of injected words in
// shift batches, and the pod's own block packets) and OpenOCD's dsp5680xx driver over
// remote_bitbang, all on the same simulated chip. Prints, per case, the link packets, the bytes
// per packet and the TCK cycles per 16-bit word counted by the chip itself.
//
//   bench_access [--no-openocd] [--max-openocd-bytes N]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/startup.h"
#include "chip/chip.h"
#include "link/port_driver.h"
#include "platform/named_shm.h"
#include "pod/pod.h"
#include "sim/openocd_runner.h"
#include "sim/pod_carriers.h"
#include "link/interface_identification.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace {

using qdx::sim::mem_space;

// Counts the packets and the bytes that cross the link in both directions.
class counting_carrier : public qdx::testing::pod_packet_carrier {
 public:
  explicit counting_carrier(qdx::sim::usb_pod& pod) : pod_packet_carrier(pod) {}
  std::uint64_t packets = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    ++packets;
    bytes_out += payload.size();
    return pod_packet_carrier::send_payload(payload);
  }
  std::int32_t receive_reply(std::span<std::uint8_t> into, std::int32_t timeout_ms) override {
    std::int32_t n = pod_packet_carrier::receive_reply(into, timeout_ms);
    if (n > 0) bytes_in += static_cast<std::uint64_t>(n);
    return n;
  }
};

// 64 KiB of data RAM and program RAM, so every size fits.
qdx::sim::chip_config big_ram_part() {
  qdx::sim::chip_config c = qdx::sim::mc56f8013_config();
  for (auto& r : c.regions) {
    if (r.space == mem_space::data && r.name == "data RAM") r.last = 0x7FFF;
    if (r.space == mem_space::program && r.name == "program RAM") r.last = 0xFFFF;
  }
  return c;
}

// With the TAP walked straight from one scan to the next, a scan of n bits costs n + 4 clocks;
// each word needs three OnCE commands and three 16-bit scans.
constexpr double kMinimumTckPerWord = 3 * (8 + 4) + 3 * (16 + 4);

struct measure {
  std::uint64_t packets = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t tck = 0;
};

double per(std::uint64_t a, std::uint64_t b) {
  return b ? static_cast<double>(a) / static_cast<double>(b) : 0;
}

void print_row(const char* path, const char* op, std::size_t size, const measure& m) {
  double tck_per_word = per(m.tck, size / 2);
  std::printf("%-10s %-5s %6zu %8llu %9.1f %9.1f %9.1f %7.2f\n", path, op, size,
              static_cast<unsigned long long>(m.packets), per(m.bytes_out, m.packets),
              per(m.bytes_in, m.packets), tck_per_word, tck_per_word / kMinimumTckPerWord);
}

}  // namespace

int main(int argc, char** argv) {
  bool with_openocd = true;
  std::size_t max_openocd_bytes = 65536;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-openocd") == 0) with_openocd = false;
    if (std::strcmp(argv[i], "--max-openocd-bytes") == 0 && i + 1 < argc)
      max_openocd_bytes = std::strtoul(argv[++i], nullptr, 10);
  }
  qdx::platform::set_shared_name_prefix("qdx_bench_access_");
  qdx::library_startup();

  qdx::sim::chip chip(big_ram_part());
  qdx::sim::chip_pins pins(chip);
  qdx::sim::usb_pod pod(pins);
  counting_carrier carrier(pod);
  qdx::attach_test_pod_carrier(carrier, qdx::kPodWinDriver);
  if (!qdx::core_connect()) {
    std::fprintf(stderr, "the simulated chip did not connect\n");
    return 1;
  }
  const std::size_t sizes[] = {64, 256, 1024, 4096, 16384, 65536};
  std::mt19937 rng(5);

  std::printf("%-10s %-5s %6s %8s %9s %9s %9s %7s\n", "path", "op", "bytes", "packets",
              "out/pkt", "in/pkt", "TCK/word", "x min");
  for (bool fast : {false, true}) {
    qdx::set_trennavar_framework(fast);
    for (std::size_t size : sizes) {
      std::vector<std::uint8_t> in(size), out(size);
      for (auto& b : in) b = static_cast<std::uint8_t>(rng());
      for (int op = 0; op < 2; ++op) {
        carrier.packets = carrier.bytes_out = carrier.bytes_in = 0;
        std::uint64_t tck_before = chip.record().tck_cycles();
        bool ok = op == 0 ? qdx::core_write_block(0, static_cast<std::int32_t>(size), 2,
                                                  qdx::kSpaceData, in.data())
                          : qdx::core_read_block(0, static_cast<std::int32_t>(size), 2,
                                                 qdx::kSpaceData, out.data(), nullptr);
        qdx::jtag_queue_flush();
        if (!ok || (op == 1 && out != in)) {
          std::fprintf(stderr, "%s %s of %zu bytes failed\n", fast ? "fast" : "slow",
                       op ? "read" : "write", size);
          return 1;
        }
        print_row(fast ? "pod block" : "batches", op ? "read" : "write", size,
                  {carrier.packets, carrier.bytes_out, carrier.bytes_in,
                   chip.record().tck_cycles() - tck_before});
      }
    }
  }
  // OpenOCD meets the chip halted with the user's registers back and the step control cleared.
  qdx::core_context_restore();
  qdx::core_reg_write(qdx::kRegStepControl, 0);
  qdx::jtag_queue_flush();
  qdx::close_port_driver();

  std::string openocd = simtest::find_openocd();
  if (!with_openocd || openocd.empty()) {
    std::printf("(OpenOCD not run)\n");
    qdx::library_shutdown();
    return 0;
  }
  // OpenOCD's byte path writes (its 16-bit writes store single bytes), its 16-bit reads.
  for (std::size_t size : sizes) {
    if (size > max_openocd_bytes) break;
    std::ostringstream write;
    write << "write_memory 0x200000 8 {";
    for (std::size_t i = 0; i < size; ++i) write << " " << (i & 0xFF);
    write << " }\n";
    std::string read = "read_memory 0x200000 16 " + std::to_string(size / 2) + "\n";
    for (int op = 0; op < 2; ++op) {
      std::uint64_t tck = 0;
      if (!simtest::openocd_body_tck(chip, openocd, op == 0 ? write.str() : read, tck)) {
        std::fprintf(stderr, "openocd run failed at %zu bytes\n", size);
        break;
      }
      print_row("openocd", op ? "read" : "write", size, {0, 0, 0, tck});
    }
  }
  qdx::library_shutdown();
  return 0;
}
