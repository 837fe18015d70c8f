// A host's view refresh (a step, every core register, a memory window) over a pod that dies at a
// point of it: pulled out (the kit reports the device gone) or silent (its transfers time out).
// What follows the loss fails at once, no call answers a value no core gave, and the link comes
// back when it is worth trying again. The waits run on the clock double, whose time is the
// refresh's cost; a silent pod's cost is the transfers it is offered, each a whole time-out on
// real hardware.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/timer.h"
#include "core/trace_capture.h"
#include "platform/clock.h"
#include "platform/tick.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "qdxdsc/qdxdsc.h"
#include "target/core_access.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

namespace o = host_double_offsets;

constexpr std::int32_t kRegisterCount = 71;
constexpr std::uint32_t kWindow = 0x100;  // data RAM
constexpr std::int32_t kWindowWords = 256;
constexpr std::int32_t kWindowBytes = 2 * kWindowWords;
constexpr std::uint64_t kRefreshBudgetUs = 10'000'000;
constexpr std::uint32_t kTickStart = 1'000'000;
// A refresh may offer a silent pod one transfer (the one that finds it silent, or one short
// question when the user asks again): each costs its whole time-out.
constexpr std::size_t kSilentOffersAllowed = 1;

// The pod's end of the cable: from the n-th OUT transfer on (1 = the next) it takes nothing and
// every transfer times out, as a pod whose firmware hung; counts what it is offered meanwhile.
class hanging_pod_device : public sim::usb_pod_device {
 public:
  using usb_pod_device::usb_pod_device;
  usbkit::status_t bulk_out(std::span<const std::uint8_t> data,
                            std::deque<std::vector<std::uint8_t>>& in_queue) override {
    std::size_t n = ++outs;
    if (hang_at != 0 && n >= hang_at) {
      ++offered_while_hung;
      return usbkit::kUsbKitTimeout;
    }
    return usb_pod_device::bulk_out(data, in_queue);
  }
  // Also counted on the kit's thread, during an attach.
  std::atomic<std::size_t> outs{0};
  // The OUT transfer from which it hangs; 0: never.
  std::atomic<std::size_t> hang_at{0};
  std::atomic<std::size_t> offered_while_hung{0};
};

struct bench_pod {
  sim::chip chip{sim::mc56f8013_config()};
  sim::chip_pins pins{chip};
  sim::usb_pod pod{pins};
  std::shared_ptr<hanging_pod_device> device;
  usbkit::device_handle_t handle = 0;
};

// What the refresh got: the step's result and lines, each register, the window.
struct refresh_answers {
  std::int32_t step_result = 0;
  std::vector<std::string> step_lines;
  std::array<bool, kRegisterCount> register_ok{};
  std::array<std::int32_t, kRegisterCount> value{};
  bool window_ok = false;
  std::array<std::uint8_t, kWindowBytes> window{};
  std::array<std::uint8_t, kWindowBytes> window_status{};
  std::uint64_t elapsed_us = 0;
};

// Transfer and OUT counts where each part of the refresh begins, on a pod that stays.
struct refresh_marks {
  std::uint64_t transfers[4] = {};
  std::size_t outs[4] = {};
};

enum class death { gone, silent };
enum part { step_part, registers_part, window_part, refresh_end };

