#include "pod/pod.h"

#include <algorithm>
#include <utility>

#include "pod/firmware_image.h"

namespace qdx::sim {

namespace {

// Command classes and the extended command's sub-commands, as the firmware decodes them.
constexpr std::uint8_t kReadMemory = 4;
constexpr std::uint8_t kExtended = 7;

constexpr std::uint8_t kStatusRead = 0;
constexpr std::uint8_t kDataWrite = 1;
constexpr std::uint8_t kControlWrite = 2;
constexpr std::uint8_t kShiftBatch = 5;
constexpr std::uint8_t kShiftSpeed = 10;
constexpr std::uint8_t kLoadWholeSequences = 16;
constexpr std::uint8_t kLoadPatternSequences = 17;
constexpr std::uint8_t kPowerDown = 34;
constexpr std::uint8_t kPowerUp = 35;
constexpr std::uint8_t kPowerStatus = 47;
constexpr std::uint8_t kSwitchToUpdatedFirmware = 144;
// The original firmware's flash commands, and the commands both firmwares know.
constexpr std::uint8_t kOpenFlashSession = 133;
constexpr std::uint8_t kCloseFlashSession = 134;
constexpr std::uint8_t kWriteFlash = 138;
constexpr std::uint8_t kEraseFlashBlock = 139;
constexpr std::uint8_t kEraseCheck = 140;
constexpr std::uint8_t kReadLogicVersion = 142;
constexpr std::uint8_t kBootOriginal = 143;
constexpr std::uint8_t kLogicScript = 159;
constexpr std::uint8_t kScrambledLogicScript = 175;
constexpr std::uint8_t kUpgradeCrc8 = 149;
constexpr std::uint8_t kComponentVersion = 162;
constexpr std::uint8_t kBootloaderMode = 163;
constexpr std::uint8_t kReboot = 161;
constexpr std::uint8_t kLogicKind = 164;

// The framework's components by their sub-command of 7,162, and the record of the application
// area: CRC-32 and length, least significant byte first.
constexpr std::size_t kBootloaderComponent = 1;
constexpr std::size_t kApplicationComponent = 2;
constexpr std::size_t kRecordBytes = 8;
constexpr std::string_view kBootloaderCarrier = "BOOTLOAD";
constexpr std::string_view kFactoryApplication = "APPLICAT";
constexpr std::size_t kFactoryImageBytes = 0x1000;

// Batch records: a code of the whole-shift table, a code of the pattern table followed by the
// data word, or a bit count followed by data and TMS words.
constexpr std::uint8_t kFirstWholeCode = 64;
constexpr std::uint8_t kFirstPatternCode = 80;
constexpr std::uint8_t kLastPatternCode = 95;
constexpr std::uint8_t kMaxShiftBits = 16;
constexpr std::size_t kWholeRecordBytes = 5;
constexpr std::size_t kPatternRecordBytes = 3;
// Every sequence-load packet ends with this byte.
constexpr std::uint8_t kSequenceLoadEnd = 0;

// Block transfers: the pod runs the EOnCE sequence for every word itself. Each takes a 16-bit
// word count, a 0 byte and a 24-bit word address, then the words (writes) or a closing 0 (reads).
constexpr std::uint8_t kBlockWriteDataLong = 0x46;
constexpr std::uint8_t kBlockReadDataLong = 0x48;
constexpr std::uint8_t kBlockWriteProgram = 0x49;
constexpr std::uint8_t kBlockWriteData = 0x4A;
constexpr std::uint8_t kBlockReadProgram = 0x4B;
constexpr std::uint8_t kBlockReadData = 0x4C;
constexpr std::size_t kBlockHeaderBytes = 6;

// Phrase programming of an FTFx flash: the phrase count and the phrase size (8) as 16-bit
// values, two 32-bit values per phrase (high byte first), a closing 0. The host has pointed R0
// at FCCOB's address word, R1 and R4 at the two data longs, R3 at FSTAT, and loaded X0 with the
// first phrase's byte address and Y1 with the launch bit; R5 points at the transfer register.
constexpr std::uint8_t kPhraseProgram = 0x44;
constexpr std::uint16_t kPhraseBytes = 8;
constexpr std::uint8_t kOnceWriteOrx = 0x0B;
constexpr unsigned kOnceLongBits = 32;
constexpr std::uint16_t kLoadLongFromR5 = 0xF03D;   // move.l X:(R5),A
constexpr std::uint16_t kStoreLongAtR1 = 0xD035;    // move.l A10,X:(R1)
constexpr std::uint16_t kStoreLongAtR4 = 0xD03C;    // move.l A10,X:(R4)
constexpr std::uint16_t kStoreX0AtR0 = 0xD414;      // move.w X0,X:(R0)
constexpr std::uint16_t kStoreY1AtR3 = 0xD717;      // move.w Y1,X:(R3)
constexpr std::uint16_t kAddPhraseToX0 = 0x4608;    // add.w #8,X0
// Before each phrase the firmware reads FSTAT through the core until the controller has finished
// the phrase before (FCCOB takes nothing while a command runs); it gives up on an error flag or
// after a bound, leaving FSTAT for the host to read.
constexpr std::uint16_t kLoadY0FromR3 = 0xF517;     // move.w X:(R3),Y0
constexpr std::uint16_t kFstatCommandComplete = 0x80;
constexpr std::uint16_t kFstatErrors = 0x30;  // ACCERR, FPVIOL
constexpr int kFstatPolls = 1000;

// EOnCE command bytes and registers the block engine uses.
constexpr std::uint8_t kOnceLoad = 0x04;     // an instruction word that is not the last
constexpr std::uint8_t kOnceExecute = 0x44;  // the last word; the core executes
constexpr std::uint8_t kOnceReadOtx1 = 0x89;
constexpr std::uint8_t kOnceWriteOrx1 = 0x0D;
constexpr unsigned kOnceCommandBits = 8;
constexpr unsigned kOnceDataBits = 16;
// Instructions: move.l #xxxxxx,R0 / R2 with the value's low then high word; word moves through
// the transfer registers, which R2 points at.
constexpr std::uint16_t kMoveLongImmR0 = 0xE418;
constexpr std::uint16_t kMoveLongImmR2 = 0xE41A;
constexpr std::uint32_t kTransferRegister1 = 0xFFFFFF;
constexpr std::uint16_t kLoadY0FromX_R0_PostInc = 0xF500;
constexpr std::uint16_t kLoadY0FromP_R0_PostInc = 0x8568;
constexpr std::uint16_t kStoreY0ToTransfer = 0xD516;
constexpr std::uint16_t kLoadY0FromTransfer = 0xF516;
constexpr std::uint16_t kStoreY0ToX_R0_PostInc = 0xD500;
constexpr std::uint16_t kStoreY0ToP_R0_PostInc = 0x8560;

// Data register: bit 3 is the target's reset line, low holds the target in reset.
constexpr std::uint8_t kDataResetLine = 0x08;
// Status register: bit 7 carries TDO.
constexpr std::uint8_t kStatusTdo = 0x80;
// Power status word: bit 15 set while the target is powered.
constexpr std::uint16_t kPowerStatusOn = 0x8000;

// Interface memory: the upgrade block, the version block in either block, and each block's
// checksum word at its top.
constexpr std::uint32_t kUpgradeBlock = 0x4000;
constexpr std::uint32_t kBlockBytes = 0x4000;
constexpr std::uint32_t kLowVersionBlock = 0x4058;
constexpr std::uint32_t kHighVersionBlock = 0xC058;
constexpr std::uint32_t kChecksumOffset = 0x3FFE;
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kAsciiZero = '0';

// CRC-8, polynomial x^8 + x^2 + x + 1, most significant bit first, from 0.
constexpr std::uint8_t kCrc8Polynomial = 0x07;

// A block's CRC as the bootloader checks it: from its marker byte down to its first byte.
std::uint8_t block_crc8(std::span<const std::uint8_t> memory, std::uint32_t block) {
  std::uint8_t crc = 0;
  for (std::uint32_t a = block + kChecksumOffset + 1; a-- > block;) {
    crc = static_cast<std::uint8_t>(crc ^ memory[a]);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ kCrc8Polynomial : crc << 1);
  }
  return crc;
}

// The microcontroller's flash: the update block (seen at interface 0x4000) in 512-byte erase
// blocks numbered from 0xF0000, written in 64-byte rows.
constexpr std::uint32_t kFlashBase = 0xF0000;
constexpr std::uint32_t kUpdateFlashFirst = 0xF8000;
constexpr std::uint32_t kUpdateFlashLast = 0xFBFFF;
constexpr std::uint32_t kFlashToInterface = 0xF4000;
constexpr std::uint32_t kEraseBlockBytes = 512;
constexpr std::uint32_t kRowBytes = 64;
// Status words of the flash commands.
constexpr std::uint16_t kFlashDone = 0x0000;
constexpr std::uint16_t kFlashNotErased = 0x0001;
constexpr std::uint16_t kFlashNoSession = 0x0010;
constexpr std::uint16_t kFlashProtected = 0x0011;
constexpr std::uint16_t kFlashNotOneRow = 0x0013;
constexpr std::size_t kMemoryReadMax = 254;
constexpr std::size_t kNonceBytes = 4;
constexpr std::size_t kScriptItemBytes = 5;

bool in_update_block(std::uint32_t address, std::uint32_t count) {
  return count > 0 && address >= kUpdateFlashFirst &&
         std::uint64_t{address} + count - 1 <= kUpdateFlashLast;
}

// Reads the firmware's big-endian argument fields; a field past the end fails the reader.
class field_reader {
 public:
  explicit field_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t u8() {
    if (!ok_ || at_ >= bytes_.size()) {
      ok_ = false;
      return 0;
    }
    return bytes_[at_++];
  }
  std::uint16_t u16() {
    std::uint8_t high = u8();
    std::uint8_t low = u8();
    return static_cast<std::uint16_t>(high << 8 | low);
  }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

void put_word(std::vector<std::uint8_t>& reply, std::uint16_t w) {
  reply.push_back(static_cast<std::uint8_t>(w >> 8));
  reply.push_back(static_cast<std::uint8_t>(w));
}

}  // namespace

usb_pod::usb_pod(jtag_pins& target, const pod_firmware_identity& identity) : target_(target) {
  power_up(identity);
}

void usb_pod::power_up(const pod_firmware_identity& identity) {
  identity_ = identity;
  memory_.fill(kErased);
  write_version_block(identity);
  make_framework_flash(identity);
  restart();
}

// The flash as the pod left the factory: an application of the identity's version with its
// record, unless the pod is to start in its bootloader.
void usb_pod::make_framework_flash(const pod_firmware_identity& identity) {
  framework_ = sector_framework{};
  versions_ = identity.component_versions;
  in_bootloader_ = false;
  if (!identity.sector_framework) return;
  framework_.add_region(kFrameworkRegion, kFrameworkArea,
                        kFrameworkChecksumSector + sector_framework::kSectorBytes - kFrameworkArea,
                        sector_framework::memory::flash);
  if (identity.in_bootloader) return;
  std::span<std::uint8_t> area =
      framework_.bytes(kFrameworkRegion, kFrameworkArea, kFrameworkAreaBytes);
  for (std::size_t i = 0; i < kFactoryImageBytes; ++i)
    area[i] = static_cast<std::uint8_t>(i * 7 + 3);
  describe_image(area, kFactoryApplication, version_text(versions_[kApplicationComponent]));
  const std::uint32_t crc = framework_crc32(area);
  std::span<std::uint8_t> record =
      framework_.bytes(kFrameworkRegion, kFrameworkChecksumSector, kRecordBytes);
  for (std::size_t i = 0; i < 4; ++i) {
    record[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    record[4 + i] = static_cast<std::uint8_t>(kFactoryImageBytes >> (8 * i));
  }
}

void usb_pod::boot_framework() {
  framework_.restart();
  framework_.unprotect();
  in_bootloader_ = true;
  std::span<std::uint8_t> record =
      framework_.bytes(kFrameworkRegion, kFrameworkChecksumSector, kRecordBytes);
  std::uint32_t crc = 0;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    crc |= std::uint32_t{record[i]} << (8 * i);
    length |= std::uint32_t{record[4 + i]} << (8 * i);
  }
  std::span<std::uint8_t> area =
      framework_.bytes(kFrameworkRegion, kFrameworkArea, kFrameworkAreaBytes);
  if (length == 0 || length > kFrameworkAreaBytes || framework_crc32(area) != crc) return;
  const std::optional<std::uint32_t> version = version_number(image_version_text(area));
  if (image_name(area) == kBootloaderCarrier) {
    // The carrier has put its bootloader in place; the pod waits for its application.
    if (version) versions_[kBootloaderComponent] = *version;
    std::span<std::uint8_t> sector = framework_.bytes(kFrameworkRegion, kFrameworkChecksumSector,
                                                      sector_framework::kSectorBytes);
    std::fill(sector.begin(), sector.end(), kErased);
    return;
  }
  if (version) versions_[kApplicationComponent] = *version;
  in_bootloader_ = false;
  framework_.protect(kFrameworkRegion, kFrameworkArea, kFrameworkAreaBytes);
}

std::size_t usb_pod::payload_limit() const {
  return identity_.sector_framework ? kFrameworkPayloadLimit : kPayloadLimit;
}

void usb_pod::restart() {
  away_ms_ = 0;
  frame_state_ = frame_state::mark_first;
  frame_payload_.clear();
  frame_overlong_ = false;
  output_.clear();
  start_firmware(false);
}

bool usb_pod::update_block_valid() const {
  return memory_[kUpgradeBlock + kChecksumOffset] == kUpdateMarker &&
         memory_[kUpgradeBlock + kChecksumOffset + 1] == upgrade_block_crc8();
}

void usb_pod::start_firmware(bool original) {
  running_updated_ = !original && update_block_valid();
  flash_session_ = false;
  boot_request_ = boot_request::none;
  whole_sequences_ = {};
  pattern_sequences_ = {};
  control_register_ = 0xFF;
  speed_code_ = 0;
  target_powered_ = false;
  target_voltage_ = 0;
  tms_ = true;
  tdi_ = true;
  target_.set_pins(false, tms_, tdi_);
  write_data_register(kDataRegisterAtPowerUp);
  if (identity_.sector_framework) boot_framework();
}

void usb_pod::write_version_block(const pod_firmware_identity& identity) {
  std::uint32_t base = identity.version_in_high_block ? kHighVersionBlock : kLowVersionBlock;
  memory_[base] = static_cast<std::uint8_t>(kAsciiZero + identity.major);
  memory_[base + 1] = '.';
  memory_[base + 2] = static_cast<std::uint8_t>(kAsciiZero + identity.minor / 10);
  memory_[base + 3] = static_cast<std::uint8_t>(kAsciiZero + identity.minor % 10);
  if (!identity.checksum_present) return;
  std::uint32_t block = base & ~(kBlockBytes - 1);
  memory_[block + kChecksumOffset] = kUpdateMarker;
  memory_[block + kChecksumOffset + 1] = block_crc8(memory_, block);
}

std::uint8_t usb_pod::upgrade_block_crc8() const {
  return block_crc8(memory_, kUpgradeBlock);
}

// ---- Framing ---------------------------------------------------------------------------------

void usb_pod::receive(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    switch (frame_state_) {
      case frame_state::mark_first:
        // Anything but the first marker is line noise; the pod waits for a frame.
        if (b == kFrameMarkFirst) frame_state_ = frame_state::mark_second;
        break;
      case frame_state::mark_second:
        if (b == kFrameMarkSecond) {
          frame_state_ = frame_state::length_high;
        } else {
          frame_state_ = frame_state::mark_first;
          answer(false, {});
        }
        break;
      case frame_state::length_high:
        frame_length_ = static_cast<std::uint16_t>(b << 8);
        frame_state_ = frame_state::length_low;
        break;
      case frame_state::length_low:
        frame_length_ = static_cast<std::uint16_t>(frame_length_ | b);
        frame_payload_.clear();
        frame_overlong_ = frame_length_ > payload_limit();
        if (frame_length_ == 0) {
          frame_state_ = frame_state::mark_first;
          answer(false, {});
        } else {
          frame_state_ = frame_state::payload;
        }
        break;
      case frame_state::payload:
        // An overlong payload is taken to its end, but not kept.
        if (!frame_overlong_) frame_payload_.push_back(b);
        if (--frame_length_ == 0) {
          frame_state_ = frame_state::mark_first;
          if (frame_overlong_)
            answer(false, {});
          else
            run_command(frame_payload_);
        }
        break;
    }
  }
}

