// Programmable logic behind its own JTAG port, as the FX pods carry it next to their
// microcontroller: a MAX II CPLD or a MAX 10 FPGA. Each is an IEEE 1149.1 test access port (the
// sixteen-state controller, a 10-bit instruction register that captures ...0101010101 and holds
// IDCODE after Test-Logic-Reset, the IDCODE and BYPASS registers) with the in-system
// programming registers of its family (IEEE 1532 style: ISC_ENABLE before any erase or program,
// ISC_DISABLE to leave, after which the device configures itself from its flash).
//
// Pins: TMS and TDI are sampled on the rising edge of TCK, TDO changes on the falling edge;
// Capture happens on the rising edge that leaves a Capture state, Update on the falling edge in
// an Update state. Flash keeps its contents across everything but an erase; programming only
// clears bits (a 1 cannot be written over a 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/tap_controller.h"
#include "pod/pod.h"

namespace qdx::sim {

namespace logic {
constexpr unsigned kIrLength = 10;
constexpr std::uint16_t kIrCapture = 0x155;
constexpr std::uint16_t kIdcode = 0x006;
constexpr std::uint16_t kIscEnable = 0x2CC;
constexpr std::uint16_t kIscDisable = 0x201;
constexpr std::uint16_t kIscAddressShift = 0x203;
constexpr std::uint16_t kIscRead = 0x205;
constexpr std::uint16_t kIscErase = 0x2F2;
constexpr std::uint16_t kIscProgram = 0x2F4;
constexpr std::uint16_t kBypass = 0x3FF;
// MAX 10 only.
constexpr std::uint16_t kEraseConfiguration = 0x3F2;
constexpr std::uint16_t kProgramWord = 0x3F4;
constexpr std::uint16_t kOperationStatus = 0x307;
}  // namespace logic

class logic_device : public jtag_pins {
 public:
  explicit logic_device(std::uint32_t idcode) : idcode_(idcode) {}

  void set_pins(bool tck, bool tms, bool tdi) override;
  bool tdo() const override { return tdo_; }
  void set_reset(bool) override {}

  tap_state tap() const { return state_; }
  std::uint16_t instruction() const { return ir_; }
  bool in_system_programming() const { return isc_; }
  // How often the device configured itself from its flash (at ISC_DISABLE).
  std::uint32_t configurations() const { return configurations_; }
  std::uint32_t idcode() const { return idcode_; }

 protected:
  // The data register the instruction selects: its width and its value at Capture-DR.
  virtual unsigned isc_register_width(std::uint16_t instruction) const = 0;
  virtual std::uint64_t isc_capture(std::uint16_t instruction) = 0;
  virtual void isc_update(std::uint16_t instruction, std::uint64_t value) = 0;
  // An instruction that starts an operation in Run-Test/Idle (an erase) has just been updated.
  virtual void isc_run_test_idle(std::uint16_t instruction) = 0;

 private:
  void rising(bool tms, bool tdi);
  void falling();
  unsigned register_width() const;

  std::uint32_t idcode_;
  tap_state state_ = tap_state::test_logic_reset;
  bool tck_ = false;
  bool tdo_ = true;
  std::uint16_t ir_ = logic::kIdcode;
  bool isc_ = false;
  // An instruction updated in Update-IR runs its operation on the first clock in Run-Test/Idle.
  bool operation_pending_ = false;
  std::uint32_t configurations_ = 0;
  shift_register shifter_;
};

// The MAX II: configuration flash (CFM) of 288 rows of 24 words and user flash (UFM) of 64 rows
// of 8 words in two sectors of 32 rows. A 14-bit address selects, for an erase, the CFM (bit 0
// clear) or a UFM sector (bit 0 set, bit 5 the sector); for programming and reading it sets the
// word pointer to the start of that array or sector, and every programmed or read word (16 bits,
// shifted bit 0 first) advances it.
class max2_cpld final : public logic_device {
 public:
  static constexpr std::uint32_t kIdcode = 0x020A20DD;
  static constexpr std::size_t kCfmWords = 288 * 24;
  static constexpr std::size_t kUfmWords = 64 * 8;
  static constexpr std::size_t kUfmSectorWords = kUfmWords / 2;
  static constexpr unsigned kAddressBits = 14;

  // Fresh from a previous design: both arrays hold its words, so programming needs an erase.
  max2_cpld();

  const std::vector<std::uint16_t>& cfm() const { return cfm_; }
  const std::vector<std::uint16_t>& ufm() const { return ufm_; }

 protected:
  unsigned isc_register_width(std::uint16_t instruction) const override;
  std::uint64_t isc_capture(std::uint16_t instruction) override;
  void isc_update(std::uint16_t instruction, std::uint64_t value) override;
  void isc_run_test_idle(std::uint16_t instruction) override;

 private:
  std::vector<std::uint16_t>& selected() { return ufm_selected_ ? ufm_ : cfm_; }

  std::vector<std::uint16_t> cfm_;
  std::vector<std::uint16_t> ufm_;
  std::uint16_t address_ = 0;
  bool ufm_selected_ = false;
  std::size_t word_ = 0;
};

// The MAX 10: configuration flash of 255 pages of 512 words (32 bits, shifted bit 0 first) and
// two configuration words. A 23-bit address below 0x4000 selects page address / 0x40 and sets
// the word pointer to its first word; 0x480000 and 0x680000 select the configuration words;
// 0x500008 reads the device's status word. ISC_PROGRAM (0x2F4) and the single-word program
// (0x3F4) program the word under the pointer, ISC_READ reads it, each advancing the pointer;
// 0x3F2 erases all of the configuration flash (in Run-Test/Idle); 0x307 shifts one bit: 1 when
// the last erase or program succeeded (a program fails when it would need a 0 turned into a 1,
// or where no flash is).
class max10_fpga final : public logic_device {
 public:
  static constexpr std::uint32_t kIdcode = 0x031830DD;
  static constexpr std::size_t kPageWords = 512;
  static constexpr std::size_t kPages = 255;
  static constexpr std::uint32_t kPageAddressStep = 0x40;
  static constexpr std::uint32_t kPageAddressLimit = 0x4000;
  static constexpr std::uint32_t kConfigurationAddresses[2] = {0x480000, 0x680000};
  static constexpr std::uint32_t kStatusAddress = 0x500008;
  static constexpr std::uint32_t kDefaultStatus = 0x1E7F12A5;
  static constexpr unsigned kAddressBits = 23;

  // Fresh from a previous design; the status word as the device reports it.
  explicit max10_fpga(std::uint32_t status = kDefaultStatus);

  // The page at a device address (a multiple of 0x40 below 0x4000).
  const std::array<std::uint32_t, kPageWords>& page_at(std::uint32_t address) const {
    return pages_[address / kPageAddressStep];
  }
  std::uint32_t configuration_word(std::size_t i) const { return configuration_[i]; }

 protected:
  unsigned isc_register_width(std::uint16_t instruction) const override;
  std::uint64_t isc_capture(std::uint16_t instruction) override;
  void isc_update(std::uint16_t instruction, std::uint64_t value) override;
  void isc_run_test_idle(std::uint16_t instruction) override;

 private:
  // The word under the pointer; null where no flash is.
  std::uint32_t* word_under_pointer();
  void program(std::uint32_t value);

  std::vector<std::array<std::uint32_t, kPageWords>> pages_;
  std::array<std::uint32_t, 2> configuration_{};
  std::uint32_t status_;
  std::uint32_t address_ = 0;
  std::size_t word_ = 0;
  bool last_operation_ok_ = false;
};

}  // namespace qdx::sim