class dead_pod_test : public usb_fixture {
 protected:
  void TearDown() override {
    platform::tick_double_remove();
    platform::clock_double_remove();
    timer_init();
    usb_fixture::TearDown();
  }
  // A new session on a new pod: the library fresh, the chip as it starts.
  void fresh_session() {
    platform::clock_double_remove();
    timer_init();
    usb_fixture::TearDown();
    pods.clear();
    bench_.reset();
    usb_fixture::SetUp();
    host.set_shared_byte(o::kErrorFlag, 0);
    bench_ = std::make_unique<bench_pod>();
    // A nop and a branch back at the reset vector: what the step steps.
    bench_->chip.load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
    plug_device();
    ASSERT_TRUE(init_interface(reinterpret_cast<const qdx_host_callback_record*>(
        host.record.data())))
        << ::testing::PrintToString(host.log);
    for (std::uint32_t i = 0; i < kWindowWords; ++i)
      bench_->chip.poke(sim::mem_space::data, kWindow + i, static_cast<std::uint16_t>(0xA500 + i));
    // Every wait of the library from here on passes on the double, at a millisecond per reading;
    // the tick stands still until the test moves it.
    platform::clock_double_install(1'000'000, true, 1000);
    timer_init();
    platform::tick_double_install(kTickStart);
  }
  // The same pod and chip on a new device: the cable plugged back in.
  void plug_device() {
    bench_->device = std::make_shared<hanging_pod_device>(bench_->pod, pod_identity("SIMPOD1"));
    bench_->handle = bus().plug(bench_->device->description(), bench_->device);
    ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
  }
  bench_pod& bench() { return *bench_; }

  refresh_answers refresh(refresh_marks* marks = nullptr) {
    refresh_answers a;
    auto mark = [&](part p) {
      if (!marks) return;
      marks->transfers[p] = bus().transfer_count(bench().handle);
      marks->outs[p] = bench().device->outs;
    };
    std::uint64_t start = timer_microseconds();
    mark(step_part);
    std::size_t lines_before = host.log.size();
    a.step_result = execute_command("STEP");
    a.step_lines.assign(host.log.begin() + static_cast<std::ptrdiff_t>(lines_before),
                        host.log.end());
    mark(registers_part);
    for (std::int32_t n = 0; n < kRegisterCount; ++n)
      a.register_ok[n] = get_register(n, &a.value[n]) != 0;
    mark(window_part);
    a.window_ok = get_block(QDX_SPACE_DATA, kWindow, kWindowBytes, 2, a.window.data(),
                            a.window_status.data()) != 0;
    mark(refresh_end);
    a.elapsed_us = timer_microseconds() - start;
    return a;
  }

  std::vector<std::uint8_t> chip_window() {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < kWindowWords; ++i) {
      std::uint16_t w = bench().chip.peek(sim::mem_space::data, kWindow + i);
      bytes.push_back(static_cast<std::uint8_t>(w >> 8));
      bytes.push_back(static_cast<std::uint8_t>(w));
    }
    return bytes;
  }

 private:
  std::unique_ptr<bench_pod> bench_;
};

// How many registers answered.
enum class some { all, some, none };

struct loss_case {
  const char* name;
  death kind;
  part at;
  // Where in the part the pod dies: 0 at its first transfer, 1 at its middle.
  int middle;
  bool step_answers;
  some registers;
};