void usb_pod::handle_packet(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > payload_limit()) {
    answer(false, {});
    return;
  }
  run_command(payload);
}

std::size_t usb_pod::take_output(std::span<std::uint8_t> into) {
  std::size_t n = std::min(into.size(), output_.size());
  std::copy_n(output_.begin(), n, into.begin());
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void usb_pod::send_unsolicited(std::span<const std::uint8_t> bytes) {
  output_.insert(output_.end(), bytes.begin(), bytes.end());
}

void usb_pod::answer(bool accepted, std::span<const std::uint8_t> reply) {
  if (accepted)
    ++frames_answered_;
  else
    ++frames_refused_;
  if (faults_.silent) return;
  std::vector<std::uint8_t> out;
  if (accepted) {
    out.push_back(faults_.wrong_acknowledge ? faults_.acknowledge_byte : kAcknowledge);
    out.insert(out.end(), reply.begin(), reply.end());
  } else {
    out.push_back(kRefusal);
  }
  if (faults_.cut_answer_to >= 0 && out.size() > static_cast<std::size_t>(faults_.cut_answer_to))
    out.resize(static_cast<std::size_t>(faults_.cut_answer_to));
  output_.insert(output_.end(), out.begin(), out.end());
  output_.insert(output_.end(), faults_.stray_bytes.begin(), faults_.stray_bytes.end());
}

// ---- Commands --------------------------------------------------------------------------------

void usb_pod::pass_time(std::uint32_t ms) {
  if (away_ms_ == 0) return;
  if (ms < away_ms_) {
    away_ms_ -= ms;
    return;
  }
  restart();
}

void usb_pod::run_command(std::span<const std::uint8_t> payload) {
  // A restarting firmware hears nothing.
  if (rebooting()) return;
  // The framework's restart goes at once, without an acknowledgement.
  if (identity_.sector_framework && payload.size() == 2 && payload[0] == kExtended &&
      payload[1] == kReboot) {
    ++reboots_;
    away_ms_ = identity_.reboot_ms;
    if (away_ms_ == 0) restart();
    return;
  }
  std::vector<std::uint8_t> reply;
  bool accepted = false;
  switch (payload[0]) {
    case kReadMemory:
      accepted = read_memory(payload, reply);
      break;
    case kExtended:
      accepted = payload.size() >= 2 && run_extended(payload, reply);
      break;
    default:
      break;
  }
  if (!accepted) reply.clear();
  answer(accepted, reply);
  // A restart asked for comes after its acknowledgement has gone out.
  if (boot_request_ != boot_request::none) start_firmware(boot_request_ == boot_request::original);
}

bool usb_pod::read_memory(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& reply) {
  // 4, address high, address low, an even byte count.
  if (payload.size() != 4) return false;
  field_reader in(payload.subspan(1));
  std::uint32_t address = in.u16();
  std::uint8_t count = in.u8();
  if (count == 0 || count % 2 != 0 || count > kMemoryReadMax) return false;
  if (address + count > kMemoryBytes) return false;
  reply.assign(memory_.begin() + address, memory_.begin() + address + count);
  return true;
}

bool usb_pod::run_extended(std::span<const std::uint8_t> payload,
                           std::vector<std::uint8_t>& reply) {
  std::uint8_t command = payload[1];
  std::span<const std::uint8_t> args = payload.subspan(2);
  bool no_args = args.empty();
  bool one_arg = args.size() == 1;
  if (sector_framework::handles(command))
    return identity_.sector_framework && framework_.run(command, args, reply);
  switch (command) {
    case kStatusRead:
      if (!no_args) return false;
      put_word(reply, status_register());
      return true;
    case kDataWrite:
      if (!one_arg) return false;
      write_data_register(args[0]);
      return true;
    case kControlWrite:
      if (!one_arg) return false;
      control_register_ = args[0];
      return true;
    case kShiftBatch:
      return shift_batch(args, reply);
    case kBlockWriteDataLong:
    case kBlockReadDataLong:
    case kBlockWriteProgram:
    case kBlockWriteData:
    case kBlockReadProgram:
    case kBlockReadData:
      return block_transfer(command, args, reply);
    case kPhraseProgram:
      return program_phrases(args);
    case kShiftSpeed:
      if (!one_arg) return false;
      speed_code_ = args[0];
      return true;
    case kLoadWholeSequences:
      return load_whole_sequences(args);
    case kLoadPatternSequences:
      return load_pattern_sequences(args);
    case kPowerDown:
      if (!no_args) return false;
      target_powered_ = false;
      return true;
    case kPowerUp:
      if (!one_arg) return false;
      target_powered_ = true;
      target_voltage_ = args[0];
      return true;
    case kPowerStatus:
      if (!no_args) return false;
      put_word(reply, target_powered_ ? kPowerStatusOn : 0);
      return true;
    case kSwitchToUpdatedFirmware:
      if (!no_args) return false;
      ++firmware_switches_;
      boot_request_ = boot_request::as_bootloader_decides;
      return true;
    case kBootOriginal:
      if (!no_args) return false;
      boot_request_ = boot_request::original;
      return true;
    case kReadLogicVersion: {
      if (!no_args) return false;
      const std::uint16_t v = identity_.logic_version;
      put_word(reply, static_cast<std::uint16_t>((kAsciiZero + v / 100 % 10) << 8));
      put_word(reply, static_cast<std::uint16_t>((kAsciiZero + v / 10 % 10) << 8 |
                                                 (kAsciiZero + v % 10)));
      return true;
    }
    case kOpenFlashSession:
    case kCloseFlashSession:
    case kEraseFlashBlock:
    case kEraseCheck:
    case kWriteFlash:
      return flash_command(command, args, reply);
    case kLogicScript:
    case kScrambledLogicScript:
      return run_logic_script(args, command == kScrambledLogicScript, reply);
    case kUpgradeCrc8:
      if (!no_args) return false;
      put_word(reply, upgrade_block_crc8());
      return true;
    case kComponentVersion: {
      if (!identity_.sector_framework || !one_arg) return false;
      if (args[0] >= versions_.size()) return false;
      std::uint32_t v = versions_[args[0]];
      put_word(reply, static_cast<std::uint16_t>(v >> 16));
      put_word(reply, static_cast<std::uint16_t>(v));
      return true;
    }
    case kBootloaderMode:
      if (!identity_.sector_framework || !no_args) return false;
      reply.push_back(in_bootloader_ ? 1 : 0);
      return true;
    case kLogicKind:
      if (!identity_.sector_framework || !no_args) return false;
      if (identity_.logic_kind) reply.push_back(*identity_.logic_kind);
      return true;
    default:
      return false;
  }
}

// ---- The original firmware's flash commands ---------------------------------------------------

bool usb_pod::flash_command(std::uint8_t command, std::span<const std::uint8_t> args,
                            std::vector<std::uint8_t>& reply) {
  // The updated firmware runs from the block these commands rewrite and offers none of them.
  if (running_updated_) return false;
  field_reader in(args);
  switch (command) {
    case kOpenFlashSession:
    case kCloseFlashSession:
      if (!args.empty()) return false;
      flash_session_ = command == kOpenFlashSession;
      return true;
    case kEraseFlashBlock: {
      std::uint16_t block = in.u16();
      if (!in.at_end()) return false;
      put_word(reply, erase_flash_block(block));
      return true;
    }
    case kEraseCheck: {
      std::uint32_t count = std::uint32_t{in.u8()} << 16;
      count |= in.u16();
      std::uint32_t address = std::uint32_t{in.u8()} << 16;
      address |= in.u16();
      if (!in.at_end()) return false;
      put_word(reply, check_erased(address, count));
      return true;
    }
    case kWriteFlash: {
      std::uint32_t count = std::uint32_t{in.u8()} << 16;
      count |= in.u16();
      std::uint32_t address = std::uint32_t{in.u8()} << 16;
      address |= in.u16();
      constexpr std::size_t kHeader = 6;
      if (!in.ok() || args.size() != kHeader + count) return false;
      put_word(reply, write_flash(address, args.subspan(kHeader)));
      return true;
    }
    default:
      return false;
  }
}

std::uint16_t usb_pod::erase_flash_block(std::uint16_t block) {
  if (!flash_session_) return kFlashNoSession;
  if (faults_.erase_error_word != 0) return faults_.erase_error_word;
  const std::uint64_t first = kFlashBase + std::uint64_t{block} * kEraseBlockBytes;
  if (first > kUpdateFlashLast || !in_update_block(static_cast<std::uint32_t>(first), kEraseBlockBytes))
    return kFlashProtected;
  auto at = memory_.begin() + static_cast<std::ptrdiff_t>(first - kFlashToInterface);
  std::fill(at, at + kEraseBlockBytes, kErased);
  return kFlashDone;
}

std::uint16_t usb_pod::check_erased(std::uint32_t address, std::uint32_t count) const {
  if (!in_update_block(address, count)) return kFlashProtected;
  auto at = memory_.begin() + (address - kFlashToInterface);
  return std::all_of(at, at + count, [](std::uint8_t b) { return b == kErased; }) ? kFlashDone
                                                                                 : kFlashNotErased;
}

std::uint16_t usb_pod::write_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (!flash_session_) return kFlashNoSession;
  if (!in_update_block(address, static_cast<std::uint32_t>(bytes.size()))) return kFlashProtected;
  if (bytes.size() > kRowBytes || address / kRowBytes != (address + bytes.size() - 1) / kRowBytes)
    return kFlashNotOneRow;
  // Programming clears bits; only an erase sets them again.
  std::uint8_t* at = memory_.data() + (address - kFlashToInterface);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t b = bytes[i];
    if (address + i == faults_.worn_flash_address) b = static_cast<std::uint8_t>(b | faults_.worn_flash_bits);
    at[i] = static_cast<std::uint8_t>(at[i] & b);
  }
  ++flash_writes_;
  return kFlashDone;
}

