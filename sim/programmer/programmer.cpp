#include "programmer/programmer.h"

#include <algorithm>

namespace qdx::sim {

namespace {

// Channels
constexpr std::uint8_t kDeviceChannel = 1;
constexpr std::uint8_t kProgrammingChannel = 2;
constexpr std::uint8_t kPodChannel = 14;
constexpr std::uint8_t kFrameworkChannel = 26;

// Channel 1
constexpr std::uint8_t kGetMac = 0x0A;
constexpr std::uint8_t kGetIdentity = 0x0B;
constexpr std::uint8_t kGetUptime10 = 0x10;
constexpr std::uint8_t kGetUptime11 = 0x11;
constexpr std::uint8_t kGetStatus = 0x18;
constexpr std::uint8_t kGetFirmwareVersion = 0x1D;
constexpr std::uint8_t kGetTargetFamily = 0x1E;
constexpr std::uint8_t kGetFpgaVersion = 0x1F;
constexpr std::uint8_t kGetInfo = 0x20;
constexpr std::uint8_t kGetFpgaUpdateVersion = 0x24;
constexpr std::uint8_t kGetRunningRegion = 0x2F;
constexpr std::uint8_t kUnlockBlock = 0x30;
constexpr std::uint8_t kBeforeUpdate = 0x3C;
constexpr std::uint8_t kAfterUpdate = 0x3D;
// Channel 2
constexpr std::uint8_t kResetDevice = 0x03;
constexpr std::uint8_t kEraseBlock = 0x05;
constexpr std::uint8_t kWriteBlock = 0x07;
constexpr std::uint8_t kSetSpeed = 0x1D;
constexpr std::uint8_t kCheckFpgaUpdate = 0x20;
constexpr std::uint8_t kGetCrc = 0x28;
constexpr std::uint8_t kGetStoredCrc = 0x29;
// Pod sub-commands (before the offset)
constexpr std::uint8_t kStatusRead = 0;
constexpr std::uint8_t kDataWrite = 1;
constexpr std::uint8_t kControlWrite = 2;
constexpr std::uint8_t kShiftBatch = 5;
constexpr std::uint8_t kShiftSpeed = 10;
constexpr std::uint8_t kPowerDown = 34;
constexpr std::uint8_t kPowerUp = 35;
constexpr std::uint8_t kPowerStatus = 47;
constexpr std::uint16_t kPowerStatusOn = 0x8000;

// Channel 26
constexpr std::uint8_t kFrameworkReboot = 161;
constexpr std::uint8_t kComponentInfo = 162;
constexpr std::uint8_t kBootloaderMode = 163;
constexpr std::int32_t kFirstFrameworkType = 13;
constexpr std::int32_t kLastFrameworkType = 16;

constexpr std::uint8_t kStatusReady = 0x01;
constexpr std::uint8_t kStatusFailed = 0x00;
constexpr std::uint8_t kDataResetLine = 0x08;
constexpr std::uint8_t kCableStatusTdo = 0x80;
constexpr std::size_t kBatchRecordBytes = 5;
constexpr std::uint8_t kMaxShiftBits = 16;
constexpr std::string_view kRunningRegion = "PRIMARY";
constexpr std::string_view kFpgaUpdateReport = "FPGA updated successfully";
constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320;

std::uint8_t reversed(std::uint8_t x) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((x >> i) & 1) << (7 - i)));
  return r;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::vector<std::uint8_t> text_reply(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kCrc32Polynomial : 0);
  }
  return ~crc;
}

}  // namespace

programmer::programmer(jtag_pins& target, programmer_identity identity)
    : target_(target), identity_(std::move(identity)) {
  flash_.fill(0xFF);
}

bool programmer::rebooting() const {
  std::lock_guard lock(mutex_);
  return away_.count() > 0;
}

void programmer::pass_time(std::chrono::milliseconds elapsed) {
  std::lock_guard lock(mutex_);
  away_ = elapsed >= away_ ? std::chrono::milliseconds{0} : away_ - elapsed;
}

std::uint32_t programmer::commands_run() const {
  std::lock_guard lock(mutex_);
  return commands_;
}
std::uint32_t programmer::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}
std::uint8_t programmer::speed_low() const {
  std::lock_guard lock(mutex_);
  return speed_low_;
}
std::uint8_t programmer::speed_high() const {
  std::lock_guard lock(mutex_);
  return speed_high_;
}

bool programmer::target_powered() const {
  std::lock_guard lock(mutex_);
  return target_powered_;
}
std::uint8_t programmer::target_voltage() const {
  std::lock_guard lock(mutex_);
  return target_voltage_;
}

std::vector<std::uint8_t> programmer::flash(std::size_t address, std::size_t count) const {
  std::lock_guard lock(mutex_);
  address = std::min(address, kFlashBytes);
  count = std::min(count, kFlashBytes - address);
  return std::vector<std::uint8_t>(flash_.begin() + static_cast<std::ptrdiff_t>(address),
                                   flash_.begin() + static_cast<std::ptrdiff_t>(address + count));
}

