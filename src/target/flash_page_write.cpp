#include "target/flash_page_write.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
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

// HFM, FC at its status register USTAT: the command register follows it; the clock divider lies
// 0x13 words below. The controller holds a command in execution and one in its buffer: CBEIF
// says the buffer is free for the next word, CCIF that every command is done.
constexpr std::uint32_t kHfmCommand = 1;
constexpr std::uint32_t kHfmClockDividerBelowFc = 0x13;
constexpr std::uint16_t kHfmClearErrors = 0x34;  // PVIOL, ACCERR and BLANK written 1
constexpr std::uint16_t kHfmLaunch = 0x80;       // CBEIF
constexpr std::uint16_t kHfmBufferEmpty = 0x80;  // CBEIF
constexpr std::uint16_t kHfmDone = 0xC0;         // CBEIF and CCIF
constexpr std::uint16_t kHfmPageErase = 0x40;
constexpr std::uint16_t kHfmWordProgram = 0x20;
constexpr std::uint16_t kHfmDividerLoaded = 0x80;  // DIVLD
constexpr std::uint16_t kHfmAccessError = 0x10;    // ACCERR: refused, and no command after it
constexpr std::uint16_t kHfmProtectionError = 0x20;
constexpr std::uint16_t kHfmErrors = kHfmAccessError | kHfmProtectionError;

// FTFx, FC at FSTAT. FCCOB takes no write while a command runs (CCIF clear), so the next command
// goes in only once the last one is done.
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
constexpr std::uint16_t kFtfxErrors = 0x70;  // RDCOLERR, ACCERR, FPVIOL
constexpr std::uint16_t kEraseSector = 0x0900;
constexpr std::uint16_t kProgramLongword = 0x0600;
constexpr std::uint16_t kProgramPhrase = 0x0700;
constexpr std::uint32_t kLowAddressBits = 0xFFFF;
constexpr std::size_t kLowAddressSpan = 0x10000;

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
// The status register through the core: R3 holds FC, R2 the 16-bit transfer register.
constexpr std::uint16_t kLoadY0FromR3 = 0xF517;      // move.w X:(R3),Y0
constexpr std::uint16_t kStoreY0AtR2 = 0xD516;       // move.w Y0,X:(R2)

// Y1 in the register numbering of core_access.
constexpr std::int32_t kRegY1 = 13;

constexpr std::uint32_t kTransferPointer = 0xFFFFFF;  // R2 as the access layer keeps it
constexpr std::uint32_t kTransferR5 = 0xFFFFFE;       // R5 as the access layer keeps it

// ---- Waits, packets, speeds ----------------------------------------------------------------

// A command is waited for by time, not by a count of reads: how many reads fit into a command
// depends on the link. The bounds fit the slowest flash clock the parts allow. The HFM's FCLK may
// be as slow as 150 kHz: a page erase takes 4000 FCLK periods (27 ms), a word program 9 periods
// and some bus cycles (under 100 us), and the wait for the command buffer's two commands twice
// that. The FTFx's data sheets give at most 114 ms for a sector erase and 150 us for a longword
// or a phrase.
constexpr std::uint64_t kEraseBoundMicroseconds = 250'000;
constexpr std::uint64_t kCommandBoundMicroseconds = 2'000;
// An erase takes milliseconds: its status reads wait this long before each.
constexpr std::int32_t kErasePauseMicroseconds = 1000;
// HFM words sent before the status is read: the controller refuses every word after one that
// overran it, so one read per batch tells whether all of them went in.
constexpr std::size_t kHfmBatchWords = 64;

constexpr std::uint8_t kPhraseProgramCommand = 0x44;
constexpr std::uint32_t kPhraseBytes = 8;
constexpr std::uint32_t kLongwordBytes = 4;
constexpr std::uint32_t kFastChunk = 1024;
constexpr std::uint32_t kFastChunkOsbdm = 32;
constexpr std::uint8_t kErasedByte = 0xFF;

constexpr link_speeds kProgrammingSpeeds{12, 0, 0, 10, 10, 7, 0};