// ---- Scripts on the logic device's JTAG port ---------------------------------------------------

// The item count (high byte first), then per item its bit count (1-16), TDI and TMS words.
bool usb_pod::run_logic_script(std::span<const std::uint8_t> args, bool scrambled,
                               std::vector<std::uint8_t>& reply) {
  if (logic_ == nullptr) return false;
  std::vector<std::uint8_t> script(args.begin(), args.end());
  std::uint8_t key = 0;
  if (scrambled) {
    field_reader nonce_in(args);
    std::uint32_t nonce = std::uint32_t{nonce_in.u16()} << 16;
    nonce |= nonce_in.u16();
    if (!nonce_in.ok()) return false;
    key = packet_scrambler::key_of(nonce);
    script.erase(script.begin(), script.begin() + kNonceBytes);
    scrambler_.descramble(key, script);
  }
  field_reader in(script);
  const std::uint16_t count = in.u16();
  if (!in.ok() || count == 0 || script.size() != 2 + std::size_t{count} * kScriptItemBytes)
    return false;
  std::vector<shift_pattern> items(count);
  for (shift_pattern& item : items) {
    item.bits = in.u8();
    item.data = in.u16();
    item.tms = in.u16();
    if (item.bits == 0 || item.bits > kMaxShiftBits) return false;
  }
  for (const shift_pattern& item : items) put_word(reply, logic_shift(item.bits, item.tms, item.data));
  if (scrambled) scrambler_.scramble(key, reply);
  ++logic_scripts_;
  return true;
}

