#include "target/flash_page_write.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/host_record.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/trace.h"
#include "link/connection_settings.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx {

namespace {

// ---- Controller registers and bits (offsets from FC) ----------------------------------------

// HFM, FC at its status register: the command register follows it; the clock divider lies
// 0x13 words below.
constexpr std::uint32_t kHfmCommand = 1;
constexpr std::uint32_t kHfmClockDividerBelowFc = 0x13;
constexpr std::uint16_t kHfmClearErrors = 0x34;  // PVIOL, ACCERR and BLANK written 1
constexpr std::uint16_t kHfmLaunch = 0x80;       // CBEIF
constexpr std::uint16_t kHfmDone = 0xC0;         // CBEIF and CCIF
constexpr std::uint16_t kHfmPageErase = 0x40;
constexpr std::uint16_t kHfmWordProgram = 0x20;
constexpr std::uint16_t kHfmDividerLoaded = 0x80;  // DIVLD
// The divider the chip TAP's mass erase of these parts takes (the 8 MHz oscillator the part
// runs from out of reset, divided by 46: 174 kHz, inside the HFM's 150-200 kHz). It is written
// only while nobody has loaded one: the register takes one write per reset, and user code that
// changes the clock loads its own.
constexpr std::uint16_t kHfmResetClockDivider = 0x2D;

// FTFx, FC at FSTAT.
constexpr std::uint32_t kFtfxAddress = 2;
constexpr std::uint32_t kFtfxCommand = 3;
constexpr std::uint32_t kFtfxData0 = 4;
constexpr std::uint32_t kFtfxData1 = 5;
constexpr std::uint32_t kFtfxData2 = 6;
constexpr std::uint32_t kFtfxProtectLow = 8;
constexpr std::uint32_t kFtfxProtectHigh = 9;
constexpr std::uint16_t kFtfxUnprotected = 0xFFFF;
constexpr std::uint16_t kFtfxClearErrors = 0x70;
constexpr std::uint16_t kFtfxLaunch = 0x80;  // CCIF
constexpr std::uint16_t kFtfxDone = 0x80;
constexpr std::uint16_t kEraseSector = 0x0900;
constexpr std::uint16_t kProgramLongword = 0x0600;
constexpr std::uint16_t kProgramPhrase = 0x0700;

constexpr std::uint16_t kErrorBits = 0x30;         // access error, protection violation
constexpr std::uint16_t kCommandPendingBit = 0x40;  // written back by the closing step

// Clock-gate registers the FTFx variants open around programming.
constexpr std::uint32_t kGateWord = 0xE2A0;
constexpr std::uint32_t kGateSourceWord = 0xE42D;
constexpr std::uint16_t kGateSourceMask = 0xF000;
constexpr std::uint16_t kGateKeptMask = 0x0FFF;
constexpr std::uint32_t kLongwordCloseLong = 0xDE02;
constexpr std::uint32_t kLongwordCloseBits = 0xF80000;
constexpr std::uint32_t kPhraseGateLong = 0xC006;
constexpr std::uint32_t kPhraseGateOpen = 0xFC00;
constexpr std::uint32_t kPhraseGateClose = 0x0400;

// ---- Injected words ---------------------------------------------------------------------------

constexpr std::uint16_t kMoveImmediateY0 = 0x8745;   // move.w #xxxx,Y0
constexpr std::uint16_t kStoreY0DataInc = 0xD500;    // move.w Y0,X:(R0)+
constexpr std::uint16_t kStoreY0ProgInc = 0x8560;    // move.w Y0,P:(R0)+
constexpr std::uint16_t kStoreX0AtR1 = 0xD415;       // move.w X0,X:(R1)
constexpr std::uint16_t kStoreY1AtR3 = 0xD717;       // move.w Y1,X:(R3)
constexpr std::uint16_t kStoreX0AtR0 = 0xD414;       // move.w X0,X:(R0)
constexpr std::uint16_t kStoreY0AtR5 = 0xD51D;       // move.w Y0,X:(R5)
constexpr std::uint16_t kStoreY1AtR1 = 0xD715;       // move.w Y1,X:(R1)
constexpr std::uint16_t kStoreY1AtR4 = 0xD71C;       // move.w Y1,X:(R4)
constexpr std::uint16_t kStoreA0AtR3 = 0xD697;       // move.w A0,X:(R3)
constexpr std::uint16_t kLoadLongFromR5 = 0xF03D;    // move.l X:(R5),A (the transfer register)
constexpr std::uint16_t kStoreLongAtR1 = 0xD035;     // move.l A10,X:(R1)
constexpr std::uint16_t kStoreLongAtR4 = 0xD03C;     // move.l A10,X:(R4)
constexpr std::uint16_t kAddPhraseToX0 = 0x4608;     // add.w #8,X0

// Y1 in the register numbering of core_access.
constexpr std::int32_t kRegY1 = 13;

constexpr std::uint32_t kTransferPointer = 0xFFFFFF;  // R2 in the word loop
constexpr std::uint32_t kTransferR5 = 0xFFFFFE;       // R5 as the access layer keeps it

// ---- Polls, packets, speeds ---------------------------------------------------------------

constexpr std::int32_t kPollWaitMicroseconds = 1000;
constexpr int kHfmPolls = 250;
constexpr int kFtfxPolls = 251;

constexpr std::uint8_t kPhraseProgramCommand = 0x44;
constexpr std::uint32_t kPhraseBytes = 8;
constexpr std::uint32_t kLongwordBytes = 4;
constexpr std::uint32_t kFastChunk = 1024;
constexpr std::uint32_t kFastChunkOsbdm = 32;
constexpr std::uint8_t kErasedByte = 0xFF;

constexpr link_speeds kProgrammingSpeeds{12, 0, 0, 10, 10, 7, 0};

constexpr std::string_view kNotSupported = "TVK VLM 23893 - Running page write not supported.";
constexpr std::string_view kEraseErrorOpen = "Error during breakpoint page erase ($";
constexpr std::size_t kPromotedPartLength = 10;
constexpr std::size_t kPromotedPrefixLength = 8;

// Installed by the memory cache, which lies above this layer; trivially destructible.
constinit page_write_cache_reset cache_reset = nullptr;

short_string host_part_number() {
  return upper_case(device_part_number().view());
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

void fc_write(std::uint32_t fc, std::uint32_t offset, std::uint16_t value) {
  core_write_data_word(fc + offset, value);
}

// The page's bytes, padded with erased bytes to whole `unit`s: programming an erased byte leaves
// the flash as it is, so a short tail is written instead of dropped.
std::vector<std::uint8_t> padded_page(const flash_page_record& r, std::uint32_t unit) {
  std::uint32_t rounded = (r.length + unit - 1) / unit * unit;
  std::vector<std::uint8_t> bytes(rounded, kErasedByte);
  std::copy_n(r.bytes, r.length, bytes.begin());
  return bytes;
}

std::uint16_t word_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
}

// The group's second word is the value's high half.
std::uint32_t long_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return std::uint32_t{word_at(b, i + 2)} << 16 | word_at(b, i);
}