constexpr std::string_view kNotSupported = "TVK VLM 23893 - Running page write not supported.";
constexpr std::string_view kEraseErrorOpen = "Error during breakpoint page erase ($";
constexpr std::string_view kProgramErrorOpen = "Error during breakpoint page write ($";
constexpr std::string_view kAccessFailed =
    "Error during breakpoint page write - the target did not answer.";
constexpr std::string_view kNoDivider =
    "Error during breakpoint page write - the flash clock divider is not loaded.";
constexpr std::size_t kPromotedPartLength = 10;
constexpr std::size_t kPromotedPrefixLength = 8;
constexpr std::string_view kRefused = "Page write refused: ";

// ---- The part's flash ---------------------------------------------------------------------

// The program flash of a part: an erase takes a whole page, so a request that is not one page of
// it, or part of one from its first word, would lose words it does not name or program words
// that were never erased.
struct flash_layout {
  std::string_view part;  // contained in the upper-cased part number
  std::uint32_t first;    // program word address of the array
  std::uint32_t words;
  std::uint32_t page_words;  // the erase unit: an HFM page, an FTFx sector
};

// The parts whose flash is known. An HFM takes an array write only inside its array, and the
// write meant for it lands in whatever lies past that (RAM), so its parts are listed one by one.
// An FTFx family's row spans the family's largest array: the FTFA/FTFE/FTFL of a smaller member
// refuses (ACCERR) a sector past its own. The 827xx and 837xx rows name the ten-character part
// numbers by their fifth digit, so that no older part with the same first digits matches.
constexpr std::array kFlashLayouts = {
    flash_layout{"56F8011", 0x0000, 0x1800, 256},
    flash_layout{"56F8013", 0x0000, 0x2000, 256},
    flash_layout{"56F8014", 0x0000, 0x2000, 256},
    flash_layout{"56F84", 0x00000, 0x20000, 1024},
    // MC56F827xx, FTFA: up to 64 KB in sectors of 1 KB.
    flash_layout{"56F8272", 0x0000, 0x8000, 512},
    flash_layout{"56F8273", 0x0000, 0x8000, 512},
    flash_layout{"56F8274", 0x0000, 0x8000, 512},
    // MC56F837xx, FTFE: up to 256 KB in sectors of 2 KB.
    flash_layout{"56F8376", 0x00000, 0x20000, 1024},
    flash_layout{"56F8378", 0x00000, 0x20000, 1024},
};