TEST_F(dead_pod_test, a_pod_lost_at_each_point_of_a_view_refresh_fails_at_once_and_comes_back) {
  // The refresh on a pod that stays: what a core gave, and where each part begins.
  fresh_session();
  refresh_marks marks;
  const refresh_answers healthy = refresh(&marks);
  ASSERT_EQ(healthy.step_lines, std::vector<std::string>{}) << "a step says nothing";
  for (std::int32_t n = 0; n < kRegisterCount; ++n) ASSERT_TRUE(healthy.register_ok[n]) << n;
  ASSERT_TRUE(healthy.window_ok);
  EXPECT_EQ(std::vector<std::uint8_t>(healthy.window.begin(), healthy.window.end()), chip_window())
      << "the registers' reads left the core halted";
  ASSERT_GT(marks.outs[registers_part] - marks.outs[step_part], 2u);
  ASSERT_GT(marks.outs[window_part] - marks.outs[registers_part], 2u);
  ASSERT_GT(marks.outs[refresh_end] - marks.outs[window_part], 2u);

  const loss_case cases[] = {
      {"pulled before the refresh", death::gone, step_part, 0, false, some::none},
      {"pulled in the step", death::gone, step_part, 1, false, some::none},
      // A2 answers from the copy saved at the halt; B2 is the first the pod is asked for.
      {"pulled at the first register", death::gone, registers_part, 0, true, some::some},
      {"pulled in the registers", death::gone, registers_part, 1, true, some::some},
      {"pulled in the memory window", death::gone, window_part, 1, true, some::all},
      {"silent before the refresh", death::silent, step_part, 0, false, some::none},
      {"silent in the step", death::silent, step_part, 1, false, some::none},
      {"silent at the first register", death::silent, registers_part, 0, true, some::some},
      {"silent in the registers", death::silent, registers_part, 1, true, some::some},
      {"silent in the memory window", death::silent, window_part, 1, true, some::all},
  };
  for (const loss_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    bench_pod& b = bench();
    // The part's first transfer from the refresh's start, or the middle one.
    auto into = [&](const auto& at) {
      auto first = at[c.at] - at[step_part];
      return first + c.middle * (at[c.at + 1] - at[c.at]) / 2;
    };
    if (c.kind == death::gone) {
      std::uint64_t n = into(marks.transfers);
      if (n == 0) {
        // Pulled while idle: the kit has reported it by the time the host asks.
        bus().unplug(b.handle);
        ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
      } else {
        bus().unplug_after_transfers(b.handle, n);
      }
    } else {
      b.device->hang_at = b.device->outs + into(marks.outs) + 1;
    }

    std::size_t reconnects = 0;
    refresh_answers a;
    {
      trace_capture traces;
      a = refresh();
      for (const std::string& line : traces.taken())
        reconnects += line.find("LINK_RESUME") != std::string::npos;
    }

    // What each answered.
    EXPECT_GE(a.step_result, 0) << "the step line ran";
    EXPECT_EQ(a.step_lines.empty(), c.step_answers) << ::testing::PrintToString(a.step_lines);
    if (!c.step_answers) {
      auto last = std::find_if(a.step_lines.rbegin(), a.step_lines.rend(),
                               [](const std::string& l) { return l != "U\n"; });
      ASSERT_NE(last, a.step_lines.rend());
      EXPECT_EQ(last->front(), 'E') << "the step's last line says what failed: "
                                    << ::testing::PrintToString(a.step_lines);
    }
    int answered = 0;
    bool failed_before = false;
    for (std::int32_t n = 0; n < kRegisterCount; ++n) {
      if (!a.register_ok[n]) {
        failed_before = true;
        continue;
      }
      ++answered;
      EXPECT_FALSE(failed_before) << "register " << n << " answered after one that failed";
      EXPECT_EQ(a.value[n], healthy.value[n]) << "register " << n;
    }
    some registers = answered == kRegisterCount ? some::all : answered == 0 ? some::none : some::some;
    EXPECT_EQ(registers, c.registers) << answered << " registers answered";
    EXPECT_FALSE(a.window_ok);
    EXPECT_EQ(std::vector<std::uint8_t>(a.window_status.begin(), a.window_status.end()),
              std::vector<std::uint8_t>(kWindowBytes, QDX_MEM_ACCESS_FAILED));

    // What it cost: no try to reconnect, one transfer's retry at most, one time-out at most.
    EXPECT_EQ(reconnects, 0u);
    EXPECT_LT(a.elapsed_us, kRefreshBudgetUs);
    if (c.kind == death::silent) {
      EXPECT_LE(b.device->offered_while_hung, kSilentOffersAllowed);
    }

    // What brings it back: the pod plugged in again makes the next call answer; a silent pod
    // that answers again is asked by the next command line, or by a call once its turn for a
    // short question has come, not by every call.
    std::int32_t pc = 0;
    EXPECT_FALSE(get_register(kRegPC, &pc));
    if (c.kind == death::gone) {
      plug_device();
    } else {
      b.device->hang_at = 0;
      const std::uint32_t now = platform::tick_count_ms();
      const std::size_t outs = b.device->outs;
      EXPECT_FALSE(get_register(kRegPC, &pc)) << "a call alone does not ask a silent pod at once";
      platform::tick_double_set(now + kSilentPodQuestionEveryMs - 1);
      EXPECT_FALSE(get_register(kRegPC, &pc)) << "nor before its turn";
      EXPECT_EQ(b.device->outs, outs) << "the pod was asked nothing meanwhile";
      if (c.middle == 0)
        EXPECT_GE(execute_command("REM the user tries again"), 0);
      else
        platform::tick_double_set(now + kSilentPodQuestionEveryMs);
    }
    EXPECT_TRUE(get_register(kRegPC, &pc));
    EXPECT_EQ(static_cast<std::uint32_t>(pc), b.chip.reg(sim::core_reg::pc));
    std::array<std::uint8_t, kWindowBytes> again{};
    EXPECT_TRUE(get_block(QDX_SPACE_DATA, kWindow, kWindowBytes, 2, again.data(), nullptr));
    EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()), chip_window());
  }
}

