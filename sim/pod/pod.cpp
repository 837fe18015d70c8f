#include "pod/pod.h"

#include <algorithm>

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
constexpr std::uint8_t kUpgradeCrc8 = 149;
constexpr std::uint8_t kComponentVersion = 162;
constexpr std::uint8_t kBootloaderMode = 163;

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
constexpr std::uint8_t kMemoryReadShort = 2;
constexpr std::uint8_t kMemoryReadLong = 4;

// CRC-8, polynomial x^8 + x^2 + x + 1, most significant bit first, from 0.
constexpr std::uint8_t kCrc8Polynomial = 0x07;

std::uint8_t block_crc8(std::span<const std::uint8_t> memory, std::uint32_t block) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : memory.subspan(block, kChecksumOffset)) {
    crc = static_cast<std::uint8_t>(crc ^ b);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ kCrc8Polynomial : crc << 1);
  }
  return crc;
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
  whole_sequences_ = {};
  pattern_sequences_ = {};
  control_register_ = 0xFF;
  speed_code_ = 0;
  target_powered_ = false;
  target_voltage_ = 0;
  frame_state_ = frame_state::mark_first;
  frame_payload_.clear();
  frame_overlong_ = false;
  output_.clear();
  tms_ = true;
  tdi_ = true;
  target_.set_pins(false, tms_, tdi_);
  write_data_register(kDataRegisterAtPowerUp);
}

void usb_pod::write_version_block(const pod_firmware_identity& identity) {
  std::uint32_t base = identity.version_in_high_block ? kHighVersionBlock : kLowVersionBlock;
  memory_[base] = static_cast<std::uint8_t>(kAsciiZero + identity.major);
  memory_[base + 1] = 0;
  memory_[base + 2] = static_cast<std::uint8_t>(kAsciiZero + identity.minor / 10);
  memory_[base + 3] = static_cast<std::uint8_t>(kAsciiZero + identity.minor % 10);
  if (!identity.checksum_present) return;
  std::uint32_t block = base & ~(kBlockBytes - 1);
  memory_[block + kChecksumOffset] = 0;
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
        frame_overlong_ = frame_length_ > kPayloadLimit;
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
  if (payload.empty() || payload.size() > kPayloadLimit) {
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

void usb_pod::run_command(std::span<const std::uint8_t> payload) {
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
}

bool usb_pod::read_memory(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& reply) {
  // 4, address high, address low, byte count (2 or 4).
  if (payload.size() != 4) return false;
  field_reader in(payload.subspan(1));
  std::uint32_t address = in.u16();
  std::uint8_t count = in.u8();
  if (count != kMemoryReadShort && count != kMemoryReadLong) return false;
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
      return true;
    case kUpgradeCrc8:
      if (!no_args) return false;
      put_word(reply, upgrade_block_crc8());
      return true;
    case kComponentVersion: {
      if (!identity_.sector_framework || !one_arg) return false;
      if (args[0] >= identity_.component_versions.size()) return false;
      std::uint32_t v = identity_.component_versions[args[0]];
      put_word(reply, static_cast<std::uint16_t>(v >> 16));
      put_word(reply, static_cast<std::uint16_t>(v));
      return true;
    }
    case kBootloaderMode:
      if (!identity_.sector_framework || !no_args) return false;
      reply.push_back(identity_.in_bootloader ? 1 : 0);
      return true;
    default:
      return false;
  }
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
    tms_ = ((tms >> i) & 1) != 0;
    tdi_ = ((data >> i) & 1) != 0;
    target_.set_pins(false, tms_, tdi_);
    bool tdo = target_.tdo();
    target_.set_pins(true, tms_, tdi_);
    word = static_cast<std::uint16_t>((word >> 1) | (tdo ? 0x8000 : 0));
  }
  if (bits > 0) target_.set_pins(false, tms_, tdi_);
  return word;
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