short_string host_part_number() {
  return upper_case(device_part_number().view());
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// A controller's error bits or a command that never completed, with the status that says so; a
// status that never came (a failed access) is told once, at the end.
bool controller_failed(std::string_view opening, std::uint16_t status) {
  if (memory_error() == 0 && !link_failed_now())
    status_line(short_string(opening) + hex_word(status).view() + ")");
  return false;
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

std::int32_t page_space(const flash_page_record& r) {
  return r.space_flag == 1 ? kSpaceData : kSpaceProgram;
}

// Reads the status until `bits` are all set, pausing before each read; false when the link failed
// or the bound passed without them. The read that finds the bound passed still counts, so a
// wait the host's scheduler stretched never ends early; and a read takes at least a
// microsecond, so a clock that stands still (no counter) ends the wait too.
template <typename Read>
bool wait_for(std::uint16_t bits, std::uint64_t bound, std::int32_t pause, Read read,
              std::uint16_t& status) {
  const std::uint64_t started = timer_microseconds();
  for (std::uint64_t reads = 1;; ++reads) {
    delay_in_microseconds_no_async(pause);
    bool late = timer_microseconds() - started > bound || reads > bound;
    status = read();
    if (link_failed_now()) return false;
    if ((status & bits) == bits) return true;
    if (late) return false;
  }
}

// An erase's status at FC, read through the access layer.
bool wait_erase(std::uint32_t fc, std::uint16_t bits, std::uint16_t& status) {
  auto read = [fc] { return core_read_data_word(fc); };
  return wait_for(bits, kEraseBoundMicroseconds, kErasePauseMicroseconds, read, status);
}

// The status register, read with R3 = FC without disturbing what the words need.
std::uint16_t read_status() {
  std::uint16_t status = 0;
  once_exec(kLoadY0FromR3);
  once_exec(kStoreY0AtR2);
  once_read_result16_into(&status);
  jtag_queue_flush();
  return status;
}

// A program command's status: reads follow one another without a pause, since a command takes
// about as long as one read over the link.
bool wait_status(std::uint16_t bits, std::uint16_t& status) {
  return wait_for(bits, kCommandBoundMicroseconds, 0, read_status, status);
}

// The slower link speeds some interfaces need while a page is programmed.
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

 private:
  link_speeds saved_;
  bool applied_ = false;
};

// Everything the page write changes on the part, put back on every way out, a failed link's
// exception included: the registers it borrowed, the clock gate it opened, the link speeds it
// lowered; then the closing step writes a pending controller flag back, and the read cache learns
// that the flash changed behind it (an erased page, even when programming failed).
class page_write_scope {
 public:
  explicit page_write_scope(std::uint32_t fc) : fc_(fc) {}
  ~page_write_scope() {
    if (!finished_) finish();
  }
  page_write_scope(const page_write_scope&) = delete;
  page_write_scope& operator=(const page_write_scope&) = delete;

  // Read now, written back at the end.
  void keep(std::initializer_list<std::int32_t> registers) {
    for (std::int32_t r : registers) put_back(r, core_reg_read(r));
  }
  void put_back(std::int32_t reg, std::uint32_t value) { registers_.emplace_back(reg, value); }

  // The longword variant's gate: the word at 0xE2A0 gets the clock source's bits.
  void open_longword_gate() {
    gate_word_ = core_read_data_word(kGateWord);
    std::uint16_t source = core_read_data_word(kGateSourceWord);
    core_write_data_word(kGateWord, static_cast<std::uint16_t>((source & kGateSourceMask) |
                                                               (*gate_word_ & kGateKeptMask)));
  }
  // The phrase variant's gate, closed at the end with its own closing bits.
  void open_phrase_gate() {
    phrase_gate_ = core_read_data_long(kPhraseGateLong) & 0xFFFF;
    core_write_data_long(kPhraseGateLong, *phrase_gate_ | kPhraseGateOpen);
  }
  void limit_speed() { speeds_.apply(); }

  // True when the link held to the end.
  bool finish() noexcept {
    finished_ = true;
    attempt([&] {
      for (auto it = registers_.rbegin(); it != registers_.rend(); ++it)
        core_reg_write(it->first, it->second);
      if (phrase_gate_) core_write_data_long(kPhraseGateLong, *phrase_gate_ | kPhraseGateClose);
      if (gate_word_) core_write_data_word(kGateWord, *gate_word_);
      jtag_queue_flush();
    });
    attempt([&] { speeds_.restore(); });
    // Whatever happened: a flag the controller still holds pending is written back.
    attempt([&] {
      std::uint16_t value = core_read_data_word(fc_);
      if ((value & kCommandPendingBit) != 0) core_write_data_word(fc_, value);
      jtag_queue_flush();
    });
    bool held = !link_failed_now();
    target_memory_changed();
    return held;
  }

 private:
  template <typename Step>
  static void attempt(Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      // The link's own recovery has reported it; the remaining steps still run.
    }
  }

  std::uint32_t fc_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> registers_;
  std::optional<std::uint16_t> gate_word_;
  std::optional<std::uint32_t> phrase_gate_;
  speed_limit speeds_;
  bool finished_ = false;
};

void after_programming(const flash_page_record& r) {
  set_default_data_space(r.space_flag == 1 ? 1 : 0);
}

// ---- Variant 1: the HFM, one word per command -----------------------------------------------

void queue_hfm_word(const flash_page_record& r, std::uint16_t word) {
  once_exec2(kMoveImmediateY0, word);
  once_exec(r.space_flag == 1 ? kStoreY0DataInc : kStoreY0ProgInc);
  once_exec(kStoreX0AtR1);
  once_exec(kStoreY1AtR3);
}

// The first of `count` words from `first` that the page does not yet hold.
std::size_t first_word_missing(const flash_page_record& r, const std::vector<std::uint8_t>& bytes,
                               std::size_t first, std::size_t count) {
  std::vector<std::uint8_t> held(2 * count);
  core_read_block(r.page_address + static_cast<std::uint32_t>(first),
                  static_cast<std::int32_t>(held.size()), 2, page_space(r), held.data(), nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    if (word_at(held, 2 * i) != word_at(bytes, 2 * (first + i))) return first + i;
  }
  return first + count;
}