// Another device arriving while the pod is away costs one try to reopen it, not one per call.
TEST_F(dead_pod_test, another_device_arriving_costs_one_reopen_and_the_pod_itself_comes_back) {
  fresh_session();
  bus().unplug(bench().handle);
  ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
  std::int32_t pc = 0;
  EXPECT_FALSE(get_register(kRegPC, &pc));
  simulated_pod& other = plug(pod_identity("OTHERPOD"));
  ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
  std::size_t reconnects = 0;
  {
    trace_capture traces;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(get_register(kRegPC, &pc));
    for (const std::string& line : traces.taken())
      reconnects += line.find("LINK_RESUME") != std::string::npos;
  }
  EXPECT_EQ(reconnects, 1u);
  EXPECT_NE(other.chip.state(), sim::run_state::debug) << "the other pod is not taken for it";
  plug_device();
  EXPECT_TRUE(get_register(kRegPC, &pc));
  EXPECT_EQ(static_cast<std::uint32_t>(pc), bench().chip.reg(sim::core_reg::pc));
}

// Pulled and plugged back before the library next asks: the call that finds the old device
// gone fails, and the arrival, which came before, still brings the pod back.
TEST_F(dead_pod_test, a_pod_plugged_back_before_it_was_found_gone_comes_back) {
  fresh_session();
  bus().unplug(bench().handle);
  plug_device();
  std::int32_t pc = 0;
  get_register(kRegPC, &pc);
  EXPECT_TRUE(get_register(kRegPC, &pc));
  EXPECT_EQ(static_cast<std::uint32_t>(pc), bench().chip.reg(sim::core_reg::pc));
}