// Waits before every read; true when the bits came up within the limit and the link held.
bool poll_until(std::uint32_t fc, std::uint16_t bits, int limit, std::uint16_t& value) {
  for (int i = 0; i < limit; ++i) {
    delay_in_microseconds_no_async(kPollWaitMicroseconds);
    value = core_read_data_word(fc);
    if (memory_error() != 0) return false;
    if ((value & bits) == bits) return true;
  }
  return false;
}

// The slower link speeds some interfaces need while a page is programmed, put back by restore()
// (also when a failed link ends the write with an exception).
class speed_limit {
 public:
  void apply() {
    saved_ = get_link_speeds();
    bool slow = false;
    if (interface_type() == kInterfaceUsbPod) {
      slow = pod_model() == kPodModelFx && saved_.FREQ_FX < kProgrammingSpeeds.FREQ_FX;
    } else if (interface_type() == kInterfaceHbx) {
      switch (hbx_device_kind()) {
        case kHbxTracePod:
          slow = saved_.FREQ_PLINVAREN < kProgrammingSpeeds.FREQ_PLINVAREN;
          break;
        case kHbxEmbedded:
          slow = saved_.FREQ_OPENSDA < kProgrammingSpeeds.FREQ_OPENSDA;
          break;
        default:
          slow = saved_.FREQ_VORTENO < kProgrammingSpeeds.FREQ_VORTENO;
          break;
      }
    }
    if (slow) {
      set_link_speeds(kProgrammingSpeeds);
      applied_ = true;
    }
  }
  void restore() {
    if (applied_) set_link_speeds(saved_);
    applied_ = false;
  }
  ~speed_limit() {
    try {
      restore();
    } catch (...) {
    }
  }

