#include "fwupdate/sector_update.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/crc.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/image_verdict.h"
#include "fwupdate/legacy_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_files.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"

namespace qdx {

namespace {

// Commands of the framework (class 7).
constexpr std::uint8_t kBlankCheck = 170;
constexpr std::uint8_t kWriteData = 171;
constexpr std::uint8_t kEraseSector = 172;
constexpr std::uint8_t kPhaseOpen = 173;
constexpr std::uint8_t kPhaseClose = 174;
constexpr std::uint8_t kEmmcCrcCheck = 179;
constexpr std::uint8_t kQueryLogicVariant = 164;
constexpr std::uint8_t kChannelOffset = 0;
constexpr std::uint8_t kPhaseMark = 0xAA;
constexpr std::uint8_t kStatusDone = 0;
// The FX pods' logic variants as the phase-open payload and the 7,164 answer carry them.
constexpr std::uint8_t kMax2ScrambledByte = 5;
constexpr std::uint8_t kMax10Byte = 6;
constexpr std::uint8_t kNoLogicByte = 0;

// Ranges: the flash sections start lower on pods and end below the record's sector; the eMMC
// sections have ranges of their own.
constexpr std::uint32_t kPodFlashStart = 0x60000;
constexpr std::uint32_t kProgrammerFlashStart = 0x88000;
constexpr std::uint32_t kFlashLast = 0xF7FFF;
constexpr std::uint32_t kEmmcFirst = 0x8000000;
constexpr std::uint32_t kEmmcLast = 0x81F7FFF;
constexpr std::uint32_t kSecondEmmcFirst = 0x9000000;
constexpr std::uint32_t kSecondEmmcLast = 0x91F7FFF;
constexpr std::uint32_t kSectorBytes = 0x1000;
// Erasing the eMMC application's checksum: its sector address 1.
constexpr std::uint32_t kEmmcChecksumSector = 1;
constexpr std::size_t kSectionBufferBytes = 2 * 1024 * 1024;
// The image loader refuses a file longer than the largest window any flow takes.
static_assert(kEmmcLast - kEmmcFirst + 1 == kLargestImageWindow &&
              kSecondEmmcLast - kSecondEmmcFirst + 1 == kLargestImageWindow);
constexpr std::size_t kFirstSectionsChunk = 224;
// The pods' CRC covers their whole range, erased bytes included.
constexpr std::uint32_t kPodFlashBytes = kFlashLast + 1 - kPodFlashStart;
constexpr std::uint32_t kRebootTimeoutMs = kUpdateRebootWaitMs;
// Region code, count and address before a write's bytes.
constexpr std::size_t kWriteHeaderBytes = 9;

constexpr std::string_view kHeaderLine = "TVK interface firmware update (sector framework)";
constexpr std::string_view kBlank = " ";

struct section_layout {
  std::uint8_t region = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // Whether the interface goes to its bootloader before the section is written, and whether the
  // flash is erased and blank-checked (the eMMC application is written over).
  bool reboot_first = false;
  bool erase_flash = false;
  bool emmc = false;
};

std::uint32_t range_start() {
  return update_kind() == kUpdateKindPod ? kPodFlashStart : kProgrammerFlashStart;
}

section_layout layout_of(std::uint8_t section) {
  const std::uint32_t r = range_start();
  switch (section) {
    case kSectionBootstrap:
      return {5, r, kFlashLast, false, true, false};
    case kSectionEmmcApplication:
      return {1, kEmmcFirst, kEmmcLast, false, false, true};
    case kSectionSecondEmmcApplication:
      return {2, kSecondEmmcFirst, kSecondEmmcLast, true, true, true};
    default:
      return {0, r, kFlashLast, true, true, false};
  }
}

bool holds_block_in(TSort_Binary_Object_Class& image, const section_layout& layout) {
  return image.any_block([&](std::uint32_t address, std::span<const std::uint8_t>) {
    return address >= layout.first && address <= layout.last;
  });
}

std::size_t chunk_size(std::uint8_t section) {
  if (section == kSectionPodBootloader || section == kSectionPrimaryBootloader)
    return kFirstSectionsChunk;
  return static_cast<std::size_t>(max_packet_payload());
}

void line(std::string_view text) {
  update_progress(text);
}

bool failure() {
  report_update_failure();
  return false;
}

bool link_good() {
  return HS_ERROR() != kLinkFailed;
}

constexpr std::string_view kLinkLost = "the connection to the interface was lost.";

// An erase the interface refused, or whose answer never came.
void erase_failed(const std::string& what) {
  line(what + ": " + std::string(link_good() ? "the interface refused the erase." : kLinkLost));
}

// A step's own failure line, then the cause when it was the link.
void step_failed(const std::string& what) {
  line(what);
  if (!link_good()) line("The connection to the interface was lost.");
}

// One traced command: its call line opens a routine level, its result closes it.
class command_trace {
 public:
  template <class Text>
  explicit command_trace(Text text) : on_(trace_enabled()) {
    if (on_) trace_enter(text());
  }
  ~command_trace() {
    if (on_) trace_leave();
  }
  command_trace(const command_trace&) = delete;
  command_trace& operator=(const command_trace&) = delete;
  bool result(bool ok) const {
    if (on_) {
      trace_line(ok ? "Result = TRUE" : "Result = FALSE");
      if (!ok) trace_line("ERROR" + std::string(69, '!'));
    }
    return ok;
  }

