#include "fwupdate/firmware_update.h"

#include <gtest/gtest.h>

#include <string>

#include "core/trace.h"
#include "fresh_library.h"

namespace qdx {
namespace {

class firmware_update_test : public fresh_library {};

// The check traces its start; the trace callback then stands inside it.
int checks_started = 0;
std::uint8_t running_inside = 0;
void inside_check(const char* line) {
  if (std::string(line).find("ask_firmware_update(") == std::string::npos) return;
  ++checks_started;
  running_inside = firmware_update_running();
  ask_firmware_update("9.99");  // nested: does nothing while a check runs
}

TEST_F(firmware_update_test, a_check_runs_once_at_a_time_and_finds_no_update) {
  checks_started = 0;
  attach_trace_callback(inside_check);
  ask_firmware_update("3.07");
  detach_trace_callback();
  EXPECT_EQ(checks_started, 1);
  EXPECT_EQ(running_inside, 1);
  EXPECT_EQ(firmware_update_running(), 0);
  EXPECT_EQ(update_search_done(), 0);
}

TEST_F(firmware_update_test, shared_state_starts_empty_at_load) {
  set_update_pattern_1("/lib/usbqmdsc_vqs.???");
  set_firmware_version_number(307);
  set_force_update_pending(1);
  set_bootloader_command_base(128);
  library_shutdown();
  library_startup();
  EXPECT_TRUE(update_pattern_1().empty());
  EXPECT_EQ(firmware_version_number(), 0);
  EXPECT_EQ(force_update_pending(), 0);
  EXPECT_EQ(bootloader_command_base(), 0);
}

}  // namespace
}  // namespace qdx
