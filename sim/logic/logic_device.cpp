#include "logic/logic_device.h"

#include <algorithm>

namespace qdx::sim {

namespace {

constexpr unsigned kIdcodeBits = 32;
constexpr unsigned kBypassBits = 1;
constexpr std::uint16_t kIrMask = (1u << logic::kIrLength) - 1;
constexpr std::uint16_t kErasedWord = 0xFFFF;
constexpr std::uint32_t kErasedLong = 0xFFFFFFFF;
constexpr unsigned kDataBits = 16;
constexpr unsigned kLongBits = 32;
constexpr unsigned kStatusBits = 1;
// MAX II address bits: the array and the UFM sector.
constexpr std::uint16_t kUfmBit = 0x0001;
constexpr std::uint16_t kUfmSectorBit = 0x0020;

// What a previous design left in a flash word.
std::uint16_t old_design_word(std::size_t i) {
  return static_cast<std::uint16_t>((i * 0x9E37u) ^ 0x5A5Au);
}

}  // namespace

// ---- The test access port ----------------------------------------------------------------------

void logic_device::set_pins(bool tck, bool tms, bool tdi) {
  const bool was = tck_;
  tck_ = tck;
  if (!was && tck) {
    rising(tms, tdi);
  } else if (was && !tck) {
    falling();
  }
}

unsigned logic_device::register_width() const {
  switch (ir_) {
    case logic::kIdcode:
      return kIdcodeBits;
    case logic::kBypass:
    case logic::kIscEnable:
    case logic::kIscDisable:
      return kBypassBits;
    default: {
      // Outside in-system programming, and for codes the device does not know, BYPASS.
      const unsigned w = isc_ ? isc_register_width(ir_) : 0;
      return w != 0 ? w : kBypassBits;
    }
  }
}

void logic_device::rising(bool tms, bool tdi) {
  switch (state_) {
    case tap_state::capture_dr: {
      // BYPASS captures 0.
      std::uint64_t value = 0;
      if (ir_ == logic::kIdcode) {
        value = idcode_;
      } else if (isc_ && isc_register_width(ir_) != 0) {
        value = isc_capture(ir_);
      }
      shifter_.capture(register_width(), value);
      break;
    }
    case tap_state::capture_ir:
      shifter_.capture(logic::kIrLength, logic::kIrCapture);
      break;
    case tap_state::shift_dr:
    case tap_state::shift_ir:
      shifter_.shift(tdi);
      break;
    case tap_state::run_test_idle:
      if (operation_pending_) {
        operation_pending_ = false;
        if (isc_) isc_run_test_idle(ir_);
      }
      break;
    default:
      break;
  }
  state_ = tap_next(state_, tms);
  if (state_ == tap_state::test_logic_reset) {
    ir_ = logic::kIdcode;
    operation_pending_ = false;
  }
}

void logic_device::falling() {
  switch (state_) {
    case tap_state::shift_dr:
    case tap_state::shift_ir:
      tdo_ = shifter_.tdo_bit();
      break;
    case tap_state::update_ir:
      ir_ = static_cast<std::uint16_t>(shifter_.value() & kIrMask);
      if (ir_ == logic::kIscEnable) {
        isc_ = true;
      } else if (ir_ == logic::kIscDisable && isc_) {
        isc_ = false;
        ++configurations_;
      }
      operation_pending_ = true;
      break;
    case tap_state::update_dr:
      if (isc_ && isc_register_width(ir_) != 0) isc_update(ir_, shifter_.value());
      break;
    default:
      break;
  }
}

// ---- MAX II ------------------------------------------------------------------------------------

max2_cpld::max2_cpld() : logic_device(kIdcode), cfm_(kCfmWords), ufm_(kUfmWords) {
  for (std::size_t i = 0; i < cfm_.size(); ++i) cfm_[i] = old_design_word(i);
  for (std::size_t i = 0; i < ufm_.size(); ++i) ufm_[i] = old_design_word(i + kCfmWords);
}

unsigned max2_cpld::isc_register_width(std::uint16_t instruction) const {
  switch (instruction) {
    case logic::kIscAddressShift:
      return kAddressBits;
    case logic::kIscProgram:
    case logic::kIscRead:
      return kDataBits;
    default:
      return 0;
  }
}

std::uint64_t max2_cpld::isc_capture(std::uint16_t instruction) {
  if (instruction == logic::kIscRead) {
    const std::vector<std::uint16_t>& a = selected();
    return word_ < a.size() ? a[word_] : kErasedWord;
  }
  return instruction == logic::kIscAddressShift ? address_ : 0;
}

void max2_cpld::isc_update(std::uint16_t instruction, std::uint64_t value) {
  switch (instruction) {
    case logic::kIscAddressShift:
      address_ = static_cast<std::uint16_t>(value & ((1u << kAddressBits) - 1));
      ufm_selected_ = (address_ & kUfmBit) != 0;
      word_ = ufm_selected_ && (address_ & kUfmSectorBit) != 0 ? kUfmSectorWords : 0;
      break;
    case logic::kIscProgram: {
      std::vector<std::uint16_t>& a = selected();
      if (word_ < a.size()) a[word_] = static_cast<std::uint16_t>(a[word_] & value);
      ++word_;
      break;
    }
    case logic::kIscRead:
      ++word_;
      break;
    default:
      break;
  }
}

void max2_cpld::isc_run_test_idle(std::uint16_t instruction) {
  if (instruction != logic::kIscErase) return;
  if ((address_ & kUfmBit) == 0) {
    std::fill(cfm_.begin(), cfm_.end(), kErasedWord);
  } else {
    auto first = ufm_.begin() + ((address_ & kUfmSectorBit) != 0 ? kUfmSectorWords : 0);
    std::fill(first, first + kUfmSectorWords, kErasedWord);
  }
}

// ---- MAX 10 ------------------------------------------------------------------------------------

max10_fpga::max10_fpga(std::uint32_t status)
    : logic_device(kIdcode), pages_(kPages), status_(status) {
  std::size_t i = 0;
  for (auto& page : pages_) {
    for (std::uint32_t& w : page) {
      w = std::uint32_t{old_design_word(i)} << 16 | old_design_word(i + 1);
      ++i;
    }
  }
  configuration_ = {std::uint32_t{old_design_word(1)} << 16, old_design_word(2)};
}

unsigned max10_fpga::isc_register_width(std::uint16_t instruction) const {
  switch (instruction) {
    case logic::kIscAddressShift:
      return kAddressBits;
    case logic::kIscProgram:
    case logic::kProgramWord:
    case logic::kIscRead:
      return kLongBits;
    case logic::kOperationStatus:
      return kStatusBits;
    default:
      return 0;
  }
}

std::uint32_t* max10_fpga::word_under_pointer() {
  if (address_ < kPageAddressLimit && address_ % kPageAddressStep == 0) {
    const std::size_t page = address_ / kPageAddressStep;
    if (page < pages_.size() && word_ < kPageWords) return &pages_[page][word_];
    return nullptr;
  }
  for (std::size_t i = 0; i < configuration_.size(); ++i) {
    if (address_ == kConfigurationAddresses[i] && word_ == 0) return &configuration_[i];
  }
  return nullptr;
}

std::uint64_t max10_fpga::isc_capture(std::uint16_t instruction) {
  switch (instruction) {
    case logic::kIscRead: {
      if (address_ == kStatusAddress) return status_;
      const std::uint32_t* w = word_under_pointer();
      return w ? *w : kErasedLong;
    }
    case logic::kOperationStatus:
      return last_operation_ok_ ? 1 : 0;
    case logic::kIscAddressShift:
      return address_;
    default:
      return 0;
  }
}

void max10_fpga::program(std::uint32_t value) {
  std::uint32_t* w = word_under_pointer();
  last_operation_ok_ = w != nullptr && (*w & value) == value;
  if (w) *w &= value;
  ++word_;
}

void max10_fpga::isc_update(std::uint16_t instruction, std::uint64_t value) {
  switch (instruction) {
    case logic::kIscAddressShift:
      address_ = static_cast<std::uint32_t>(value & ((1u << kAddressBits) - 1));
      word_ = 0;
      break;
    case logic::kIscProgram:
    case logic::kProgramWord:
      program(static_cast<std::uint32_t>(value));
      break;
    case logic::kIscRead:
      ++word_;
      break;
    default:
      break;
  }
}

void max10_fpga::isc_run_test_idle(std::uint16_t instruction) {
  if (instruction != logic::kEraseConfiguration) return;
  for (auto& page : pages_) page.fill(kErasedLong);
  configuration_.fill(kErasedLong);
  last_operation_ok_ = true;
}

}  // namespace qdx::sim