 private:
  link_speeds saved_;
  bool applied_ = false;
};

void after_programming(const flash_page_record& r, speed_limit& speeds) {
  speeds.restore();
  set_default_data_space(r.space_flag == 1 ? 1 : 0);
  if (cache_reset) cache_reset();
}

// ---- Variant 1: the HFM, one word per command -----------------------------------------------

void load_hfm_divider(std::uint32_t fc) {
  std::uint32_t clkdiv = fc - kHfmClockDividerBelowFc;
  if ((core_read_data_word(clkdiv) & kHfmDividerLoaded) != 0) return;
  core_write_data_word(clkdiv, kHfmResetClockDivider);
}

bool write_hfm_page(const flash_page_record& r) {
  std::uint32_t fc = r.controller_base;
  load_hfm_divider(fc);
  fc_write(fc, 0, kHfmClearErrors);
  core_write_prog_word(r.page_address, 0xFFFF);
  fc_write(fc, kHfmCommand, kHfmPageErase);
  fc_write(fc, 0, kHfmLaunch);
  std::uint16_t status = 0;
  if (!poll_until(fc, kHfmDone, kHfmPolls, status)) return false;
  if ((core_read_data_word(fc) & kErrorBits) != 0) return false;

  core_reg_write(kRegR2, kTransferPointer);
  core_reg_write(kRegR0, r.page_address);
  std::uint32_t r1 = core_reg_read(kRegR1);
  std::uint32_t r3 = core_reg_read(kRegR3);
  std::uint32_t x0 = core_reg_read(kRegX0);
  std::uint32_t y1 = core_reg_read(kRegY1);
  core_reg_write(kRegR1, fc + kHfmCommand);
  core_reg_write(kRegR3, fc);
  core_reg_write(kRegX0, kHfmWordProgram);
  core_reg_write(kRegY1, kHfmLaunch);

  speed_limit speeds;
  speeds.apply();
  std::vector<std::uint8_t> bytes = padded_page(r, 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    once_exec2(kMoveImmediateY0, word_at(bytes, i));
    once_exec(r.space_flag == 1 ? kStoreY0DataInc : kStoreY0ProgInc);
    once_exec(kStoreX0AtR1);
    once_exec(kStoreY1AtR3);
    jtag_queue_flush_if_full();
  }
  jtag_queue_flush();
  after_programming(r, speeds);

  bool good = memory_error() == 0;
  if (trace_enabled()) {
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
      auto a = static_cast<std::uint32_t>(r.page_address + i);
      std::uint16_t got = r.space_flag == 1 ? core_read_data_word(a) : core_read_prog_word(a);
      if (got != word_at(bytes, 2 * i)) good = false;
    }
  }
  core_reg_write(kRegR1, r1);
  core_reg_write(kRegR3, r3);
  core_reg_write(kRegX0, x0);
  core_reg_write(kRegY1, y1);
  return good && memory_error() == 0;
}

// ---- Variants 2 and 3: the FTFx sector erase, then longwords or phrases -------------------

std::uint32_t byte_address(const flash_page_record& r) {
  return 2 * r.page_address;
}

std::uint16_t with_high_address(std::uint16_t command, std::uint32_t byte_address) {
  return static_cast<std::uint16_t>(command | ((byte_address >> 16) & 0xFF));
}