// The words go out in batches, each followed by one read of USTAT; the last batch's read is the
// one that finds every command done, so its flags come with the completion they belong to. A
// word whose array write met a full command buffer is refused (ACCERR), and so is every word
// after it until the flag is cleared: then the controller is waited for, the error cleared, and
// the page continues from the first word of the batch it does not hold, each word now waiting
// for the buffer first. True when every command went in and completed without error.
bool program_hfm_words(const flash_page_record& r, const std::vector<std::uint8_t>& bytes) {
  std::uint32_t fc = r.controller_base;
  const std::size_t words = bytes.size() / 2;
  std::size_t next = 0;
  bool each_waits = false;
  std::uint16_t status = 0;
  while (next < words) {
    std::size_t end = each_waits ? next + 1 : std::min(words, next + kHfmBatchWords);
    if (each_waits && !wait_status(kHfmBufferEmpty, status))
      return controller_failed(kProgramErrorOpen, status);
    core_reg_write(kRegR0, r.page_address + static_cast<std::uint32_t>(next));
    for (std::size_t i = next; i < end; ++i) {
      queue_hfm_word(r, word_at(bytes, 2 * i));
      jtag_queue_flush_if_full();
    }
    if (end == words) {
      if (!wait_status(kHfmDone, status)) return controller_failed(kProgramErrorOpen, status);
    } else {
      status = read_status();
      if (link_failed_now()) return false;
    }
    if ((status & kHfmProtectionError) != 0) return controller_failed(kProgramErrorOpen, status);
    if ((status & kHfmAccessError) == 0) {
      next = end;
      continue;
    }
    // A refusal although each word waited is the controller's own answer.
    if (each_waits) return controller_failed(kProgramErrorOpen, status);
    if (end != words && !wait_status(kHfmDone, status))
      return controller_failed(kProgramErrorOpen, status);
    fc_write(fc, 0, kHfmClearErrors);
    next = first_word_missing(r, bytes, next, end - next);
    each_waits = true;
  }
  return true;
}

bool write_hfm_page(const flash_page_record& r, page_write_scope& scope) {
  std::uint32_t fc = r.controller_base;
  // The divider sets the flash clock from the bus clock; only whoever runs the part knows that
  // clock, so a part without one is not erased.
  if ((core_read_data_word(fc - kHfmClockDividerBelowFc) & kHfmDividerLoaded) == 0) {
    if (memory_error() == 0) status_line(kNoDivider);
    return false;
  }
  fc_write(fc, 0, kHfmClearErrors);
  core_write_prog_word(r.page_address, 0xFFFF);
  fc_write(fc, kHfmCommand, kHfmPageErase);
  fc_write(fc, 0, kHfmLaunch);
  // The flags come with the completion they belong to, in the same read.
  std::uint16_t status = 0;
  if (!wait_erase(fc, kHfmDone, status) || (status & kHfmErrors) != 0)
    return controller_failed(kEraseErrorOpen, status);

  core_reg_write(kRegR2, kTransferPointer);
  core_reg_write(kRegR0, r.page_address);
  scope.keep({kRegR1, kRegR3, kRegX0, kRegY1});
  core_reg_write(kRegR1, fc + kHfmCommand);
  core_reg_write(kRegR3, fc);
  core_reg_write(kRegX0, kHfmWordProgram);
  core_reg_write(kRegY1, kHfmLaunch);

  scope.limit_speed();
  std::vector<std::uint8_t> bytes = padded_page(r, 2);
  bool good = program_hfm_words(r, bytes);
  after_programming(r);

  if (good && trace_enabled()) {
    std::vector<std::uint8_t> held(bytes.size());
    good = core_read_block(r.page_address, static_cast<std::int32_t>(held.size()), 2,
                           page_space(r), held.data(), nullptr) &&
           held == bytes;
  }
  return good && memory_error() == 0;
}

// ---- Variants 2 and 3: the FTFx sector erase, then longwords or phrases -------------------

std::uint32_t byte_address(const flash_page_record& r) {
  return 2 * r.page_address;
}

