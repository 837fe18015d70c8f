// Command lines on the simulated chip: the chip behind the simulated pod (a packet carrier), a
// host that keeps every text it receives, and roomy separate RAMs in both spaces so that whole
// images fit.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "chip/chip.h"
#include "commands/command_engine.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "pod/pod.h"
#include "qdxdsc/qdxdsc.h"
#include "sim/pod_carriers.h"
#include "target/chip_on_pod.h"
#include "target/once.h"

namespace qdx::testing {

using text_lines = std::vector<std::string>;

// Program RAM P:0000-FFFF and data RAM X:0000-7FFF, apart from each other.
inline sim::chip_config roomy_chip() {
  sim::chip_config c = sim::mc56f8013_config();
  c.regions = {
      {sim::mem_space::program, 0x0000, 0xFFFF, sim::region_kind::ram, "program RAM"},
      {sim::mem_space::data, 0x0000, 0x7FFF, sim::region_kind::ram, "data RAM"},
      {sim::mem_space::data, 0xF000, 0xFFFF, sim::region_kind::registers, "peripherals"},
  };
  return c;
}

// A folder of the test's own, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdxload.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A reference tool, bounded in time; true when it exits with 0.
inline bool tool(const std::string& command) {
  return std::system(("timeout 60 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

class chip_commands : public fresh_library {
 protected:
  explicit chip_commands(sim::chip_config config = roomy_chip()) : chip{std::move(config)} {}

  void SetUp() override {
    fresh_library::SetUp();
    texts().clear();
    record_ = {};
    record_.host_log_fn = &collect;
    set_host_callbacks(&record_);
    set_debugger_messages_enabled(true);
    chip.load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
    attach_test_pod_carrier(packet, kPodWinDriver);
    ASSERT_TRUE(core_connect());
  }
  void TearDown() override {
    reentry() = nullptr;
    close_port_driver();
    clear_host_callbacks();
  }

  // Every text of one line as the host received it ("U" status, "E" error, "\n" ends a line).
  static text_lines run(const std::string& line) {
    texts().clear();
    execute_command_line(line);
    return texts();
  }
  static std::string joined(const text_lines& t) {
    std::string all;
    for (const auto& s : t) all += s;
    return all;
  }
  static bool has(const text_lines& t, const std::string& text) {
    return joined(t).find(text) != std::string::npos;
  }
  static text_lines& texts() {
    static text_lines t;
    return t;
  }
  // Runs for every text the host receives, as a host's user interface does (it may send a line).
  static std::function<void(const std::string&)>& reentry() {
    static std::function<void(const std::string&)> f;
    return f;
  }

  sim::chip chip;
  counting_pins pins{chip};
  sim::usb_pod pod{pins};
  pod_packet_carrier packet{pod};

 private:
  static std::uint8_t collect(const char* text) {
    texts().emplace_back(text);
    if (auto f = reentry()) f(text);
    return 1;
  }
  qdx_host_callback_record record_{};
};

}  // namespace qdx::testing