 private:
  bool on_;
};

// 7, the command byte and a fresh nonce; the payload follows from the update buffer.
void begin_command(std::uint8_t command) {
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(command);
  send_packet_nonce();
}

// The status byte that answers the command just sent; a byte read over a failed link is none.
bool status_done() {
  link_recv_byte();
  const auto status = descramble_reply_byte(static_cast<std::uint8_t>(update_reply_word()));
  return link_good() && status == kStatusDone;
}

bool send_payload(const byte_writer& w) {
  return w.ok() && send_framework_packet(w.size(), kHbxFrameworkChannel);
}

void phase_command(std::uint8_t command, std::uint8_t variant_byte, bool with_variant) {
  begin_command(command);
  byte_writer w(update_packet_buffer());
  w.u8(kPhaseMark);
  if (with_variant) w.u8(variant_byte);
  send_payload(w);
}

std::string hex8(std::uint32_t v) {
  return std::string(hex_long(v).view());
}

// An FX pod's application goes with the logic beside its microcontroller.
bool takes_logic(std::uint8_t section) {
  return update_kind() == kUpdateKindPod && section == kSectionApplication &&
         usb_pod_driver() == kPodWinDriver && pod_model() == kPodModelFx;
}

// The section's bytes as they will be written: the image inside the section's range, each block
// cut at the range's end, over erased bytes; the image ends where the furthest of them ends (the
// range's start when none lies in it).
struct section_image {
  std::vector<std::uint8_t> bytes;
  std::uint32_t end = 0;
};

void fill_section_image(const section_layout& layout, section_image& image) {
  image.bytes.assign(kSectionBufferBytes, 0xFF);
  image.end = layout.first;
  image_loader().for_each_block([&](std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (address < layout.first || address > layout.last) return true;
    const std::size_t n =
        std::min<std::size_t>(bytes.size(), std::size_t{layout.last} + 1 - address);
    std::copy_n(bytes.begin(), n, image.bytes.begin() + (address - layout.first));
    image.end = std::max(image.end, address + static_cast<std::uint32_t>(n));
    return true;
  });
}

// The section's file loaded and judged: a file with nothing for the section would leave the
// interface erased yet report success; the interface reports the version its bootloader reads
// at the image's start, which must be the one the file's name announces; an FX pod's logic is
// programmed only once the application is written, so the logic for the device the pod names
// must be in the file.
image_verdict judge_section_image(std::uint8_t section, const section_layout& layout,
                                  const std::string& file, section_image& image) {
  image_verdict verdict;
  TSort_Binary_Object_Class& loader = image_loader();
  if (!loader.load_scrambled_image(file, true) || !holds_block_in(loader, layout)) {
    verdict.refuse(update_file_refusal_or(file, "Cant find Update file."));
    return verdict;
  }
  verdict.say("Successfully found " + file);
  fill_section_image(layout, image);
  const auto text = std::span(image.bytes).subspan(kImageVersionOffset, kImageVersionBytes);
  if (!judge_version(verdict, image_version(text), newest_version())) return verdict;
  if (takes_logic(section) && !image_holds_logic(query_logic_variant()))
    verdict.refuse(kInvalidUpdateData);
  return verdict;
}

}  // namespace

std::string_view section_name(std::uint8_t section) {
  switch (section) {
    case kSectionPodBootloader:
    case kSectionPrimaryBootloader:
      return "Bootloader";
    case kSectionBootstrap:
      return "Bootstrap";
    default:
      return "Application";
  }
}

bool chunk_needs_writing(std::uint8_t section, std::span<const std::uint8_t> chunk) {
  if (section == kSectionEmmcApplication || section == kSectionSecondEmmcApplication) return true;
  return std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0xFF; });
}