// As the target's shifts: bit 0 first, TDO sampled before each rising edge, the captured bits in
// the top of the word, the first lowest; TCK left low.
std::uint16_t usb_pod::logic_shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data) {
  std::uint16_t word = 0;
  bool tms_bit = false;
  bool tdi_bit = false;
  for (std::uint8_t i = 0; i < bits; ++i) {
    tms_bit = ((tms >> i) & 1) != 0;
    tdi_bit = ((data >> i) & 1) != 0;
    logic_->set_pins(false, tms_bit, tdi_bit);
    const bool tdo = logic_->tdo();
    logic_->set_pins(true, tms_bit, tdi_bit);
    word = static_cast<std::uint16_t>((word >> 1) | (tdo ? 0x8000 : 0));
  }
  logic_->set_pins(false, tms_bit, tdi_bit);
  return word;
}

// ---- Shift sequences and batches -------------------------------------------------------------

// First slot, then records of data, TMS (both high byte first) and bit count, then the end byte.
bool usb_pod::load_whole_sequences(std::span<const std::uint8_t> args) {
  if (args.size() < 2 || args.back() != kSequenceLoadEnd) return false;
  std::size_t first = args[0];
  std::span<const std::uint8_t> records = args.subspan(1, args.size() - 2);
  if (records.empty() || records.size() % kWholeRecordBytes != 0) return false;
  std::size_t count = records.size() / kWholeRecordBytes;
  if (first + count > whole_sequences_.size()) return false;
  field_reader in(records);
  std::array<shift_pattern, kWholeSequenceSlots> table = whole_sequences_;
  for (std::size_t i = 0; i < count; ++i) {
    shift_pattern& p = table[first + i];
    p.data = in.u16();
    p.tms = in.u16();
    p.bits = in.u8();
    p.loaded = true;
    if (p.bits > kMaxShiftBits) return false;
  }
  whole_sequences_ = table;
  return true;
}