// Launches the sector erase and waits for it: false, with the status line, on an error bit or
// on an erase that never completed.
bool erase_ftfx_sector(const flash_page_record& r, bool read_status_first) {
  std::uint32_t fc = r.controller_base;
  std::uint32_t b = byte_address(r);
  fc_write(fc, kFtfxProtectLow, kFtfxUnprotected);
  fc_write(fc, kFtfxProtectHigh, kFtfxUnprotected);
  fc_write(fc, 0, kFtfxClearErrors);
  if (read_status_first) core_read_data_word(fc);
  fc_write(fc, kFtfxAddress, static_cast<std::uint16_t>(b));
  fc_write(fc, kFtfxCommand, with_high_address(kEraseSector, b));
  fc_write(fc, 0, kFtfxLaunch);
  std::uint16_t status = 0;
  bool done = poll_until(fc, kFtfxDone, kFtfxPolls, status);
  bool good = done;
  if (memory_error() == 0 && (!done || (status & kErrorBits) != 0)) {
    status_line(short_string(kEraseErrorOpen) + hex_word(core_read_data_word(fc)).view() + ")");
    good = false;
  }
  fc_write(fc, 0, kFtfxClearErrors);
  return good && memory_error() == 0;
}

bool write_longword_page(const flash_page_record& r) {
  bool gated = flash_controller_family();
  std::uint16_t kept_gate = 0;
  if (gated) {
    kept_gate = core_read_data_word(kGateWord);
    std::uint16_t source = core_read_data_word(kGateSourceWord);
    core_write_data_word(kGateWord, static_cast<std::uint16_t>((source & kGateSourceMask) |
                                                               (kept_gate & kGateKeptMask)));
  }
  bool good = erase_ftfx_sector(r, false);
  if (good) {
    std::uint32_t fc = r.controller_base;
    speed_limit speeds;
    speeds.apply();
    fc_write(fc, 0, kFtfxClearErrors);
    std::uint32_t y1 = core_reg_read(kRegY1);
    std::uint32_t r3 = core_reg_read(kRegR3);
    core_reg_write(kRegA0, kFtfxLaunch);
    core_reg_write(kRegR0, fc + kFtfxAddress);
    core_reg_write(kRegR1, fc + kFtfxData1);
    core_reg_write(kRegR3, fc);
    core_reg_write(kRegR4, fc + kFtfxCommand);
    core_reg_write(kRegR5, fc + kFtfxData0);
    std::uint32_t command_word = 0xFFFF;
    std::vector<std::uint8_t> bytes = padded_page(r, kLongwordBytes);
    for (std::size_t j = 0; j < bytes.size(); j += kLongwordBytes) {
      std::uint32_t b = byte_address(r) + static_cast<std::uint32_t>(j);
      core_reg_write(kRegX0, b & 0xFFFF);
      core_reg_write(kRegY0, word_at(bytes, j));
      core_reg_write(kRegY1, word_at(bytes, j + 2));
      once_exec(kStoreX0AtR0);
      once_exec(kStoreY0AtR5);
      once_exec(kStoreY1AtR1);
      std::uint16_t command = with_high_address(kProgramLongword, b);
      if (command != command_word) {
        command_word = command;
        core_reg_write(kRegY1, command);
        once_exec(kStoreY1AtR4);
      }
      once_exec(kStoreA0AtR3);
      jtag_queue_flush_if_full();
    }
    core_reg_write(kRegR5, kTransferR5);
    core_reg_write(kRegR3, r3);
    core_reg_write(kRegY1, y1);
    jtag_queue_flush();
    after_programming(r, speeds);
    core_write_data_long(kLongwordCloseLong,
                         core_read_data_long(kLongwordCloseLong) | kLongwordCloseBits);
    good = memory_error() == 0;
  }
  if (gated) core_write_data_word(kGateWord, kept_gate);
  return good;
}

// The pod programs the phrases itself: one packet per chunk, the last one only what is left.
void send_phrases_fast(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t chunk = interface_type() == kInterfaceUsbPod && usb_pod_driver() == kPodOsbdm
                            ? kFastChunkOsbdm
                            : kFastChunk;
  for (std::size_t at = 0; at < bytes.size() && HS_GOOD(); at += chunk) {
    auto part = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, bytes.size() - at));
    link_send_byte(kLinkExtendedCommand);
    link_send_byte(kPhraseProgramCommand);
    link_send_word(static_cast<std::uint16_t>(part / kPhraseBytes));
    link_send_word(static_cast<std::uint16_t>(kPhraseBytes));
    for (std::size_t i = at; i < at + part; i += kLongwordBytes) link_send_long(long_at(bytes, i));
    link_execute(0);
  }
}