void framework_phase_open() {
  // The FX pods say which logic they carry; the question goes before the packet is begun.
  const bool fx_pod = update_kind() == kUpdateKindPod && pod_model() == kPodModelFx;
  std::uint8_t variant_byte = kNoLogicByte;
  if (fx_pod) {
    const std::uint8_t variant = query_logic_variant();
    if (variant == kLogicMax2Scrambled) variant_byte = kMax2ScrambledByte;
    if (variant == kLogicMax10) variant_byte = kMax10Byte;
  }
  phase_command(kPhaseOpen, variant_byte, fx_pod);
}

void framework_phase_close() {
  phase_command(kPhaseClose, 0, false);
}

bool Trennavar_framework_erase_sector(std::uint8_t section, std::uint32_t sector_address) {
  command_trace trace([&] {
    return "Trennavar_framework_erase_sector(section=" + std::string(section_name(section)) +
           ",sector_address=$" + hex8(sector_address);
  });
  begin_command(kEraseSector);
  byte_writer w(update_packet_buffer());
  w.u8(layout_of(section).region);
  w.u32(sector_address);
  return trace.result(send_payload(w) && status_done());
}

bool Trennavar_framework_blank_check(std::uint32_t num_bytes, std::uint32_t start_address) {
  command_trace trace([&] {
    return "Trennavar_framework_blank_check(num_bytes=$" + hex8(num_bytes) + ",start_address=$" +
           hex8(start_address);
  });
  begin_command(kBlankCheck);
  byte_writer w(update_packet_buffer());
  w.u8(0);
  w.u32(num_bytes);
  w.u32(start_address);
  return trace.result(send_payload(w) && status_done());
}

bool Trennavar_framework_write_data(std::uint8_t section, std::uint32_t start_address,
                                    std::span<const std::uint8_t> bytes) {
  command_trace trace([&] {
    return "Trennavar_framework_write_data(section=" + std::string(section_name(section)) +
           ", num_bytes=$" + hex8(static_cast<std::uint32_t>(bytes.size())) + ",start_address=$" +
           hex8(start_address);
  });
  if (bytes.size() < kShortestFrameworkWrite ||
      bytes.size() > kUpdatePacketBufferBytes - kWriteHeaderBytes)
    return trace.result(false);
  begin_command(kWriteData);
  byte_writer w(update_packet_buffer());
  w.u8(layout_of(section).region);
  w.u32(static_cast<std::uint32_t>(bytes.size()));
  w.u32(start_address);
  w.bytes(bytes);
  return trace.result(send_payload(w) && status_done());
}

bool framework_emmc_crc_check(std::uint8_t section, std::uint32_t length, std::uint32_t crc) {
  begin_command(kEmmcCrcCheck);
  byte_writer w(update_packet_buffer());
  w.u8(layout_of(section).region);
  w.u32(length);
  w.u32(crc);
  return w.ok() && send_framework_packet_slow(w.size(), kHbxFrameworkChannel) && status_done();
}

std::uint8_t query_logic_variant() {
  if (update_kind() != kUpdateKindPod || pod_model() != kPodModelFx || trennavar_framework() == 0)
    return kLogicMax2Plain;
  link_send_byte(kLinkExtendedCommand);
  link_execute_on_channel(kQueryLogicVariant, kHbxFrameworkChannel, kChannelOffset);
  // Older firmware may not know the question.
  set_HS_ERROR(kLinkGood);
  if (link_bytes_pending() == 0) return kLogicMax2Scrambled;
  switch (link_recv_byte()) {
    case kMax2ScrambledByte:
      return kLogicMax2Scrambled;
    case kMax10Byte:
      return kLogicMax10;
    default:
      return kLogicMax2Plain;
  }
}

void section_record_bytes(std::uint32_t crc, std::uint32_t length,
                          std::span<std::uint8_t, kSectionRecordBytes> record) {
  byte_writer w(record, byte_order::little);
  w.u32(crc);
  w.u32(length);
}