// First slot, then records of TMS (high byte first) and bit count, then the end byte.
bool usb_pod::load_pattern_sequences(std::span<const std::uint8_t> args) {
  if (args.size() < 2 || args.back() != kSequenceLoadEnd) return false;
  std::size_t first = args[0];
  std::span<const std::uint8_t> records = args.subspan(1, args.size() - 2);
  if (records.empty() || records.size() % kPatternRecordBytes != 0) return false;
  std::size_t count = records.size() / kPatternRecordBytes;
  if (first + count > pattern_sequences_.size()) return false;
  field_reader in(records);
  std::array<shift_pattern, kPatternSequenceSlots> table = pattern_sequences_;
  for (std::size_t i = 0; i < count; ++i) {
    shift_pattern& p = table[first + i];
    p.tms = in.u16();
    p.bits = in.u8();
    p.loaded = true;
    if (p.bits > kMaxShiftBits) return false;
  }
  pattern_sequences_ = table;
  return true;
}

// The entry count (high byte first), then exactly that many records. The whole batch is decoded
// before the first clock, so a malformed batch leaves the target untouched.
bool usb_pod::shift_batch(std::span<const std::uint8_t> args, std::vector<std::uint8_t>& reply) {
  field_reader in(args);
  std::uint16_t count = in.u16();
  if (!in.ok()) return false;
  std::vector<shift_pattern> entries;
  entries.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint8_t first = in.u8();
    shift_pattern e;
    if (first >= kFirstWholeCode && first < kFirstPatternCode) {
      e = whole_sequences_[first - kFirstWholeCode];
    } else if (first >= kFirstPatternCode && first <= kLastPatternCode) {
      e = pattern_sequences_[first - kFirstPatternCode];
      e.data = in.u16();
    } else if (first >= 1 && first <= kMaxShiftBits) {
      e.bits = first;
      e.data = in.u16();
      e.tms = in.u16();
      e.loaded = true;
    }
    if (!in.ok() || !e.loaded) return false;
    entries.push_back(e);
  }
  if (!in.at_end()) return false;
  for (const shift_pattern& e : entries) put_word(reply, shift(e.bits, e.tms, e.data));
  return true;
}