std::vector<std::uint8_t> programmer::run(std::uint8_t channel,
                                          std::span<const std::uint8_t> command) {
  std::lock_guard lock(mutex_);
  ++commands_;
  if (away_.count() > 0) return {};
  if (command.empty()) return {kRefusal};
  switch (channel) {
    case kDeviceChannel:
      return device_command(command);
    case kProgrammingChannel:
      return programming_command(command);
    case kPodChannel:
      return pod_packet(command);
    case kFrameworkChannel:
      return framework_command(command);
    default:
      return {kRefusal};
  }
}

std::vector<std::uint8_t> programmer::framework_command(std::span<const std::uint8_t> command) {
  const std::int32_t type = identity_.device_type;
  if (type < kFirstFrameworkType || type > kLastFrameworkType) return {kRefusal};
  std::span<const std::uint8_t> args = command.subspan(1);
  switch (command[0]) {
    case kFrameworkReboot:
      ++resets_;
      away_ = identity_.reboot_time;
      return {};
    case kComponentInfo: {
      if (args.size() != 1 || args[0] >= identity_.component_versions.size()) return {kRefusal};
      std::vector<std::uint8_t> reply;
      put_be32(reply, identity_.component_versions[args[0]]);
      const std::string text = std::to_string(args[0]) + ",component " + std::to_string(args[0]);
      reply.insert(reply.end(), text.begin(), text.end());
      reply.push_back(kAcknowledge);
      return reply;
    }
    case kBootloaderMode:
      return {static_cast<std::uint8_t>(identity_.in_bootloader ? 1 : 0), kAcknowledge};
    default:
      return {kRefusal};
  }
}

std::string programmer::info_text() const {
  // TVK, type, name, text 4, numbers 5 and 6, text 7, text 8, revision, MAC, uptimes 10 and
  // 11, text 13, target family, and the rest.
  std::string mac;
  for (std::size_t i = 0; i < identity_.mac.size(); ++i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (i > 0) mac += ':';
    mac += kHex[identity_.mac[i] >> 4];
    mac += kHex[identity_.mac[i] & 0xF];
  }
  std::string up = std::to_string(identity_.uptime_seconds);
  return "TVK," + std::to_string(identity_.device_type) + "," + identity_.name + ",SIM," +
         "1,2,FW " + identity_.firmware_version + ",FPGA " + identity_.fpga_version + "," +
         identity_.revision + "," + mac + "," + up + "," + up + ",SN0001," +
         identity_.target_family + ",X";
}

std::vector<std::uint8_t> programmer::device_command(std::span<const std::uint8_t> command) {
  switch (command[0]) {
    case kGetMac:
      return std::vector<std::uint8_t>(identity_.mac.begin(), identity_.mac.end());
    case kGetIdentity:
      return text_reply(identity_.identity);
    case kGetUptime10:
    case kGetUptime11: {
      std::vector<std::uint8_t> r;
      put_be32(r, identity_.uptime_seconds);
      return r;
    }
    case kGetStatus:
      return {kStatusReady};
    case kGetFirmwareVersion:
      return text_reply(identity_.firmware_version);
    case kGetTargetFamily:
      return text_reply(identity_.target_family);
    case kGetFpgaVersion:
    case kGetFpgaUpdateVersion:
      return text_reply(identity_.fpga_version);
    case kGetInfo:
      return text_reply(info_text());
    case kGetRunningRegion:
      return text_reply(kRunningRegion);
    case kUnlockBlock:
    case kBeforeUpdate:
    case kAfterUpdate:
      return {kStatusReady};
    default:
      return {kRefusal};
  }
}

std::vector<std::uint8_t> programmer::programming_command(std::span<const std::uint8_t> command) {
  std::span<const std::uint8_t> args = command.subspan(1);
  switch (command[0]) {
    case kResetDevice:
      ++resets_;
      away_ = identity_.reboot_time;
      return {};
    case kEraseBlock: {
      if (args.size() != 1) return {kStatusFailed};
      std::size_t start = args[0] * kFlashBlockBytes;
      if (start >= kFlashBytes) return {kStatusFailed};
      std::fill_n(flash_.begin() + static_cast<std::ptrdiff_t>(start), kFlashBlockBytes, 0xFF);
      return {kStatusReady};
    }
    case kWriteBlock: {
      if (args.size() < 6) return {kStatusFailed};
      std::uint32_t address = be32(args);
      std::size_t count = static_cast<std::size_t>(args[4] << 8 | args[5]);
      std::span<const std::uint8_t> data = args.subspan(6);
      if (count != data.size() || count > kWriteLimit || address > kFlashBytes ||
          count > kFlashBytes - address)
        return {kStatusFailed};
      // Flash programming only clears bits.
      for (std::size_t i = 0; i < count; ++i) flash_[address + i] &= data[i];
      return {kStatusReady};
    }
    case kSetSpeed:
      if (args.size() != 2) return {kStatusFailed};
      speed_low_ = args[0];
      speed_high_ = args[1];
      return {kStatusReady};
    case kCheckFpgaUpdate:
      return text_reply(kFpgaUpdateReport);
    case kGetCrc: {
      if (args.size() != 8) return {kStatusFailed};
      std::uint32_t address = be32(args);
      std::uint32_t length = be32(args.subspan(4));
      std::vector<std::uint8_t> r;
      if (address > kFlashBytes || length > kFlashBytes - address) {
        put_be32(r, 0);
        return r;
      }
      put_be32(r, crc32(std::span(flash_).subspan(address, length)));
      return r;
    }
    case kGetStoredCrc: {
      std::vector<std::uint8_t> r;
      put_be32(r, static_cast<std::uint32_t>(kFlashBytes));
      put_be32(r, crc32(flash_));
      return r;
    }
    default:
      return {kRefusal};
  }
}

