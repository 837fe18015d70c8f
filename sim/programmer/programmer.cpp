#include "programmer/programmer.h"

#include <algorithm>

#include "pod/firmware_image.h"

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
constexpr std::uint8_t kUpdateFpga = 0x1F;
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
constexpr std::string_view kFpgaUpdateReport = "FPGA updated successfully";
constexpr std::string_view kFpgaUpdateFailed = "FPGA update failed";

// The flash's blocks: eight of 8 KiB (the boot ROM), then 64 KiB ones.
constexpr std::uint32_t kBootBlocks = 8;
constexpr std::uint32_t kBootBlockBytes = 0x2000;
constexpr std::uint32_t kMainBlockBytes = 0x10000;
constexpr std::uint32_t kBootRomBytes = kBootBlocks * kBootBlockBytes;
constexpr std::uint64_t kBootRomBlocks = (std::uint64_t{1} << kBootBlocks) - 1;
// Locked at every start: the boot ROM and the PRIMARY kernel's blocks 8-10.
constexpr std::uint64_t kLockedAtStart = (std::uint64_t{1} << 11) - 1;
struct unlock_selector {
  std::uint8_t selector;
  std::uint32_t first_block;
  std::uint32_t last_block;
};
constexpr unlock_selector kUnlockSelectors[] = {{2, 8, 15}, {3, 16, 23}, {4, 11, 23}};

// The main region's trailer: a spare word 0 at its first word's place, the second region's
// start, and that region's length and CRC.
constexpr std::uint32_t kTrailerSpare = 0xF010FFF0;
constexpr std::uint32_t kSecondRegionStart = 0xF010FFF4;
constexpr std::uint32_t kSecondRecord = 0xF010FFE8;
constexpr std::uint32_t kSecondRegionFirst = 0xF0040000;
constexpr std::uint32_t kSecondRegionLimit = 0xF0090000;
constexpr std::uint32_t kSwitchToPrimary = 1;
constexpr std::string_view kKernelName = "KERNEL";
constexpr std::string_view kFirmwareName = "FIRMWARE";
constexpr std::size_t kFactoryKernelBytes = 0x1000;
constexpr std::size_t kFactoryFirmwareBytes = 0x2000;
constexpr std::string_view kBootRomVersion = "0.00";

// The framework's memories, their records and components.
constexpr std::uint8_t kPrimaryBootloaderRegion = 0;
constexpr std::uint8_t kBootstrapRegion = 5;
constexpr std::uint8_t kEmmcRegion = 1;
constexpr std::uint8_t kSecondEmmcRegion = 2;
constexpr std::uint32_t kBootloaderArea = 0x88000;
constexpr std::uint32_t kBootloaderAreaBytes = 0x70000;
constexpr std::uint32_t kBootloaderChecksum = 0xF8000;
constexpr std::uint32_t kEmmcArea = 0x8000000;
constexpr std::uint32_t kSecondEmmcArea = 0x9000000;
constexpr std::uint32_t kEmmcAreaBytes = 0x1F8000;
constexpr std::size_t kPrimaryBootloaderComponent = 1;
constexpr std::size_t kEmmcApplicationComponent = 3;
constexpr std::size_t kBootstrapComponent = 5;
constexpr std::size_t kFactoryFrameworkImageBytes = 0x1000;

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

// The device's CRC is the framework's: reflected 0xEDB88320 from 0, no inversion.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return framework_crc32(bytes);
}

std::uint32_t le32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[3]) << 24 | static_cast<std::uint32_t>(b[2]) << 16 |
         static_cast<std::uint32_t>(b[1]) << 8 | b[0];
}

void pattern(std::span<std::uint8_t> bytes, unsigned step, unsigned offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * step + offset);
}