// One bit per clock, bit 0 first: TMS and TDI are set while TCK is low and TDO is sampled before
// the rising edge (the target changes it after the falling edge); the captured bit enters at bit
// 15. TCK is left low, so that the last clock's falling edge has happened.
std::uint16_t usb_pod::shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data) {
  std::uint16_t word = 0;
  for (std::uint8_t i = 0; i < bits; ++i) {
    bool tdo = clock_bit(((tms >> i) & 1) != 0, ((data >> i) & 1) != 0);
    word = static_cast<std::uint16_t>((word >> 1) | (tdo ? 0x8000 : 0));
  }
  if (bits > 0) target_.set_pins(false, tms_, tdi_);
  return word;
}

bool usb_pod::clock_bit(bool tms, bool tdi) {
  tms_ = tms;
  tdi_ = tdi;
  target_.set_pins(false, tms_, tdi_);
  bool tdo = target_.tdo();
  target_.set_pins(true, tms_, tdi_);
  return tdo;
}

// ---- Block transfers -------------------------------------------------------------------------

// From Run-Test/Idle or Update-DR: Select-DR, Capture-DR, Shift-DR, the bits (the last one
// leaving to Exit1-DR), Update-DR. The TAP stays in Update-DR for the next scan.
std::uint32_t usb_pod::dr_scan(std::uint32_t data, unsigned bits) {
  clock_bit(true, tdi_);
  clock_bit(false, tdi_);
  clock_bit(false, tdi_);
  std::uint32_t captured = 0;
  for (unsigned i = 0; i < bits; ++i)
    if (clock_bit(i + 1 == bits, ((data >> i) & 1) != 0)) captured |= 1u << i;
  clock_bit(true, tdi_);
  target_.set_pins(false, tms_, tdi_);
  return captured;
}