bool trennavar_framework_update(std::uint8_t section) {
  if (newest_version() == 0) return false;
  const section_layout layout = layout_of(section);
  const std::string_view name = section_name(section);
  const std::string file(newest_update_file().view());
  const std::int32_t running = get_component_version(section);
  set_current_version_text(
      version_number_text(static_cast<std::uint16_t>(std::clamp(running, 0, 0xFFFF))).view());
  // Everything the section will take, judged before the dialog opens and anything is erased.
  section_image image;
  const image_verdict verdict = judge_section_image(section, layout, file, image);
  // The dialog names the firmware the image holds.
  set_update_version_text(
      version_number_text(verdict.version != 0 ? verdict.version : newest_version()).view());
  update_dialog_start(name);
  line(kHeaderLine);
  line(kBlank);

  line("Loading srec from " + file);
  if (!verdict.accepted) {
    verdict.write_lines();
    return failure();
  }
  line("Successfully found " + file);
  // The logic is programmed once the application is written: its device is looked at while the
  // old application still starts.
  if (takes_logic(section) && !check_interface_logic(query_logic_variant())) return failure();

  // Without its checksum the interface's bootloader no longer starts the old firmware, so a
  // section left half written is never run.
  line("Erasing internal application checksum ... ");
  framework_phase_open();
  bool erased = true;
  if (section >= kSectionPodBootloader && section <= kSectionApplication) {
    erased = Trennavar_framework_erase_sector(section, kSectionRecordAddress);
  } else if (section == kSectionEmmcApplication) {
    erased = Trennavar_framework_erase_sector(section, kEmmcChecksumSector);
  }
  framework_phase_close();
  if (!erased) {
    erase_failed("Error erasing internal application checksum");
    return failure();
  }

  if (layout.reboot_first) {
    line("Rebooting ... ");
    if (!in_bootloader_mode() && !reboot_interface(kRebootTimeoutMs)) {
      line("Error rebooting.");
      return failure();
    }
  }

  const std::uint32_t r = range_start();
  if (layout.erase_flash) {
    line("Erasing " + std::string(name) + " region ... ");
    framework_phase_open();
    for (std::uint32_t a = r; a < kFlashLast && erased; a += kSectorBytes) {
      erased = Trennavar_framework_erase_sector(section, a);
    }
    framework_phase_close();
    if (!erased) {
      erase_failed("Error erasing " + std::string(name) + " region");
      return failure();
    }
    line("Blank checking " + std::string(name) + " region ... ");
    if (!Trennavar_framework_blank_check(kSectionRecordAddress - r, r)) {
      line("Error during blank check.");
      return failure();
    }
  }

  image_loader().set_image_end(image.end);
  const std::vector<std::uint8_t>& buffer = image.bytes;
  framework_phase_open();
  line("Programming " + std::string(name) + " firmware ...");
  const std::size_t chunk = chunk_size(section);
  const std::uint32_t length = image_loader().get_image_end() - layout.first;
  const std::size_t chunks = (length + chunk - 1) / chunk;
  for (std::size_t i = 0; i < chunks; ++i) {
    // Whole chunks, padded with 0xFF, but never past the section's range.
    const std::size_t at = i * chunk;
    const std::size_t n =
        std::min<std::size_t>(chunk, std::size_t{layout.last} + 1 - layout.first - at);
    std::span<const std::uint8_t> bytes = std::span(buffer).subspan(at, n);
    if (!chunk_needs_writing(section, bytes)) continue;
    if (!Trennavar_framework_write_data(section, layout.first + static_cast<std::uint32_t>(at),
                                        bytes) ||
        !link_good()) {
      step_failed("Programming " + std::string(name) + " firmware : ERROR!!!");
      framework_phase_close();
      return failure();
    }
  }
  framework_phase_close();

  if (takes_logic(section)) {
    if (!update_interface_logic(query_logic_variant())) return failure();
  }

  const std::uint32_t crc = update_kind() == kUpdateKindProgrammer
                                ? crc32_update(buffer.data(), static_cast<std::int32_t>(length), 0)
                                : crc32_update(buffer.data(), kPodFlashBytes, 0);
  if (!layout.emmc) {
    // The record that makes the bootloader start the new firmware: written only after every
    // chunk was taken, and its own answer checked.
    std::array<std::uint8_t, kSectionRecordBytes> record{};
    section_record_bytes(crc, length, record);
    framework_phase_open();
    const bool recorded = Trennavar_framework_write_data(section, kSectionRecordAddress, record);
    framework_phase_close();
    if (!recorded) {
      step_failed("Programming " + std::string(name) + " checksum : ERROR!!!");
      return failure();
    }
  } else if (framework_emmc_crc_check(section, length, crc)) {
    status_line("CRC after reading back from eMMC passed");
  } else {
    status_line("CRC after reading back from eMMC failed");
    return failure();
  }

  line("Rebooting ... ");
  if (!reboot_interface(kRebootTimeoutMs)) {
    line("Error rebooting.");
    return failure();
  }
  line(kBlank);
  line("All steps completed successfully.");
  report_update_success();
  return true;
}

void sector_update_init() {
  set_section_update_flow(trennavar_framework_update);
}

void sector_update_fini() {
  set_section_update_flow(nullptr);
}

}  // namespace qdx
