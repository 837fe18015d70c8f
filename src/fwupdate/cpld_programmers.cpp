#include "fwupdate/cpld_programmers.h"

#include <algorithm>

#include "core/byte_cursor.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/update_channel.h"
#include "link/link_packet.h"

namespace qdx {

namespace {

// The update command base; a scrambled MAX II script takes the base 16 higher.
constexpr std::uint8_t kScriptCommandBase = 128;
constexpr std::uint8_t kScrambledBaseStep = 16;
constexpr std::uint8_t kMax2ScriptOffset = 31;
constexpr std::uint8_t kMax10ScriptOffset = 47;
constexpr std::uint8_t kMax10Command = kScriptCommandBase + kMax10ScriptOffset;

// Instructions (10 bits).
constexpr std::uint16_t kIdcode = 0x006;
constexpr std::uint16_t kIscEnable = 0x2CC;
constexpr std::uint16_t kIscDisable = 0x201;
constexpr std::uint16_t kIscAddressShift = 0x203;
constexpr std::uint16_t kIscErase = 0x2F2;
constexpr std::uint16_t kIscProgram = 0x2F4;
constexpr std::uint16_t kIscRead = 0x205;
constexpr std::uint16_t kBypass = 0x3FF;
constexpr std::uint16_t kMax10EraseConfiguration = 0x3F2;
constexpr std::uint16_t kMax10ProgramWord = 0x3F4;
constexpr std::uint16_t kMax10CheckOperation = 0x307;
constexpr unsigned kInstructionBits = 10;

// MAX II geometry and its address values: the CFM and the two UFM sectors.
constexpr std::size_t kCfmRows = 288;
constexpr std::size_t kCfmRowWords = 24;
constexpr std::size_t kUfmRows = 64;
constexpr std::size_t kUfmRowWords = 8;
constexpr std::uint16_t kMax2CfmAddress = 0x0000;
constexpr std::uint16_t kMax2UfmAddress = 0x0001;
constexpr std::uint16_t kMax2UfmSecondSector = 0x0021;
constexpr unsigned kMax2AddressBits = 14;
constexpr std::uint32_t kEraseWaitMs = 500;
// The configuration words FinalizeLogic writes at the start of the CFM.
constexpr std::uint16_t kMax2FinalWords[] = {0x6BFF, 0xFFFF, 0xBFFC, 0xF9E7};
constexpr std::uint16_t kReadFill = 0xFFFF;

// MAX 10 addresses and values.
constexpr std::uint32_t kMax10StatusAddress = 0x500008;
constexpr std::uint32_t kMax10StatusMask = 0x9F800000;
constexpr std::uint32_t kMax10StatusExpected = 0x1E000000;
constexpr std::uint32_t kMax10ConfigAddresses[] = {0x480000, 0x680000};
constexpr std::uint32_t kMax10ConfigWord = 0x6C48A50F;
constexpr std::uint32_t kMax10EnableWaitMs = 350;
constexpr std::uint32_t kMax10DisableWaitMs = 500;
constexpr std::size_t kBurstWords = 32;
constexpr std::size_t kBurstsPerPage = TMAX10_programmer::kPageWords / kBurstWords;
constexpr unsigned kAddressLowBits = 16;
constexpr unsigned kAddressHighBits = 7;
constexpr std::uint32_t kStatusBitMask = 1;

// The device addresses of the MAX 10 main pages: two runs of 78 pages, 0x40 apart, the second
// from 0x2000.
constexpr std::size_t kFirstRunPages = 78;
constexpr std::uint32_t kPageAddressStep = 0x40;
constexpr std::uint32_t kSecondRunStart = 0x2000;
constexpr std::array<std::uint32_t, TMAX10_programmer::kMainPages> make_page_addresses() {
  std::array<std::uint32_t, TMAX10_programmer::kMainPages> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = i < kFirstRunPages
               ? static_cast<std::uint32_t>((i + 1) * kPageAddressStep)
               : static_cast<std::uint32_t>(kSecondRunStart + (i - kFirstRunPages) * kPageAddressStep);
  }
  return t;
}
constexpr std::array<std::uint32_t, TMAX10_programmer::kMainPages> kPageAddresses =
    make_page_addresses();

// A JTAG script: items of up to 16 clocks, each TDI and TMS bit 0 first, from and back to
// Run-Test/Idle.
class jtag_script {
 public:
  void reset() { item(9, 0, 0x00FF); }
  void to_shift_ir() { item(5, 0, 0x0006); }
  void instruction(std::uint16_t i) { last(kInstructionBits, i); }
  void to_shift_dr_max2() { item(4, 0, 0x0002); }
  void to_shift_dr_max10() { item(3, 0, 0x0001); }
  // n bits with TMS high on the last (to Exit1).
  void last(unsigned n, std::uint16_t data) {
    item(static_cast<std::uint8_t>(n), data, static_cast<std::uint16_t>(1u << (n - 1)));
  }
  // 16 bits staying in the shift state.
  void more(std::uint16_t data) { item(16, data, 0); }
  // Update, then three clocks in Run-Test/Idle.
  void update() { item(4, 0, 0x0001); }
  // Update, then twelve clocks in Run-Test/Idle for a programming step to complete.
  void update_and_wait() { item(13, 0, 0x0001); }
  void instruction_scan(std::uint16_t i) {
    to_shift_ir();
    instruction(i);
    update();
  }
  void item(std::uint8_t bits, std::uint16_t tdi, std::uint16_t tms) {
    items_.push_back({bits, tdi, tms});
  }
  std::size_t size() const { return items_.size(); }