void usb_pod::once_exec(std::span<const std::uint16_t> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    dr_scan(i + 1 == words.size() ? kOnceExecute : kOnceLoad, kOnceCommandBits);
    dr_scan(words[i], kOnceDataBits);
  }
}

void usb_pod::load_address_register(std::uint16_t move_long_immediate, std::uint32_t value) {
  const std::uint16_t words[] = {move_long_immediate, static_cast<std::uint16_t>(value),
                                 static_cast<std::uint16_t>(value >> 16)};
  once_exec(words);
}

// Data-space longs arrive and leave high word first; in memory the low word lies below.
bool usb_pod::block_transfer(std::uint8_t command, std::span<const std::uint8_t> args,
                             std::vector<std::uint8_t>& reply) {
  field_reader in(args);
  std::uint16_t count = in.u16();
  std::uint8_t zero = in.u8();
  std::uint32_t address = std::uint32_t{in.u8()} << 16;
  address |= in.u16();
  if (!in.ok() || zero != 0 || count == 0) return false;
  bool write = command == kBlockWriteDataLong || command == kBlockWriteProgram ||
               command == kBlockWriteData;
  bool program = command == kBlockWriteProgram || command == kBlockReadProgram;
  bool longs = command == kBlockWriteDataLong || command == kBlockReadDataLong;
  std::size_t bytes = std::size_t{count} * 2;
  if (longs && count % 2 != 0) return false;
  std::vector<std::uint16_t> words(count);
  if (write) {
    if (args.size() != kBlockHeaderBytes + bytes) return false;
    for (std::uint16_t& w : words) w = in.u16();
  } else {
    if (args.size() != kBlockHeaderBytes + 1 || in.u8() != 0 || bytes > kPayloadLimit)
      return false;
  }
  if (longs && write)
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) std::swap(words[i], words[i + 1]);

  load_address_register(kMoveLongImmR0, address);
  load_address_register(kMoveLongImmR2, kTransferRegister1);
  for (std::uint16_t& w : words) {
    if (write) {
      dr_scan(kOnceWriteOrx1, kOnceCommandBits);
      dr_scan(w, kOnceDataBits);
      const std::uint16_t move[] = {kLoadY0FromTransfer};
      once_exec(move);
      const std::uint16_t store[] = {program ? kStoreY0ToP_R0_PostInc : kStoreY0ToX_R0_PostInc};
      once_exec(store);
    } else {
      const std::uint16_t load[] = {program ? kLoadY0FromP_R0_PostInc : kLoadY0FromX_R0_PostInc};
      once_exec(load);
      const std::uint16_t move[] = {kStoreY0ToTransfer};
      once_exec(move);
      dr_scan(kOnceReadOtx1, kOnceCommandBits);
      w = static_cast<std::uint16_t>(dr_scan(0, kOnceDataBits));
    }
  }
  // Update-DR to Run-Test/Idle.
  clock_bit(false, tdi_);
  target_.set_pins(false, tms_, tdi_);
  if (!write) {
    if (longs)
      for (std::size_t i = 0; i + 1 < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    for (std::uint16_t w : words) put_word(reply, w);
  }
  return true;
}

