// FILL, MM, DUMP and GOEXIT in whole sessions over the simulated bus, the pod pulled after each count of
// bulk transfers in turn until the command runs whole. Whatever the step, the command claims no
// success it did not have (" done" only when the chip holds the fill, MM's silence only when it
// holds the values), never ends in silence after a failure, and shows no value the chip did not
// give. One case a command, so that they run side by side.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/timer.h"
#include "platform/clock.h"
#include "qdxdsc/qdxdsc.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

namespace o = host_double_offsets;
using sim::mem_space;

// Data words X:0080-0087 hold a pattern before each command; byte addresses 0100-010F.
constexpr std::uint32_t kFirstWord = 0x80;
constexpr std::uint32_t kWords = 8;
// Far more transfers than any of these commands takes: a sweep that never runs whole fails.
constexpr std::uint32_t kMostSteps = 200;
constexpr std::size_t kAddressDigits = 6;

std::uint16_t pattern(std::uint32_t word) {
  return static_cast<std::uint16_t>(0xA000 + (word - kFirstWord) * 0x0111);
}

enum class kind { fill, mm, dump, goexit };

struct command_case {
  const char* name;
  const char* line;
  kind what;
  // What a fill or MM leaves in data memory.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> words;
  // A dump's element in bytes.
  std::uint32_t element_bytes;
};

void PrintTo(const command_case& c, std::ostream* os) {
  *os << c.line;
}

const command_case kCases[] = {
    {"fill_bytes", "FILL 100 103 5A", kind::fill, {{0x80, 0x5A5A}, {0x81, 0x5A5A}}, 0},
    {"fill_longs", "FILL.L 80 83 12345678", kind::fill,
     {{0x80, 0x5678}, {0x81, 0x1234}, {0x82, 0x5678}, {0x83, 0x1234}}, 0},
    {"mm_words", "MM.W 80 1 2 3", kind::mm, {{0x80, 1}, {0x81, 2}, {0x82, 3}}, 0},
    {"mm_bytes", "MM 100 11 22", kind::mm, {{0x80, 0x2211}}, 0},
    {"dump_bytes", "DUMP 100 103", kind::dump, {}, 1},
    {"dump_words", "DUMP.W 80 83", kind::dump, {}, 2},
    {"dump_longs", "DUMP.L 80 83", kind::dump, {}, 4},
    {"goexit", "GOEXIT", kind::goexit, {}, 0},
};

class memory_link_cut_test : public usb_fixture,
                             public ::testing::WithParamInterface<command_case> {
 protected:
  // A new library, pod and session, the pattern in place and the log empty.
  simulated_pod& fresh_session() {
    TearDown();
    pods.clear();
    SetUp();
    host.set_shared_byte(o::kErrorFlag, 0);
    simulated_pod& p = plug(pod_identity("SIMPOD1"));
    EXPECT_TRUE(init_interface(
        reinterpret_cast<const qdx_host_callback_record*>(host.record.data())));
    for (std::uint32_t w = kFirstWord; w < kFirstWord + kWords; ++w)
      p.chip.poke(mem_space::data, w, pattern(w));
    host.log.clear();
    return p;
  }
  // The command's texts as the lines a user reads.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string current;
    for (const std::string& text : host.log) {
      if (current.empty()) current = text.substr(0, 1);
      current += text.substr(1);
      if (current.back() == '\n') {
        out.push_back(current);
        current.clear();
      }
    }
    if (!current.empty()) out.push_back(current);
    return out;
  }
};

bool is_dump_line(const std::string& l) {
  if (l.size() <= kAddressDigits + 1 || l.front() != 'U' || l[kAddressDigits + 1] != ' ')
    return false;
  for (std::size_t i = 1; i <= kAddressDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(l[i]))) return false;
  return true;
}

// The elements of a dump line: each the chip's or a mark of a failed read. True when a mark is
// among them; `wrong` when a value is not the chip's.
bool dump_line_marks(const std::string& line, std::uint32_t element_bytes, bool& wrong) {
  std::istringstream in(line.substr(1));
  std::string word;
  in >> word;
  auto address = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
  bool marked = false;
  while (in >> word) {
    if (word.find_first_not_of("-u") == std::string::npos) {
      marked = true;
    } else {
      auto value = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
      std::uint32_t expected = 0;
      if (element_bytes == 1) {
        std::uint16_t w = pattern(address >> 1);
        expected = (address & 1) ? w >> 8 : w & 0xFF;
      } else {
        for (std::uint32_t k = element_bytes / 2; k-- > 0;)
          expected = expected << 16 | pattern(address + k);
      }
      if (value != expected) wrong = true;
    }
    address += element_bytes == 1 ? 1 : element_bytes / 2;
  }
  return marked;
}

TEST_P(memory_link_cut_test, the_link_lost_at_every_step_never_claims_what_did_not_happen) {
  const command_case& c = GetParam();
  bool whole = false;
  for (std::uint32_t n = 1; n <= kMostSteps && !whole; ++n) {
    SCOPED_TRACE(std::string(c.line) + ", pulled after " + std::to_string(n) + " transfers");
    simulated_pod& p = fresh_session();
    bus().unplug_after_transfers(p.handle, n);
    // The retries after the pull run out at once on a clock that runs fast.
    platform::clock_double_install(1'000'000'000, true, 100'000'000);
    timer_init();
    const std::int32_t answer = execute_command(c.line);
    platform::clock_double_remove();
    timer_init();
    whole = bus().device_count() != 0;
    const std::vector<std::string> out = lines();
    const std::string shown = ::testing::PrintToString(out);
    const bool ends_in_error = !out.empty() && out.back().front() == 'E';
    auto chip_holds_the_words = [&] {
      for (const auto& [address, value] : c.words)
        if (p.chip.peek(mem_space::data, address) != value) return false;
      return true;
    };
    switch (c.what) {
      case kind::fill: {
        const bool said_done = !out.empty() && out.back().ends_with(" done\n");
        EXPECT_TRUE(said_done ? chip_holds_the_words() : ends_in_error) << shown;
        EXPECT_TRUE(said_done || !whole) << shown;
        break;
      }
      case kind::mm:
        EXPECT_TRUE(out.empty() ? chip_holds_the_words() : ends_in_error) << shown;
        EXPECT_TRUE(out.empty() || !whole) << shown;
        break;
      case kind::dump: {
        bool dumped = false;
        bool marked = false;
        bool wrong = false;
        for (const std::string& l : out) {
          if (!is_dump_line(l)) continue;
          dumped = true;
          marked = dump_line_marks(l, c.element_bytes, wrong) || marked;
        }
        EXPECT_FALSE(wrong) << "a value the chip did not give: " << shown;
        const bool all_shown = dumped && !marked;
        EXPECT_TRUE(all_shown || ends_in_error) << shown;
        EXPECT_TRUE(all_shown || !whole) << shown;
        break;
      }
      case kind::goexit:
        // The program ends (-1) only with the core started; otherwise the line's error says why.
        EXPECT_TRUE(answer == -1 ? p.chip.state() == sim::run_state::running
                                 : shown.find("\"E") != std::string::npos)
            << shown;
        EXPECT_TRUE(answer == -1 || !whole) << shown;
        break;
    }
  }
  EXPECT_TRUE(whole) << "never ran whole";
}

INSTANTIATE_TEST_SUITE_P(commands, memory_link_cut_test, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qdx::testing