// The pod pulled after each transfer of a step and plugged back: the step answers 1 only when
// it came back, and the user's registers come through every reconnection whole. A reconnection resets the core, which a status line says;
// the registers a reset sets then hold their reset values, every other one the user's, never a
// working value of the library's (the last word a memory read moved, a pointer of its own).
TEST_F(dead_pod_test, the_users_registers_come_through_a_pod_pulled_at_each_step_of_a_step) {
  struct user_register {
    std::int32_t number;
    sim::core_reg reg;
    std::uint32_t value;
    bool reset_sets;
  };
  const user_register users[] = {
      {0, sim::core_reg::a2, 0x3, false},        {4, sim::core_reg::a0, 0x1111, false},
      {5, sim::core_reg::a1, 0x2222, false},     {12, sim::core_reg::y0, 0x0000, false},
      {13, sim::core_reg::y1, 0x3333, false},    {14, sim::core_reg::x0, 0x4444, false},
      {16, sim::core_reg::m01, 0x5555, true},    {18, sim::core_reg::sr, 0x0301, true},
      {23, sim::core_reg::r0, 0x000123, false},  {24, sim::core_reg::r1, 0x000234, false},
      {25, sim::core_reg::r2, 0x000345, false},  {27, sim::core_reg::r4, 0x000456, false},
      {28, sim::core_reg::r5, 0x000567, false},  {30, sim::core_reg::sp, 0x000678, false},
  };
  const std::string reset_line = "UThe target was reset to reconnect to it.\n";
  auto set_users = [&] {
    for (const user_register& u : users)
      ASSERT_TRUE(set_register(u.number, static_cast<std::int32_t>(u.value))) << u.number;
    // A memory read leaves a word of its own in the working registers.
    std::int32_t status = -1;
    read_16bit_value(QDX_SPACE_DATA, kWindow, &status);
    ASSERT_EQ(status, QDX_MEM_DONE);
  };
  fresh_session();
  set_users();
  const std::uint64_t before = bus().transfer_count(bench().handle);
  ASSERT_GE(execute_command("STEP"), 0);
  const std::uint64_t step_transfers = bus().transfer_count(bench().handle) - before;
  ASSERT_GT(step_transfers, 2u);
  for (std::uint64_t n = 1; n <= step_transfers; ++n) {
    SCOPED_TRACE("pulled after " + std::to_string(n) + " transfers of the step");
    set_users();
    host.log.clear();
    constexpr std::uint8_t kStepControlSelect = 1;
    const std::uint32_t control = bench().chip.eonce_register(kStepControlSelect);
    bus().unplug_after_transfers(bench().handle, n);
    // 1 only for a step whose core came back with its step control put back: then nothing
    // failed.
    const bool stepped = target_step() != 0;
    const bool pulled = bus().device_count() == 0;
    if (stepped) {
      EXPECT_EQ(bench().chip.eonce_register(kStepControlSelect), control);
      for (const std::string& l : host.log) EXPECT_NE(l.front(), 'E') << "answered 1 beside " << ::testing::PrintToString(host.log);
    }
    if (pulled) plug_device();
    std::int32_t pc = 0;
    // The call that finds the old device gone, when the step ended before the cut showed.
    if (!get_register(kRegPC, &pc)) {
      EXPECT_TRUE(pulled);
      ASSERT_TRUE(get_register(kRegPC, &pc)) << ::testing::PrintToString(host.log);
    }
    const bool told_reset = logged(reset_line.substr(1, reset_line.size() - 2));
    EXPECT_EQ(told_reset, pulled) << ::testing::PrintToString(host.log);
    for (const user_register& u : users) {
      SCOPED_TRACE(u.number);
      std::int32_t shown = 0;
      // Unknown is a fair answer for a value the cut may have taken; a wrong one is not.
      if (!get_register(u.number, &shown)) continue;
      if (told_reset && u.reset_sets)
        EXPECT_NE(static_cast<std::uint32_t>(shown), u.value) << "the reset's value";
      else
        EXPECT_EQ(static_cast<std::uint32_t>(shown), u.value);
    }
    // What they show is what the core holds once it runs.
    std::vector<std::pair<std::size_t, std::uint32_t>> shown;
    for (std::size_t i = 0; i < std::size(users); ++i) {
      std::int32_t v = 0;
      if (get_register(users[i].number, &v)) shown.emplace_back(i, static_cast<std::uint32_t>(v));
    }
    EXPECT_GE(shown.size(), std::size(users) - 1) << "no more than R4 unknown";
    ASSERT_TRUE(target_resume());
    for (const auto& [i, v] : shown) EXPECT_EQ(bench().chip.reg(users[i].reg), v) << users[i].number;
    ASSERT_TRUE(target_halt());
  }
}

// A write lost with the link never reached the core: set_register answers 0 for it.
TEST_F(dead_pod_test, a_register_write_lost_with_the_pod_answers_0) {
  fresh_session();
  constexpr std::int32_t kRegN3 = 15;  // not one of the saved copies: the write goes to the core
  std::int32_t before = 0;
  ASSERT_TRUE(get_register(kRegN3, &before));
  bus().unplug(bench().handle);
  ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
  EXPECT_FALSE(set_register(kRegN3, before ^ 0x5A5A));
  EXPECT_EQ(bench().chip.reg(sim::core_reg::n3), static_cast<std::uint32_t>(before));
}

// An older pod leaves the identification's framework query unanswered: that silence is no sign
// of a dead pod, and the identification goes on.
TEST_F(dead_pod_test, silence_at_the_framework_query_alone_leaves_the_pod_alive) {
  fresh_session();
  bench().device->set_out_timeout_at(1);
  RESET_CABLE();
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_FALSE(link_pod_found_dead());
  std::int32_t pc = 0;
  EXPECT_TRUE(get_register(kRegPC, &pc));
}

}  // namespace
}  // namespace qdx::testing