std::vector<std::uint8_t> programmer::pod_packet(std::span<const std::uint8_t> command) {
  std::vector<std::uint8_t> reply;
  if (command[0] < kPodCommandOffset) return {kRefusal};
  const std::uint8_t sub = static_cast<std::uint8_t>(command[0] - kPodCommandOffset);
  std::span<const std::uint8_t> args = command.subspan(1);
  bool ok = false;
  switch (sub) {
    case kStatusRead:
      ok = args.empty();
      reply = {0, static_cast<std::uint8_t>(target_.tdo() ? kCableStatusTdo : 0)};
      break;
    case kDataWrite:
      ok = args.size() == 1;
      if (ok) {
        data_register_ = args[0];
        target_.set_reset((data_register_ & kDataResetLine) == 0);
      }
      break;
    case kControlWrite:
      ok = args.size() == 1;
      if (ok) control_register_ = args[0];
      break;
    case kShiftBatch:
      ok = shift_batch(args, reply);
      break;
    case kShiftSpeed:
      ok = args.size() == 1;
      break;
    case kPowerDown:
      ok = args.empty();
      if (ok) target_powered_ = false;
      break;
    case kPowerUp:
      ok = args.size() == 1;
      if (ok) {
        target_powered_ = true;
        target_voltage_ = args[0];
      }
      break;
    case kPowerStatus:
      ok = args.empty();
      reply = {static_cast<std::uint8_t>(target_powered_ ? kPowerStatusOn >> 8 : 0), 0};
      break;
    default:
      break;
  }
  if (!ok) return {kRefusal};
  reply.push_back(kAcknowledge);
  return reply;
}

bool programmer::shift_batch(std::span<const std::uint8_t> args, std::vector<std::uint8_t>& reply) {
  if (args.size() < 2) return false;
  const std::size_t count = static_cast<std::size_t>(args[0] << 8 | args[1]);
  std::span<const std::uint8_t> records = args.subspan(2);
  if (records.size() != count * kBatchRecordBytes) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> r = records.subspan(i * kBatchRecordBytes, kBatchRecordBytes);
    const std::uint8_t bits = r[0];
    if (bits > kMaxShiftBits) return false;
    // Each byte goes out most significant bit first: the low byte covers clocks 0-7.
    const std::uint16_t data = static_cast<std::uint16_t>(reversed(r[1]) << 8 | reversed(r[3]));
    const std::uint16_t tms = static_cast<std::uint16_t>(reversed(r[2]) << 8 | reversed(r[4]));
    const std::uint16_t captured = shift(bits, tms, data);
    // TDO comes back in clock order, most significant bit first: the first byte holds clocks
    // 0-7 when there are more than eight, the second byte the rest, right-aligned.
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    if (bits <= 8) {
      second = static_cast<std::uint8_t>(reversed(static_cast<std::uint8_t>(captured)) >>
                                         (8 - bits));
    } else {
      first = reversed(static_cast<std::uint8_t>(captured));
      second = static_cast<std::uint8_t>(reversed(static_cast<std::uint8_t>(captured >> 8)) >>
                                         (16 - bits));
    }
    reply.push_back(first);
    reply.push_back(second);
  }
  return true;
}

// Clock i drives TMS and TDI bit i and samples TDO before the rising edge; bit i of the result
// is TDO of clock i.
std::uint16_t programmer::shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data) {
  std::uint16_t captured = 0;
  for (std::uint8_t i = 0; i < bits; ++i) {
    tms_ = ((tms >> i) & 1) != 0;
    tdi_ = ((data >> i) & 1) != 0;
    target_.set_pins(false, tms_, tdi_);
    if (target_.tdo()) captured = static_cast<std::uint16_t>(captured | (1u << i));
    target_.set_pins(true, tms_, tdi_);
  }
  if (bits > 0) target_.set_pins(false, tms_, tdi_);
  return captured;
}

}  // namespace qdx::sim
