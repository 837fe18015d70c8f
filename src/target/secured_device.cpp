#include "target/secured_device.h"

#include <algorithm>
#include <array>

#include "core/host_record.h"
#include "core/msgbox.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/trace.h"
#include "target/once.h"

namespace qdx {

namespace {

constexpr std::string_view kQuestion = "Device is secure. Erase to unsecure?";

// Chip-TAP instructions and the values each family's mass erase takes (16-bit exchanges).
constexpr std::uint8_t kFlashEraseInstruction = 8;    // families A and B
constexpr std::uint8_t kSecurityInstruction = 9;      // family C
constexpr std::uint32_t kFamilyAEraseValue = 0x2D;   // the flash clock divider it erases with
constexpr std::uint32_t kFamilyBEraseValue = 0x0A;
constexpr std::uint32_t kSecurityArm = 0x8000;
constexpr std::uint32_t kSecurityStartErase = 0x8001;
constexpr std::uint32_t kSecuredBit = 0x08;
constexpr std::int32_t kExchangeBits = 16;
constexpr std::int32_t kEraseWaitMicroseconds = 250000;
constexpr int kSecuredStatusPolls = 101;
// A family-B part number is shorter than this (the ten-character 56F83xxx parts are family C).
constexpr std::size_t kFamilyBShorterThan = 10;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

void erase_by_divider(std::uint32_t value) {
  jtag_ir_shift(kFlashEraseInstruction, kChipIrLength);
  JTAGEXCHANGE(value, kExchangeBits);
  delay_in_microseconds_no_async(kEraseWaitMicroseconds);
}

// Family C reports the secured state in bit 3 of its status register; a clear bit means there
// is nothing to erase.
void erase_by_status_register() {
  jtag_ir_shift(kSecurityInstruction, kChipIrLength);
  std::uint32_t status = JTAGEXCHANGE(0, kExchangeBits);
  if ((status & kSecuredBit) == 0) return;
  JTAGEXCHANGE(kSecurityArm, kExchangeBits);
  JTAGEXCHANGE(kSecurityStartErase, kExchangeBits);
  delay_in_microseconds_no_async(kEraseWaitMicroseconds);
  for (int i = 0; i < kSecuredStatusPolls && (status & kSecuredBit) != 0; ++i)
    status = JTAGEXCHANGE(0, kExchangeBits);
}

bool unsecure_host_device() {
  return secured_device_unsecure(device_part_number().view());
}

}  // namespace

secured_family secured_family_of(std::string_view part_number) {
  short_string upper = upper_case(part_number);
  std::string_view t = upper.view();
  if (contains_any(t, {"56F80", "56F824", "56F825"})) return secured_family::a;
  if ((t.find("56F83") != std::string_view::npos && t.size() < kFamilyBShorterThan) ||
      t.find("56F81") != std::string_view::npos)
    return secured_family::b;
  if (contains_any(t, {"56F84", "56F827", "56F826", "56F837", "56F836", "56F823", "WCT1", "MPB"}))
    return secured_family::c;
  return secured_family::none;
}

bool secured_device_unsecure(std::string_view part_number) {
  secured_family family = secured_family_of(part_number);
  if (family == secured_family::none) return false;
  // Yes erases the whole chip: unattended, the question is refused.
  std::int32_t answer = TKMessageDlg(true, kQuestion, mt_confirmation, 0, mb_yes | mb_no,
                                     unattended_answer::refuse);
  if (answer != mr_yes) return false;
  trace_line("Secured device: mass erase");
  jtag_tap_reset();
  switch (family) {
    case secured_family::a:
      erase_by_divider(kFamilyAEraseValue);
      break;
    case secured_family::b:
      erase_by_divider(kFamilyBEraseValue);
      break;
    case secured_family::c:
      erase_by_status_register();
      break;
    case secured_family::none:
      break;
  }
  // The copies saved from the secured core hold what it let through (nothing); the erase and
  // the reset that follows leave no user registers to give back, and the working pointers must
  // be set up afresh in the reconnected core.
  set_context_saved(false);
  return core_connect_attempt();
}

void secured_device_init() {
  set_secured_device_step(unsecure_host_device);
}

void secured_device_fini() {
  set_secured_device_step(nullptr);
}

}  // namespace qdx
