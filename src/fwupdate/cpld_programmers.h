// The programmers of the logic beside an interface's microcontroller (a MAX II CPLD or a MAX 10
// FPGA on pods of the FX model), reached over JTAG through the interface: each JTAG operation
// travels as a script in one command packet of the update channel, and the interface answers one
// 16-bit word per script item (the captured TDO bits, the first captured lowest).
//
// A programmer takes its image from the records the image loader holds at construction (only
// records wholly inside its address range count); the update flow then calls InitializeLogic,
// EraseLogic, ProgramLogic, VerifyLogic and FinalizeLogic once each, in this order, stopping at
// the first false. A step also answers false when the link failed during it, since its replies
// were then never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qdx {

// What the check before an update found of the device.
enum class logic_check : std::uint8_t { ready, absent, other_device, not_ready, link_lost };

class TCPLD_programmer {
 public:
  virtual ~TCPLD_programmer() = default;
  TCPLD_programmer(const TCPLD_programmer&) = delete;
  TCPLD_programmer& operator=(const TCPLD_programmer&) = delete;

  // The device looked at without writing it (its IDCODE, and what else the family lets be
  // read), so that a flow can refuse it before it erases anything of the interface; the device
  // is left as it was, out of programming mode. checked_word is the word the verdict is about.
  virtual logic_check CheckLogicDevice() = 0;
  std::uint32_t checked_word() const { return checked_word_; }

  virtual bool InitializeLogic() = 0;
  virtual bool EraseLogic() = 0;
  virtual bool ProgramLogic() = 0;
  virtual bool VerifyLogic() = 0;
  virtual bool FinalizeLogic() = 0;
  // At least one byte of the image came from the update file.
  bool ContainsValidProgramData() const { return contains_data; }

 protected:
  TCPLD_programmer() = default;

  std::vector<std::uint8_t> image;
  bool contains_data = false;
  std::uint32_t checked_word_ = 0;
};

// The MAX II: configuration flash (CFM, 288 rows of 24 words) then user flash (UFM, 64 rows of 8
// words) in one image; a word is two image bytes, the first its high byte.
class TMAXII_programmer final : public TCPLD_programmer {
 public:
  static constexpr std::uint32_t image_size = 0x3A00;
  static constexpr std::uint32_t image_start = 0x1000000;
  static constexpr std::uint32_t image_end = image_start + image_size - 1;
  static constexpr std::uint32_t ufm_offset = 0x3600;

  // Scripts in the clear (command 7,159) or scrambled (7,175).
  explicit TMAXII_programmer(bool scrambled);

  logic_check CheckLogicDevice() override;
  bool InitializeLogic() override;
  bool EraseLogic() override;
  bool ProgramLogic() override;
  bool VerifyLogic() override;
  bool FinalizeLogic() override;

 private:
  bool scrambled_;
  std::uint8_t script_command_;
};

// The MAX 10: 157 pages of 2048 bytes, 156 main pages programmed and verified page by page at
// their device addresses, and a last page that only FinalizeLogic writes. Scripts are always
// scrambled (command 7,175).
class TMAX10_programmer final : public TCPLD_programmer {
 public:
  static constexpr std::uint32_t image_size = 0x4E800;
  static constexpr std::uint32_t image_start = 0x2000000;
  static constexpr std::uint32_t image_end = image_start + image_size - 1;
  static constexpr std::size_t kPageBytes = 2048;
  static constexpr std::size_t kPageWords = kPageBytes / 4;
  static constexpr std::size_t kMainPages = 156;
  static constexpr std::size_t kPages = kMainPages + 1;

  struct logic_page {
    std::uint32_t device_address = 0;
    bool page_has_data = false;
    std::array<std::uint8_t, kPageBytes> page_data{};
  };

  TMAX10_programmer();

  logic_check CheckLogicDevice() override;
  bool InitializeLogic() override;
  bool EraseLogic() override;
  bool ProgramLogic() override;
  bool VerifyLogic() override;
  bool FinalizeLogic() override;

  const logic_page& page(std::size_t i) const { return pages_[i]; }

  // One scrambled script each.
  void shift_instruction(std::uint16_t instruction);
  // Bit 0 of the answer: the operation the device was asked about succeeded.
  std::uint32_t shift_status_bit(bool bit);
  void shift_address(std::uint32_t address);
  std::uint32_t shift_data_word(std::uint32_t word);
  // One script for all the words; results[k] is what the device shifted out for words[k].
  void shift_data_burst(std::span<const std::uint32_t> words, std::span<std::uint32_t> results);

 private:
  // Word j of a page: bytes 4j (most significant) to 4j + 3.
  static std::uint32_t page_word(const logic_page& p, std::size_t j);
  static bool status_ready(std::uint32_t status);
  std::uint32_t read_idcode();
  // ISC_ENABLE, then the status word read.
  std::uint32_t enter_and_read_status();
  bool program_word_and_check(std::uint32_t word);

  std::vector<logic_page> pages_;
};

// An IDCODE as IEEE 1149.1 gives it (bit 0 set; all ones is an open TDO), of the logic's maker.
bool logic_idcode_present(std::uint32_t idcode);
bool logic_idcode_of_maker(std::uint32_t idcode);

// The device address of MAX 10 main page i (0..155): the layout the update images are built for.
std::uint32_t max10_page_address(std::size_t page);

}  // namespace qdx