// A framework area's image of the given length with its record at the checksum sector.
void make_framework_image(sector_framework& f, std::uint8_t region, std::uint32_t area,
                          std::uint32_t checksum, std::string_view name, std::uint32_t version,
                          bool record) {
  std::span<std::uint8_t> image = f.bytes(region, area, kFactoryFrameworkImageBytes);
  pattern(image, 11, region);
  describe_image(image, name, version_text(version));
  if (!record) return;
  const std::uint32_t crc = framework_crc32(image);
  std::span<std::uint8_t> r = f.bytes(region, checksum, 8);
  for (std::size_t i = 0; i < 4; ++i) {
    r[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    r[4 + i] = static_cast<std::uint8_t>(kFactoryFrameworkImageBytes >> (8 * i));
  }
}

// Whether a framework area's record holds for the bytes before it; its image's version then
// goes to the component.
bool framework_area_checks(const sector_framework& f, std::uint8_t region, std::uint32_t& version) {
  std::span<const std::uint8_t> record = f.bytes(region, kBootloaderChecksum, 8);
  if (record.empty()) return false;
  const std::uint32_t crc = le32(record);
  const std::uint32_t length = le32(record.subspan(4));
  if (length == 0 || length > kBootloaderAreaBytes) return false;
  std::span<const std::uint8_t> image = f.bytes(region, kBootloaderArea, length);
  if (framework_crc32(image) != crc) return false;
  if (auto v = version_number(image_version_text(image))) version = *v;
  return true;
}

// The flash block that holds an offset into the flash, and a block's first offset and size.
std::uint32_t block_of(std::uint32_t offset) {
  return offset < kBootRomBytes ? offset / kBootBlockBytes
                                : kBootBlocks + (offset - kBootRomBytes) / kMainBlockBytes;
}
std::uint32_t block_first(std::uint32_t block) {
  return block < kBootBlocks ? block * kBootBlockBytes
                             : kBootRomBytes + (block - kBootBlocks) * kMainBlockBytes;
}
std::uint32_t block_bytes(std::uint32_t block) {
  return block < kBootBlocks ? kBootBlockBytes : kMainBlockBytes;
}

}  // namespace

programmer::programmer(jtag_pins& target, programmer_identity identity)
    : target_(target), identity_(std::move(identity)), flash_(kFlashBytes, 0xFF) {
  fpga_version_ = identity_.fpga_version;
  versions_ = identity_.component_versions;
  make_factory_flash();
  make_factory_framework();
  start();
}

bool programmer::framework_device() const {
  return identity_.device_type >= kFirstFrameworkType &&
         identity_.device_type <= kLastFrameworkType;
}

// The PRIMARY kernel and the main firmware of the identity's versions, with their records.
void programmer::make_factory_flash() {
  std::span<std::uint8_t> kernel =
      std::span(flash_).subspan(kPrimaryImage - kFlashBase, kFactoryKernelBytes);
  pattern(kernel, 13, 5);
  describe_image(kernel, kKernelName, identity_.kernel_version);
  put_word(kPrimaryRecord, kFactoryKernelBytes);
  put_word(kPrimaryRecord + 4, crc32(kernel));
  std::span<std::uint8_t> firmware =
      std::span(flash_).subspan(kMainImage - kFlashBase, kFactoryFirmwareBytes);
  pattern(firmware, 7, 1);
  describe_image(firmware, kFirmwareName, identity_.firmware_version);
  put_word(kTrailerSpare, 0);
  put_word(kSecondRegionStart, 0);
  put_word(kMainRecord, kFactoryFirmwareBytes);
  put_word(kMainRecord + 4, crc32(firmware));
}

void programmer::make_factory_framework() {
  if (!framework_device()) return;
  framework_.add_region(kPrimaryBootloaderRegion, kBootloaderArea,
                        kBootloaderChecksum + sector_framework::kSectorBytes - kBootloaderArea,
                        sector_framework::memory::flash);
  framework_.add_region(kBootstrapRegion, kBootloaderArea,
                        kBootloaderChecksum + sector_framework::kSectorBytes - kBootloaderArea,
                        sector_framework::memory::flash);
  framework_.add_region(kEmmcRegion, kEmmcArea, kEmmcAreaBytes, sector_framework::memory::emmc);
  framework_.add_region(kSecondEmmcRegion, kSecondEmmcArea, kEmmcAreaBytes,
                        sector_framework::memory::emmc);
  make_framework_image(framework_, kPrimaryBootloaderRegion, kBootloaderArea, kBootloaderChecksum,
                       "PRIMBOOT", versions_[kPrimaryBootloaderComponent], true);
  make_framework_image(framework_, kBootstrapRegion, kBootloaderArea, kBootloaderChecksum,
                       "BOOTSTRP", versions_[kBootstrapComponent], true);
  if (identity_.in_bootloader) return;
  make_framework_image(framework_, kEmmcRegion, kEmmcArea, 0, "APPLICAT",
                       versions_[kEmmcApplicationComponent], false);
  framework_.set_checked_length(kEmmcRegion, kFactoryFrameworkImageBytes);
}

