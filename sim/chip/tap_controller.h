// The IEEE 1149.1 test access port controller: sixteen states, advanced on each rising edge of
// TCK by the level of TMS.
#pragma once

#include <cstdint>

namespace qdx::sim {

enum class tap_state : std::uint8_t {
  test_logic_reset,
  run_test_idle,
  select_dr_scan,
  capture_dr,
  shift_dr,
  exit1_dr,
  pause_dr,
  exit2_dr,
  update_dr,
  select_ir_scan,
  capture_ir,
  shift_ir,
  exit1_ir,
  pause_ir,
  exit2_ir,
  update_ir,
};

// The state after one TCK rising edge with the given TMS level (IEEE 1149.1 figure 6-1).
constexpr tap_state tap_next(tap_state s, bool tms) {
  switch (s) {
    case tap_state::test_logic_reset:
      return tms ? tap_state::test_logic_reset : tap_state::run_test_idle;
    case tap_state::run_test_idle:
      return tms ? tap_state::select_dr_scan : tap_state::run_test_idle;
    case tap_state::select_dr_scan:
      return tms ? tap_state::select_ir_scan : tap_state::capture_dr;
    case tap_state::capture_dr:
      return tms ? tap_state::exit1_dr : tap_state::shift_dr;
    case tap_state::shift_dr:
      return tms ? tap_state::exit1_dr : tap_state::shift_dr;
    case tap_state::exit1_dr:
      return tms ? tap_state::update_dr : tap_state::pause_dr;
    case tap_state::pause_dr:
      return tms ? tap_state::exit2_dr : tap_state::pause_dr;
    case tap_state::exit2_dr:
      return tms ? tap_state::update_dr : tap_state::shift_dr;
    case tap_state::update_dr:
      return tms ? tap_state::select_dr_scan : tap_state::run_test_idle;
    case tap_state::select_ir_scan:
      return tms ? tap_state::test_logic_reset : tap_state::capture_ir;
    case tap_state::capture_ir:
      return tms ? tap_state::exit1_ir : tap_state::shift_ir;
    case tap_state::shift_ir:
      return tms ? tap_state::exit1_ir : tap_state::shift_ir;
    case tap_state::exit1_ir:
      return tms ? tap_state::update_ir : tap_state::pause_ir;
    case tap_state::pause_ir:
      return tms ? tap_state::exit2_ir : tap_state::pause_ir;
    case tap_state::exit2_ir:
      return tms ? tap_state::update_ir : tap_state::shift_ir;
    case tap_state::update_ir:
      return tms ? tap_state::select_dr_scan : tap_state::run_test_idle;
  }
  return tap_state::test_logic_reset;
}

const char* tap_state_name(tap_state s);

// A scan register of a fixed width between TDI and TDO: captured in parallel, shifted one bit
// per clock (TDI enters at the top, bit 0 leaves towards TDO).
class shift_register {
 public:
  void capture(unsigned width, std::uint64_t value) {
    width_ = width;
    value_ = value & mask();
    shifted_ = 0;
  }
  // Returns the bit that left towards TDO.
  bool shift(bool tdi) {
    bool out = width_ == 0 ? tdi : (value_ & 1) != 0;
    if (width_ > 0) {
      value_ >>= 1;
      if (tdi) value_ |= std::uint64_t{1} << (width_ - 1);
    }
    ++shifted_;
    return out;
  }
  bool tdo_bit() const { return (value_ & 1) != 0; }
  std::uint64_t value() const { return value_; }
  unsigned width() const { return width_; }
  unsigned shifted() const { return shifted_; }

 private:
  std::uint64_t mask() const {
    return width_ >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width_) - 1;
  }
  unsigned width_ = 0;
  std::uint64_t value_ = 0;
  unsigned shifted_ = 0;
};

}  // namespace qdx::sim