std::uint16_t with_high_address(std::uint16_t command, std::uint32_t byte_address) {
  return static_cast<std::uint16_t>(command | ((byte_address >> 16) & 0xFF));
}

// The last command done without error, so that the next one may go in.
bool ftfx_ready() {
  std::uint16_t status = 0;
  if (wait_status(kFtfxDone, status) && (status & kFtfxErrors) == 0) return true;
  return controller_failed(kProgramErrorOpen, status);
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
  bool done = wait_erase(fc, kFtfxDone, status);
  bool good = done;
  if (memory_error() == 0 && (!done || (status & kFtfxErrors) != 0)) {
    status_line(short_string(kEraseErrorOpen) + hex_word(core_read_data_word(fc)).view() + ")");
    good = false;
  }
  fc_write(fc, 0, kFtfxClearErrors);
  return good && memory_error() == 0;
}

bool program_longwords(const flash_page_record& r, const std::vector<std::uint8_t>& bytes) {
  std::uint32_t command_word = 0xFFFF;
  for (std::size_t j = 0; j < bytes.size(); j += kLongwordBytes) {
    if (!ftfx_ready()) return false;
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
  }
  return ftfx_ready();
}

bool write_longword_page(const flash_page_record& r, page_write_scope& scope) {
  if (flash_controller_family()) scope.open_longword_gate();
  if (!erase_ftfx_sector(r, false)) return false;
  std::uint32_t fc = r.controller_base;
  scope.limit_speed();
  fc_write(fc, 0, kFtfxClearErrors);
  scope.keep({kRegY1, kRegR3});
  scope.put_back(kRegR5, kTransferR5);
  core_reg_write(kRegA0, kFtfxLaunch);
  core_reg_write(kRegR0, fc + kFtfxAddress);
  core_reg_write(kRegR1, fc + kFtfxData1);
  core_reg_write(kRegR3, fc);
  core_reg_write(kRegR4, fc + kFtfxCommand);
  core_reg_write(kRegR5, fc + kFtfxData0);
  bool good = program_longwords(r, padded_page(r, kLongwordBytes));
  // R5 goes back before the access layer's own moves use it again.
  core_reg_write(kRegR5, kTransferR5);
  after_programming(r);
  core_write_data_long(kLongwordCloseLong,
                       core_read_data_long(kLongwordCloseLong) | kLongwordCloseBits);
  return good && memory_error() == 0;
}

// The pod programs the phrases itself, one packet per chunk (the last one only what is left),
// each sent once the controller has finished the chunk before.
bool send_phrases_fast(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t chunk = interface_type() == kInterfaceUsbPod && usb_pod_driver() == kPodOsbdm
                            ? kFastChunkOsbdm
                            : kFastChunk;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    if (!ftfx_ready()) return false;
    auto part = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, bytes.size() - at));
    link_send_byte(kLinkExtendedCommand);
    link_send_byte(kPhraseProgramCommand);
    link_send_word(static_cast<std::uint16_t>(part / kPhraseBytes));
    link_send_word(static_cast<std::uint16_t>(kPhraseBytes));
    for (std::size_t i = at; i < at + part; i += kLongwordBytes) link_send_long(long_at(bytes, i));
    link_execute(0);
    if (!HS_GOOD()) return false;
  }
  return ftfx_ready();
}

bool send_phrases_injected(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += kPhraseBytes) {
    if (!ftfx_ready()) return false;
    core_reg_write(kRegOrx, long_at(bytes, i));
    once_exec(kLoadLongFromR5);
    once_exec(kStoreLongAtR1);
    core_reg_write(kRegOrx, long_at(bytes, i + kLongwordBytes));
    once_exec(kLoadLongFromR5);
    once_exec(kStoreLongAtR4);
    once_exec(kStoreX0AtR0);
    once_exec(kStoreY1AtR3);
    once_exec(kAddPhraseToX0);
  }
  return ftfx_ready();
}