std::uint32_t programmer::word_at(std::uint32_t address) const {
  const std::size_t at = address - kFlashBase;
  return static_cast<std::uint32_t>(flash_[at]) << 24 |
         static_cast<std::uint32_t>(flash_[at + 1]) << 16 |
         static_cast<std::uint32_t>(flash_[at + 2]) << 8 | flash_[at + 3];
}

void programmer::put_word(std::uint32_t address, std::uint32_t value) {
  const std::size_t at = address - kFlashBase;
  for (std::size_t i = 0; i < 4; ++i)
    flash_[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

programmer::flash_record programmer::record_at(std::uint32_t address) const {
  return {word_at(address), word_at(address + 4)};
}

bool programmer::image_checks(std::uint32_t image, const flash_record& record,
                              std::uint32_t limit) const {
  if (record.length == 0 || image < kFlashBase || image > limit || record.length > limit - image)
    return false;
  return crc32(std::span(flash_).subspan(image - kFlashBase, record.length)) == record.crc;
}

// A main firmware that goes on in the second region: that region's CRC record must hold too.
bool programmer::second_region_checks() const {
  if (word_at(kTrailerSpare) != 0) return true;
  const std::uint32_t start = word_at(kSecondRegionStart);
  if (start == 0) return true;
  if (start < kSecondRegionFirst || start >= kSecondRegionLimit) return false;
  return image_checks(start, record_at(kSecondRecord), kSecondRegionLimit);
}

std::span<const std::uint8_t> programmer::image_at(std::uint32_t address) const {
  return std::span(flash_).subspan(address - kFlashBase);
}

void programmer::start() {
  locked_ = kLockedAtStart;
  const bool primary = image_checks(kPrimaryImage, record_at(kPrimaryRecord), kPrimaryRecord);
  const flash_record main = record_at(kMainRecord);
  runner_ = runner::boot_rom;
  if (main.length == kSwitchToPrimary && main.crc == kSwitchToPrimary) {
    if (primary) runner_ = runner::primary_kernel;
  } else if (image_checks(kMainImage, main, kMainRecord) && second_region_checks()) {
    if (image_name(image_at(kMainImage)) == kKernelName)
      runner_ = runner::intermediate_kernel;
    else if (primary)
      runner_ = runner::main_firmware;
  } else if (primary) {
    runner_ = runner::primary_kernel;
  }
  start_framework();
}

void programmer::start_framework() {
  if (!framework_device()) return;
  framework_.restart();
  framework_.unprotect();
  const bool bootstrap =
      framework_area_checks(framework_, kBootstrapRegion, versions_[kBootstrapComponent]);
  const bool primary = framework_area_checks(framework_, kPrimaryBootloaderRegion,
                                             versions_[kPrimaryBootloaderComponent]);
  bool application = false;
  if (std::optional<std::uint32_t> length = framework_.checked_length(kEmmcRegion)) {
    std::span<const std::uint8_t> image = framework_.bytes(kEmmcRegion, kEmmcArea, *length);
    application = !image.empty();
    if (auto v = version_number(image_version_text(image)))
      versions_[kEmmcApplicationComponent] = *v;
  }
  in_bootloader_ = !(bootstrap && primary && application);
  // The bootloader that runs keeps its own area.
  if (bootstrap && primary) {
    framework_.protect(kPrimaryBootloaderRegion, kBootloaderArea, kBootloaderAreaBytes);
  } else if (bootstrap) {
    framework_.protect(kBootstrapRegion, kBootloaderArea, kBootloaderAreaBytes);
  }
}

std::string programmer::running_version_locked() const {
  switch (runner_) {
    case runner::primary_kernel:
      return image_version_text(image_at(kPrimaryImage));
    case runner::intermediate_kernel:
    case runner::main_firmware:
      return image_version_text(image_at(kMainImage));
    default:
      return std::string(kBootRomVersion);
  }
}

bool programmer::rebooting() const {
  std::lock_guard lock(mutex_);
  return away_.count() > 0;
}

void programmer::pass_time(std::chrono::milliseconds elapsed) {
  std::lock_guard lock(mutex_);
  if (away_.count() == 0) return;
  if (elapsed < away_) {
    away_ -= elapsed;
    return;
  }
  away_ = std::chrono::milliseconds{0};
  start();
}

void programmer::power_cycle() {
  std::lock_guard lock(mutex_);
  away_ = std::chrono::milliseconds{0};
  start();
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

std::vector<std::uint8_t> programmer::flash(std::uint32_t address, std::size_t count) const {
  std::lock_guard lock(mutex_);
  std::size_t at =
      address < kFlashBase ? kFlashBytes : std::min<std::size_t>(address - kFlashBase, kFlashBytes);
  count = std::min(count, kFlashBytes - at);
  return std::vector<std::uint8_t>(flash_.begin() + static_cast<std::ptrdiff_t>(at),
                                   flash_.begin() + static_cast<std::ptrdiff_t>(at + count));
}

std::string programmer::running_region() const {
  std::lock_guard lock(mutex_);
  return std::string(region_name_locked());
}

// The main firmware runs under its PRIMARY kernel.
std::string_view programmer::region_name_locked() const {
  switch (runner_) {
    case runner::intermediate_kernel:
      return "INTERMEDIATE";
    case runner::primary_kernel:
    case runner::main_firmware:
      return "PRIMARY";
    default:
      return "BOOTROM";
  }
}

std::string programmer::running_version() const {
  std::lock_guard lock(mutex_);
  return running_version_locked();
}

std::string programmer::fpga_version() const {
  std::lock_guard lock(mutex_);
  return fpga_version_;
}

void programmer::set_faults(const programmer_faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

std::vector<std::uint8_t> programmer::framework_bytes(std::uint8_t region, std::uint32_t address,
                                                      std::uint32_t count) const {
  std::lock_guard lock(mutex_);
  std::span<const std::uint8_t> b = framework_.bytes(region, address, count);
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

void programmer::set_framework_faults(const sector_framework::faults& faults) {
  std::lock_guard lock(mutex_);
  framework_.fault_switches() = faults;
}

std::uint32_t programmer::component_version(std::size_t sub) const {
  std::lock_guard lock(mutex_);
  return versions_.at(sub);
}

bool programmer::in_bootloader() const {
  std::lock_guard lock(mutex_);
  return in_bootloader_;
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
  if (!framework_device()) return {kRefusal};
  std::span<const std::uint8_t> args = command.subspan(1);
  if (sector_framework::handles(command[0])) {
    std::vector<std::uint8_t> reply;
    if (!framework_.run(command[0], args, reply)) return {kRefusal};
    reply.push_back(kAcknowledge);
    return reply;
  }
  switch (command[0]) {
    case kFrameworkReboot:
      // Acknowledged, then the device goes away.
      ++resets_;
      away_ = identity_.reboot_time;
      return {kAcknowledge};
    case kComponentInfo: {
      if (args.size() != 1 || args[0] >= versions_.size()) return {kRefusal};
      std::vector<std::uint8_t> reply;
      put_be32(reply, versions_[args[0]]);
      const std::string text = std::to_string(args[0]) + ",component " + std::to_string(args[0]);
      reply.insert(reply.end(), text.begin(), text.end());
      reply.push_back(kAcknowledge);
      return reply;
    }
    case kBootloaderMode:
      return {static_cast<std::uint8_t>(in_bootloader_ ? 1 : 0), kAcknowledge};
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
         "1,2,FW " + running_version_locked() + ",FPGA " + fpga_version_ + "," +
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
      return text_reply(running_version_locked());
    case kGetTargetFamily:
      return text_reply(identity_.target_family);
    case kGetFpgaVersion:
      return text_reply(fpga_version_);
    case kGetFpgaUpdateVersion:
      return text_reply(identity_.fpga_update_version);
    case kGetInfo:
      return text_reply(info_text());
    case kGetRunningRegion:
      return text_reply(region_name_locked());
    case kUnlockBlock:
      return {command.size() == 2 && unlock(command[1]) ? kStatusReady : kStatusFailed};
    case kBeforeUpdate:
    case kAfterUpdate:
      return {kStatusReady};
    default:
      return {kRefusal};
  }
}

bool programmer::unlock(std::uint8_t selector) {
  for (const unlock_selector& u : kUnlockSelectors) {
    if (u.selector != selector) continue;
    for (std::uint32_t b = u.first_block; b <= u.last_block; ++b)
      locked_ &= ~(std::uint64_t{1} << b);
    locked_ |= kBootRomBlocks;
    return true;
  }
  return false;
}

bool programmer::erase_block(std::uint8_t block) {
  const std::uint32_t first = block_first(block);
  if (first >= kFlashBytes || (locked_ >> block & 1) != 0) return false;
  std::fill_n(flash_.begin() + first, block_bytes(block), 0xFF);
  return true;
}

bool programmer::write_flash(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (address < kFlashBase || address - kFlashBase > kFlashBytes ||
      data.size() > kFlashBytes - (address - kFlashBase))
    return false;
  const std::uint32_t at = address - kFlashBase;
  if (data.empty()) return true;
  for (std::uint32_t b = block_of(at);
       b <= block_of(at + static_cast<std::uint32_t>(data.size()) - 1); ++b)
    if ((locked_ >> b & 1) != 0) return false;
  if (faults_.failing_write_at && *faults_.failing_write_at >= address &&
      *faults_.failing_write_at - address < data.size())
    return false;
  // Flash programming only clears bits.
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::uint8_t b = data[i];
    if (faults_.corrupt_write_at && *faults_.corrupt_write_at == address + i) b ^= 0x01;
    flash_[at + i] &= b;
  }
  return true;
}

std::vector<std::uint8_t> programmer::programming_command(std::span<const std::uint8_t> command) {
  std::span<const std::uint8_t> args = command.subspan(1);
  switch (command[0]) {
    case kResetDevice:
      ++resets_;
      away_ = identity_.reboot_time;
      return {};
    case kEraseBlock:
      return {args.size() == 1 && erase_block(args[0]) ? kStatusReady : kStatusFailed};
    case kWriteBlock: {
      if (args.size() < 6) return {kStatusFailed};
      std::uint32_t address = be32(args);
      std::size_t count = static_cast<std::size_t>(args[4] << 8 | args[5]);
      std::span<const std::uint8_t> data = args.subspan(6);
      if (count != data.size() || count > kWriteLimit) return {kStatusFailed};
      return {write_flash(address, data) ? kStatusReady : kStatusFailed};
    }
    case kSetSpeed:
      if (args.size() != 2) return {kStatusFailed};
      speed_low_ = args[0];
      speed_high_ = args[1];
      return {kStatusReady};
    case kUpdateFpga:
      if (args.size() != 1) return {kStatusFailed};
      fpga_updated_ = args[0] == identity_.fpga_selector;
      if (fpga_updated_) fpga_version_ = identity_.fpga_update_version;
      return {kStatusReady};
    case kCheckFpgaUpdate:
      return text_reply(fpga_updated_ ? kFpgaUpdateReport : kFpgaUpdateFailed);
    case kGetCrc: {
      if (args.size() != 8) return {kStatusFailed};
      std::uint32_t address = be32(args);
      std::uint32_t length = be32(args.subspan(4));
      std::vector<std::uint8_t> r;
      if (address < kFlashBase || address - kFlashBase > kFlashBytes ||
          length > kFlashBytes - (address - kFlashBase)) {
        put_be32(r, 0);
        return r;
      }
      put_be32(r, crc32(std::span(flash_).subspan(address - kFlashBase, length)));
      return r;
    }
    case kGetStoredCrc: {
      // The PRIMARY kernel's record: its length, then its CRC.
      const flash_record record = record_at(kPrimaryRecord);
      std::vector<std::uint8_t> r;
      put_be32(r, record.length);
      put_be32(r, record.crc);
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