  // Sends the script as command 7,command and reads one reply word per item, descrambled when
  // the script went scrambled.
  std::vector<std::uint16_t> run(std::uint8_t command, bool scrambled) const {
    link_send_byte(kLinkExtendedCommand);
    link_send_byte(command);
    if (scrambled) send_packet_nonce();
    byte_writer w(update_packet_buffer());
    w.u16(static_cast<std::uint16_t>(items_.size()));
    for (const entry& e : items_) {
      w.u8(e.bits);
      w.u16(e.tdi);
      w.u16(e.tms);
    }
    if (!w.ok()) {
      // A script longer than the packet buffer never leaves.
      set_HS_ERROR(kLinkFailed);
      return std::vector<std::uint16_t>(items_.size(), 0);
    }
    if (scrambled) {
      send_scrambled_update_packet(w.size());
    } else {
      send_update_packet(w.size());
    }
    std::vector<std::uint8_t> reply(items_.size() * 2);
    for (std::size_t k = 0; k < items_.size(); ++k) {
      RECV16();
      const auto word = static_cast<std::uint16_t>(update_reply_word());
      reply[2 * k] = static_cast<std::uint8_t>(word >> 8);
      reply[2 * k + 1] = static_cast<std::uint8_t>(word);
    }
    if (scrambled) descramble_reply(reply);
    std::vector<std::uint16_t> words(items_.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
      words[k] = static_cast<std::uint16_t>(reply[2 * k] << 8 | reply[2 * k + 1]);
    }
    return words;
  }
  std::vector<std::uint8_t> run_bytes(std::uint8_t command, bool scrambled) const {
    std::vector<std::uint16_t> words = run(command, scrambled);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 2);
    for (std::uint16_t w : words) {
      bytes.push_back(static_cast<std::uint8_t>(w >> 8));
      bytes.push_back(static_cast<std::uint8_t>(w));
    }
    return bytes;
  }

 private:
  struct entry {
    std::uint8_t bits;
    std::uint16_t tdi;
    std::uint16_t tms;
  };
  std::vector<entry> items_;
};

bool link_holds() {
  return HS_ERROR() != kLinkFailed;
}

// Calls visit(address, bytes) for each image record lying wholly inside first..last; true when
// there was one.
template <class Visit>
bool capture_records(std::uint32_t first, std::uint32_t last, Visit visit) {
  bool any = false;
  image_loader().for_each_block([&](std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && address >= first && std::uint64_t{address} + bytes.size() - 1 <= last) {
      visit(address, bytes);
      any = true;
    }
    return true;
  });
  return any;
}

// The MAX II address script: the address value v shifted in, then instruction x.
void max2_address_script(jtag_script& s, std::uint16_t v, std::uint16_t x) {
  s.instruction_scan(kIscAddressShift);
  s.to_shift_dr_max2();
  s.last(kMax2AddressBits, v);
  s.update();
  s.instruction_scan(x);
}

// IEEE 1149.1: an IDCODE's bit 0 is 1, bits 11-1 its maker's JEDEC code.
constexpr std::uint32_t kIdcodeMarker = 1;
constexpr std::uint32_t kNoDevice = 0xFFFFFFFF;
constexpr std::uint32_t kMakerMask = 0xFFE;
constexpr std::uint32_t kLogicMaker = 0x06E << 1;

// What the check's IDCODE says before anything else is asked of the device.
logic_check judge_idcode(std::uint32_t idcode) {
  if (!link_holds()) return logic_check::link_lost;
  if (!logic_idcode_present(idcode)) return logic_check::absent;
  if (!logic_idcode_of_maker(idcode)) return logic_check::other_device;
  return logic_check::ready;
}