bool write_phrase_page(const flash_page_record& r, page_write_scope& scope) {
  // The command's high address byte is written once for the page, and X0 counts the low 16
  // bits: a page across a 64 KiB boundary would program the start of its own 64 KiB again.
  std::vector<std::uint8_t> bytes = padded_page(r, kPhraseBytes);
  if ((byte_address(r) & kLowAddressBits) + bytes.size() > kLowAddressSpan) return false;
  scope.open_phrase_gate();
  if (!erase_ftfx_sector(r, true)) return false;

  std::uint32_t fc = r.controller_base;
  std::uint32_t b = byte_address(r);
  scope.limit_speed();
  fc_write(fc, kFtfxCommand, with_high_address(kProgramPhrase, b));
  scope.keep({kRegY1, kRegR3});
  core_reg_write(kRegX0, b & 0xFFFF);
  core_reg_write(kRegY1, kFtfxLaunch);
  core_reg_write(kRegR0, fc + kFtfxAddress);
  core_reg_write(kRegR1, fc + kFtfxData0);
  core_reg_write(kRegR3, fc);
  core_reg_write(kRegR4, fc + kFtfxData2);
  jtag_queue_flush();

  bool fast = (interface_type() == kInterfaceUsbPod || interface_type() == kInterfaceHbx) &&
              trennavar_framework() != 0;
  bool good = fast ? send_phrases_fast(bytes) : send_phrases_injected(bytes);
  after_programming(r);
  return good && memory_error() == 0;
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

short_string address_text(char space, std::uint32_t address) {
  short_string text(std::string_view(&space, 1));
  text += ":";
  text += (address <= kLowAddressBits ? hex_word(address) : hex_long(address)).view();
  return text;
}

}  // namespace

short_string page_write_refusal(const flash_page_record& r) {
  // An erase alone would lose the page and write nothing the host asked for.
  if (r.length == 0) return short_string(kRefused) + "a length of 0 writes nothing.";
  if (r.bytes == nullptr) return short_string(kRefused) + "no bytes given.";
  short_string part = host_part_number();
  const flash_layout* layout = nullptr;
  for (const flash_layout& l : kFlashLayouts) {
    if (part.view().find(l.part) != std::string_view::npos) {
      layout = &l;
      break;
    }
  }
  if (layout == nullptr)
    return short_string(kRefused) + "no flash layout is known for the part \"" + part.view() +
           "\".";
  // Variant 1 stores the words with moves in the space flag's space, and no known part has
  // flash in data space; the FTFx programs the program flash by its address whatever the flag.
  bool data_moves = r.variant == kPageWriteVariantHfm && r.space_flag == 1;
  short_string at = address_text(data_moves ? 'X' : 'P', r.page_address);
  if (data_moves || r.page_address < layout->first ||
      r.page_address - layout->first >= layout->words)
    return short_string(kRefused) + at.view() + " is not in the part's flash.";
  if ((r.page_address - layout->first) % layout->page_words != 0)
    return short_string(kRefused) + at.view() + " is not the first word of a flash page.";
  if (r.length > 2 * layout->page_words)
    return short_string(kRefused) + long_to_str(static_cast<std::int32_t>(r.length)).view() +
           " bytes from " + at.view() + " run past its page of " +
           long_to_str(static_cast<std::int32_t>(layout->page_words)).view() + " words.";
  return {};
}

bool flash_controller_family() {
  return contains_any(host_part_number().view(), {"56F84", "56F827", "56F823", "56F826", "WCT1"});
}

bool flash_page_write(flash_page_record& record) {
  promote_variant(record);
  if (short_string why = page_write_refusal(record); !why.empty()) {
    trace_line(why.view());
    return false;
  }
  if (record.variant != kPageWriteVariantHfm && record.variant != kPageWriteVariantLongword &&
      record.variant != kPageWriteVariantPhrase) {
    status_line(kNotSupported);
    return false;
  }
  clear_memory_error();
  page_write_scope scope(record.controller_base);
  bool good = false;
  switch (record.variant) {
    case kPageWriteVariantHfm:
      good = write_hfm_page(record, scope);
      break;
    case kPageWriteVariantLongword:
      good = write_longword_page(record, scope);
      break;
    default:
      good = write_phrase_page(record, scope);
      break;
  }
  bool held = scope.finish();
  if (!held || (!good && memory_error() != 0)) status_line(kAccessFailed);
  return held && good;
}

}  // namespace qdx