bool usb_pod::flash_ready() {
  for (int i = 0; i < kFstatPolls; ++i) {
    const std::uint16_t load[] = {kLoadY0FromR3};
    once_exec(load);
    const std::uint16_t store[] = {kStoreY0ToTransfer};
    once_exec(store);
    dr_scan(kOnceReadOtx1, kOnceCommandBits);
    auto fstat = static_cast<std::uint16_t>(dr_scan(0, kOnceDataBits));
    if (fstat & kFstatErrors) return false;
    if (fstat & kFstatCommandComplete) return true;
  }
  return false;
}

bool usb_pod::program_phrases(std::span<const std::uint8_t> args) {
  field_reader in(args);
  std::uint16_t count = in.u16();
  std::uint16_t size = in.u16();
  if (!in.ok() || count == 0 || size != kPhraseBytes) return false;
  if (args.size() != 4 + std::size_t{count} * kPhraseBytes + 1 || args.back() != 0) return false;
  std::vector<std::uint32_t> values(std::size_t{count} * 2);
  for (std::uint32_t& v : values) v = std::uint32_t{in.u16()} << 16 | in.u16();
  load_address_register(kMoveLongImmR2, kTransferRegister1);
  for (std::size_t i = 0; i < values.size(); i += 2) {
    if (!flash_ready()) break;
    for (std::size_t k = 0; k < 2; ++k) {
      dr_scan(kOnceWriteOrx, kOnceCommandBits);
      dr_scan(values[i + k], kOnceLongBits);
      const std::uint16_t load[] = {kLoadLongFromR5};
      once_exec(load);
      const std::uint16_t store[] = {k == 0 ? kStoreLongAtR1 : kStoreLongAtR4};
      once_exec(store);
    }
    for (std::uint16_t w : {kStoreX0AtR0, kStoreY1AtR3, kAddPhraseToX0}) {
      const std::uint16_t word[] = {w};
      once_exec(word);
    }
  }
  // Update-DR to Run-Test/Idle.
  clock_bit(false, tdi_);
  target_.set_pins(false, tms_, tdi_);
  return true;
}

// ---- Cable registers -------------------------------------------------------------------------

std::uint8_t usb_pod::status_register() const {
  return target_.tdo() ? kStatusTdo : 0;
}

void usb_pod::write_data_register(std::uint8_t value) {
  data_register_ = value;
  target_.set_reset((value & kDataResetLine) == 0);
}

}  // namespace qdx::sim