std::uint16_t image_word(const std::vector<std::uint8_t>& image, std::size_t at) {
  return static_cast<std::uint16_t>(image[at] << 8 | image[at + 1]);
}

}  // namespace

bool logic_idcode_present(std::uint32_t idcode) {
  return (idcode & kIdcodeMarker) != 0 && idcode != kNoDevice;
}

bool logic_idcode_of_maker(std::uint32_t idcode) {
  return (idcode & kMakerMask) == kLogicMaker;
}

// ---- MAX II ------------------------------------------------------------------------------------

TMAXII_programmer::TMAXII_programmer(bool scrambled)
    : scrambled_(scrambled),
      script_command_(static_cast<std::uint8_t>(kScriptCommandBase +
                                                (scrambled ? kScrambledBaseStep : 0))) {
  // Words the file leaves out stay erased.
  image.assign(image_size, 0xFF);
  contains_data = capture_records(image_start, image_end,
                                  [this](std::uint32_t address, std::span<const std::uint8_t> b) {
                                    std::copy(b.begin(), b.end(),
                                              image.begin() + (address - image_start));
                                  });
}

logic_check TMAXII_programmer::CheckLogicDevice() {
  // The device has no status to read outside programming mode: its IDCODE is the check.
  jtag_script s;
  s.reset();
  s.instruction_scan(kIdcode);
  s.to_shift_dr_max2();
  s.more(0);
  s.last(16, 0);
  s.update();
  const std::vector<std::uint16_t> r =
      s.run(static_cast<std::uint8_t>(script_command_ + kMax2ScriptOffset), scrambled_);
  checked_word_ = std::uint32_t{r[6]} << 16 | r[5];
  return judge_idcode(checked_word_);
}

bool TMAXII_programmer::InitializeLogic() {
  jtag_script s;
  s.reset();
  s.instruction_scan(kIscEnable);
  s.run(static_cast<std::uint8_t>(script_command_ + kMax2ScriptOffset), scrambled_);
  return link_holds();
}

bool TMAXII_programmer::EraseLogic() {
  if (!contains_data) return false;
  for (std::uint16_t v : {kMax2UfmSecondSector, kMax2UfmAddress, kMax2CfmAddress}) {
    jtag_script s;
    max2_address_script(s, v, kIscErase);
    s.run(static_cast<std::uint8_t>(script_command_ + kMax2ScriptOffset), scrambled_);
    update_wait_ms(kEraseWaitMs);
  }
  return link_holds();
}

bool TMAXII_programmer::ProgramLogic() {
  if (!contains_data) return false;
  const auto command = static_cast<std::uint8_t>(script_command_ + kMax2ScriptOffset);
  auto program_array = [&](std::uint16_t address, std::size_t from, std::size_t rows,
                           std::size_t row_words) {
    jtag_script a;
    max2_address_script(a, address, kIscProgram);
    a.run(command, scrambled_);
    std::size_t at = from;
    for (std::size_t r = 0; r < rows; ++r) {
      jtag_script s;
      for (std::size_t k = 0; k < row_words; ++k, at += 2) {
        s.to_shift_dr_max2();
        s.last(16, image_word(image, at));
        s.update();
      }
      s.run(command, scrambled_);
    }
  };
  program_array(kMax2CfmAddress, 0, kCfmRows, kCfmRowWords);
  program_array(kMax2UfmAddress, ufm_offset, kUfmRows, kUfmRowWords);
  return link_holds();
}

bool TMAXII_programmer::VerifyLogic() {
  if (!contains_data) return false;
  const auto command = static_cast<std::uint8_t>(script_command_ + kMax2ScriptOffset);
  std::uint16_t read_last = kReadFill;
  // The UFM's rows carry the word read last as the TDI of their last read group.
  auto verify_array = [&](std::uint16_t address, std::size_t from, std::size_t rows,
                          std::size_t row_words, bool last_group_carries_read) {
    jtag_script a;
    max2_address_script(a, address, kIscRead);
    a.run(command, scrambled_);
    std::size_t at = from;
    for (std::size_t r = 0; r < rows; ++r) {
      jtag_script s;
      for (std::size_t k = 0; k < row_words; ++k) {
        const bool carries = last_group_carries_read && k + 1 == row_words;
        s.to_shift_dr_max2();
        s.last(16, carries ? read_last : kReadFill);
        s.update();
      }
      std::vector<std::uint8_t> reply = s.run_bytes(command, scrambled_);
      std::vector<std::uint16_t> words(row_words);
      pick_reply_words(reply, words);
      if (!link_holds()) return false;
      for (std::size_t k = 0; k < row_words; ++k, at += 2) {
        if (words[k] != image_word(image, at)) return false;
      }
      read_last = words.back();
    }
    return true;
  };
  return verify_array(kMax2CfmAddress, 0, kCfmRows, kCfmRowWords, false) &&
         verify_array(kMax2UfmAddress, ufm_offset, kUfmRows, kUfmRowWords, true) && link_holds();
}