void send_phrases_injected(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += kPhraseBytes) {
    core_reg_write(kRegOrx, long_at(bytes, i));
    once_exec(kLoadLongFromR5);
    once_exec(kStoreLongAtR1);
    core_reg_write(kRegOrx, long_at(bytes, i + kLongwordBytes));
    once_exec(kLoadLongFromR5);
    once_exec(kStoreLongAtR4);
    once_exec(kStoreX0AtR0);
    once_exec(kStoreY1AtR3);
    once_exec(kAddPhraseToX0);
    jtag_queue_flush_if_full();
  }
}

bool write_phrase_page(const flash_page_record& r) {
  std::uint32_t kept_gate = core_read_data_long(kPhraseGateLong) & 0xFFFF;
  core_write_data_long(kPhraseGateLong, kept_gate | kPhraseGateOpen);
  if (!erase_ftfx_sector(r, true)) return false;

  std::uint32_t fc = r.controller_base;
  std::uint32_t b = byte_address(r);
  speed_limit speeds;
  speeds.apply();
  fc_write(fc, kFtfxCommand, with_high_address(kProgramPhrase, b));
  std::uint32_t y1 = core_reg_read(kRegY1);
  std::uint32_t r3 = core_reg_read(kRegR3);
  core_reg_write(kRegX0, b & 0xFFFF);
  core_reg_write(kRegY1, kFtfxLaunch);
  core_reg_write(kRegR0, fc + kFtfxAddress);
  core_reg_write(kRegR1, fc + kFtfxData0);
  core_reg_write(kRegR3, fc);
  core_reg_write(kRegR4, fc + kFtfxData2);
  jtag_queue_flush();

  std::vector<std::uint8_t> bytes = padded_page(r, kPhraseBytes);
  bool fast = (interface_type() == kInterfaceUsbPod || interface_type() == kInterfaceHbx) &&
              trennavar_framework() != 0;
  if (fast)
    send_phrases_fast(bytes);
  else
    send_phrases_injected(bytes);
  core_reg_write(kRegR3, r3);
  core_reg_write(kRegY1, y1);
  core_write_data_long(kPhraseGateLong, kept_gate | kPhraseGateClose);
  jtag_queue_flush();
  after_programming(r, speeds);
  return memory_error() == 0 && HS_GOOD();
}

// A variant-2 request for the ten-character 56F836/837 parts runs as variant 3.
void promote_variant(flash_page_record& r) {
  if (r.variant != kPageWriteVariantLongword) return;
  short_string part = host_part_number();
  std::string_view t = part.view();
  if (t.size() != kPromotedPartLength) return;
  std::string_view prefix = t.substr(0, kPromotedPrefixLength);
  if (prefix == "MC56F837" || prefix == "MC56F836") r.variant = kPageWriteVariantPhrase;
}

// Whatever happened: a command the controller still holds pending is written back.
void closing_step(std::uint32_t fc) {
  std::uint16_t value = core_read_data_word(fc);
  if ((value & kCommandPendingBit) != 0) core_write_data_word(fc, value);
  jtag_queue_flush();
}

}  // namespace

void set_page_write_cache_reset(page_write_cache_reset reset) {
  cache_reset = reset;
}

bool flash_controller_family() {
  return contains_any(host_part_number().view(), {"56F84", "56F827", "56F823", "56F826", "WCT1"});
}

bool flash_page_write(flash_page_record& record) {
  if (record.bytes == nullptr && record.length != 0) return false;
  promote_variant(record);
  clear_memory_error();
  bool good = false;
  switch (record.variant) {
    case kPageWriteVariantHfm:
      good = write_hfm_page(record);
      break;
    case kPageWriteVariantLongword:
      good = write_longword_page(record);
      break;
    case kPageWriteVariantPhrase:
      good = write_phrase_page(record);
      break;
    default:
      status_line(kNotSupported);
      return false;
  }
  closing_step(record.controller_base);
  return good;
}

}  // namespace qdx
