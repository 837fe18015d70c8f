#include "debugdb/read_hooks.h"

#include <gtest/gtest.h>

#include "core/vlm_decl.h"
#include "fresh_library.h"

namespace qdx {
namespace {

class read_hooks_test : public fresh_library {};

std::uint16_t byte_at(std::uint32_t address) { return static_cast<std::uint16_t>(address & 0xFF); }
std::uint16_t word_at(std::uint32_t address) { return static_cast<std::uint16_t>(address + 1); }
std::uint32_t long_at(std::uint32_t address) { return address * 2; }
std::uint32_t pc() { return 0x1234; }

TEST_F(read_hooks_test, defaults_and_the_services_behind_them) {
  const read_hooks& h = target_read_hooks();
  // Without services (the start-up installs the target's) every read answers 0.
  install_target_memory_services(nullptr);
  for (std::uint32_t r : {0U, 255U, 256U}) EXPECT_EQ(h.read_register_hook(r), 0U);
  EXPECT_EQ(h.read_byte_hook(0x10), 0);
  EXPECT_EQ(h.read_pc_hook(), 0U);

  static constexpr target_memory_services services = {byte_at, word_at, long_at, pc};
  install_target_memory_services(&services);
  EXPECT_EQ(h.read_byte_hook(0x1FF), 0xFF);
  EXPECT_EQ(h.read_word_hook(0x10), 0x11);
  EXPECT_EQ(h.read_long_hook(0x10), 0x20U);
  EXPECT_EQ(h.read_pc_hook(), 0x1234U);
  // A running target is not read.
  set_target_running_flag(true);
  EXPECT_EQ(h.read_word_hook(0x10), 0);
  EXPECT_EQ(h.read_long_hook(0x10), 0U);
  EXPECT_EQ(h.read_byte_hook(0x1FF), 0xFF);
  set_target_running_flag(false);
  install_target_memory_services(nullptr);
  EXPECT_EQ(h.read_word_hook(0x10), 0);
}

TEST_F(read_hooks_test, the_register_file_is_looked_for_beside_the_library_only) {
  // The test program is the library here; its directory holds no such file.
  EXPECT_FALSE(check_ieee695_ini());
}

}  // namespace
}  // namespace qdx