bool TMAXII_programmer::FinalizeLogic() {
  const auto command = static_cast<std::uint8_t>(script_command_ + kMax2ScriptOffset);
  jtag_script words;
  max2_address_script(words, kMax2CfmAddress, kIscProgram);
  for (std::uint16_t w : kMax2FinalWords) {
    words.to_shift_dr_max2();
    words.last(16, w);
    words.update();
  }
  words.run(command, scrambled_);
  jtag_script leave;
  leave.instruction_scan(kIscDisable);
  leave.instruction_scan(kBypass);
  leave.run(command, scrambled_);
  return link_holds();
}

// ---- MAX 10 ------------------------------------------------------------------------------------

std::uint32_t max10_page_address(std::size_t page) {
  return page < kPageAddresses.size() ? kPageAddresses[page] : 0;
}

TMAX10_programmer::TMAX10_programmer() : pages_(kPages) {
  for (std::size_t i = 0; i < kMainPages; ++i) pages_[i].device_address = kPageAddresses[i];
  contains_data = capture_records(
      image_start, image_end, [this](std::uint32_t address, std::span<const std::uint8_t> b) {
        for (std::size_t i = 0; i < b.size(); ++i) {
          const std::uint32_t offset = address - image_start + static_cast<std::uint32_t>(i);
          logic_page& p = pages_[offset / kPageBytes];
          p.page_data[offset % kPageBytes] = b[i];
          p.page_has_data = true;
        }
      });
}

void TMAX10_programmer::shift_instruction(std::uint16_t instruction) {
  jtag_script s;
  s.instruction_scan(instruction);
  s.run(kMax10Command, true);
}

std::uint32_t TMAX10_programmer::shift_status_bit(bool bit) {
  jtag_script s;
  s.to_shift_dr_max10();
  s.last(1, bit ? 1 : 0);
  s.update();
  const std::uint16_t r = s.run(kMax10Command, true)[1];
  // The captured bit stands in bit 15.
  return (r & 0xFFu) + (r >> 15);
}

void TMAX10_programmer::shift_address(std::uint32_t address) {
  jtag_script s;
  s.to_shift_dr_max10();
  s.more(static_cast<std::uint16_t>(address));
  s.last(kAddressHighBits, static_cast<std::uint16_t>((address >> kAddressLowBits) & 0xFF));
  s.update();
  s.run(kMax10Command, true);
}

std::uint32_t TMAX10_programmer::shift_data_word(std::uint32_t word) {
  jtag_script s;
  s.to_shift_dr_max10();
  s.more(static_cast<std::uint16_t>(word));
  s.last(16, static_cast<std::uint16_t>(word >> 16));
  s.update();
  std::vector<std::uint16_t> r = s.run(kMax10Command, true);
  return std::uint32_t{r[2]} << 16 | r[1];
}

void TMAX10_programmer::shift_data_burst(std::span<const std::uint32_t> words,
                                         std::span<std::uint32_t> results) {
  jtag_script s;
  for (std::uint32_t w : words) {
    s.to_shift_dr_max10();
    s.more(static_cast<std::uint16_t>(w));
    s.last(16, static_cast<std::uint16_t>(w >> 16));
    s.update_and_wait();
  }
  std::vector<std::uint16_t> r = s.run(kMax10Command, true);
  for (std::size_t k = 0; k < words.size() && k < results.size(); ++k) {
    results[k] = std::uint32_t{r[4 * k + 2]} << 16 | r[4 * k + 1];
  }
}

std::uint32_t TMAX10_programmer::page_word(const logic_page& p, std::size_t j) {
  return std::uint32_t{p.page_data[4 * j]} << 24 | std::uint32_t{p.page_data[4 * j + 1]} << 16 |
         std::uint32_t{p.page_data[4 * j + 2]} << 8 | p.page_data[4 * j + 3];
}

bool TMAX10_programmer::program_word_and_check(std::uint32_t word) {
  shift_data_word(word);
  shift_instruction(kMax10CheckOperation);
  return (shift_status_bit(false) & kStatusBitMask) != 0;
}

std::uint32_t TMAX10_programmer::read_idcode() {
  jtag_script s;
  s.reset();
  s.instruction_scan(kIdcode);
  s.run(kMax10Command, true);
  return shift_data_word(0);
}

std::uint32_t TMAX10_programmer::enter_and_read_status() {
  shift_instruction(kIscEnable);
  update_wait_ms(kMax10EnableWaitMs);
  shift_instruction(kIscAddressShift);
  shift_address(kMax10StatusAddress);
  shift_instruction(kIscRead);
  return shift_data_word(0);
}

bool TMAX10_programmer::status_ready(std::uint32_t status) {
  return (status & kMax10StatusMask) == kMax10StatusExpected;
}

logic_check TMAX10_programmer::CheckLogicDevice() {
  checked_word_ = read_idcode();
  if (const logic_check c = judge_idcode(checked_word_); c != logic_check::ready) return c;
  const std::uint32_t status = enter_and_read_status();
  // Out of programming mode again: the device configures itself from the flash it has.
  shift_instruction(kIscDisable);
  update_wait_ms(kMax10DisableWaitMs);
  shift_instruction(kBypass);
  if (!link_holds()) return logic_check::link_lost;
  checked_word_ = status;
  return status_ready(status) ? logic_check::ready : logic_check::not_ready;
}

bool TMAX10_programmer::InitializeLogic() {
  read_idcode();  // the identification code, judged by the check before the update
  return status_ready(enter_and_read_status()) && link_holds();
}

bool TMAX10_programmer::EraseLogic() {
  if (!contains_data) return false;
  shift_instruction(kIscAddressShift);
  shift_address(0);
  shift_instruction(kMax10EraseConfiguration);
  update_wait_ms(kEraseWaitMs);
  shift_instruction(kMax10CheckOperation);
  return (shift_status_bit(false) & kStatusBitMask) != 0 && link_holds();
}

bool TMAX10_programmer::ProgramLogic() {
  if (!contains_data) return false;
  std::array<std::uint32_t, kBurstWords> words{};
  std::array<std::uint32_t, kBurstWords> dropped{};
  for (std::size_t i = 0; i < kMainPages; ++i) {
    const logic_page& p = pages_[i];
    if (!p.page_has_data) continue;
    shift_instruction(kIscAddressShift);
    shift_address(p.device_address);
    shift_instruction(kIscProgram);
    for (std::size_t b = 0; b < kBurstsPerPage; ++b) {
      for (std::size_t k = 0; k < kBurstWords; ++k) words[k] = page_word(p, b * kBurstWords + k);
      shift_data_burst(words, dropped);
    }
  }
  return link_holds();
}

bool TMAX10_programmer::VerifyLogic() {
  if (!contains_data) return false;
  // Each burst shifts in what the one before it read; the run starts with zeros.
  std::array<std::uint32_t, kBurstWords> shifted_in{};
  std::array<std::uint32_t, kBurstWords> read{};
  for (std::size_t i = 0; i < kMainPages; ++i) {
    const logic_page& p = pages_[i];
    if (!p.page_has_data) continue;
    shift_instruction(kIscAddressShift);
    shift_address(p.device_address);
    shift_instruction(kIscRead);
    for (std::size_t b = 0; b < kBurstsPerPage; ++b) {
      shift_data_burst(shifted_in, read);
      if (!link_holds()) return false;
      for (std::size_t k = 0; k < kBurstWords; ++k) {
        if (read[k] != page_word(p, b * kBurstWords + k)) return false;
      }
      shifted_in = read;
    }
  }
  return link_holds();
}

bool TMAX10_programmer::FinalizeLogic() {
  const logic_page& last = pages_[kMainPages];
  if (last.page_has_data) {
    shift_instruction(kIscAddressShift);
    shift_address(0);
    shift_instruction(kMax10ProgramWord);
    for (std::size_t j = 0; j < kPageWords; ++j) shift_data_word(page_word(last, j));
    shift_instruction(kMax10CheckOperation);
    if ((shift_status_bit(false) & kStatusBitMask) == 0) return false;
  }
  for (std::uint32_t address : kMax10ConfigAddresses) {
    shift_instruction(kIscAddressShift);
    shift_address(address);
    shift_instruction(kMax10ProgramWord);
    if (!program_word_and_check(kMax10ConfigWord)) return false;
  }
  shift_instruction(kIscDisable);
  update_wait_ms(kMax10DisableWaitMs);
  shift_instruction(kBypass);
  return link_holds();
}

}  // namespace qdx
