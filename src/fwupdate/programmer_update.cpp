#include "fwupdate/programmer_update.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/crc.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/image_verdict.h"
#include "fwupdate/legacy_update.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_files.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/interface_identification.h"
#include "link/port_driver.h"

namespace qdx {

namespace {

// Flash blocks as the devices number them, and the unlock selectors.
constexpr std::uint8_t kFirstPrimaryBlock = 8;
constexpr std::uint8_t kLastPrimaryBlock = 15;
constexpr std::uint8_t kFirstMainFirmwareBlock = 11;
constexpr std::uint8_t kFirstKernelBlock = 16;
constexpr std::uint8_t kLastMainBlock = 23;
constexpr std::uint8_t kUnlockPrimary = 2;
constexpr std::uint8_t kUnlockIntermediate = 3;
constexpr std::uint8_t kUnlockMain = 4;
// The main record's words that make the device start its PRIMARY kernel.
constexpr std::uint32_t kSwitchToPrimary = 1;

constexpr std::int32_t kResetWaitMs = 5500;
constexpr std::size_t kProgressEvery = 11;
constexpr std::size_t kVersionCharacters = 4;
constexpr std::size_t kTextRoom = 255;
constexpr std::int32_t kLastOwnKernelType = 1;
constexpr std::uint8_t kFpgaSelector = 1;
constexpr std::uint8_t kSecondFpgaSelector = 2;
constexpr std::int32_t kSecondFpgaTypes[] = {11, 12};

constexpr std::string_view kIntermediateKernelFile = ".002";
constexpr std::string_view kPrimaryKernelFile = ".001";

constexpr std::string_view kResetting = "Reseting device (may take up to 45 seconds).";
constexpr std::string_view kNotBack = "Failure after resetting device.";
constexpr std::string_view kWriteError = "Error occured during programming firmware.";
constexpr std::string_view kNoKernel = "Error: Required Kernel image does not exist";
constexpr std::string_view kTooBig = "Firmware is too big for current updating mechanism.";
constexpr std::string_view kFpgaFailed =
    "Failed Updating FPGA design, resetting device.  Please try again.";

// The main firmware's regions: where each lies on the device and how far it may go.
struct main_region {
  std::uint32_t base;
  std::uint32_t limit;
};
constexpr main_region kMainFirmwareRegions[] = {{kMainRegion, kMainRegionLimit},
                                                {kSecondMainRegion, kMainRegion}};
constexpr std::size_t kTrailerWordsPerRegion = 4;

struct programmer_update_state {
  // The FPGA image the kernel path chose for a stand-alone programmer; 0 otherwise.
  std::uint8_t fpga_selector = 0;
  // The legacy image as written: its length and CRC for the closing record.
  std::uint32_t image_crc = 0;
  std::uint32_t image_length = 0;
};

constinit unit_state<programmer_update_state> state;

void line(std::string_view text) {
  update_progress(text);
}

std::string decimal(std::uint32_t n) {
  return std::to_string(n);
}

void reset_device() {
  RESETDEVICE(kResetWaitMs);
}

// After a reset: whether the device answers with its identity.
bool back_after_reset() {
  line(kResetting);
  reset_device();
  if (hbx_identify() != kHbxOk) {
    line(kNotBack);
    return false;
  }
  return true;
}

// Two big-endian words at a device address.
bool write_record(std::uint32_t address, std::uint32_t first, std::uint32_t second) {
  std::array<std::uint8_t, 8> bytes{};
  byte_writer w(bytes);
  w.u32(first);
  w.u32(second);
  return hbx_write_block(address, static_cast<std::uint16_t>(bytes.size()), bytes);
}

bool erase_blocks(std::uint8_t first, std::uint8_t last) {
  for (std::uint32_t b = first; b <= last; ++b) {
    if (!hbx_erase_block(static_cast<std::uint8_t>(b))) return false;
  }
  return true;
}

std::string kernel_file(std::string_view extension) {
  return std::string(kernel_file_base().view()) + std::string(extension);
}

// An image with something to write: a file without a block would leave an erased region
// recorded as firmware.
bool load_with_blocks(std::string_view file) {
  TSort_Binary_Object_Class& image = image_loader();
  return image.load_scrambled_image_unkeyed(file) &&
         image.any_block([](std::uint32_t, std::span<const std::uint8_t>) { return true; });
}

// Whether the loaded image lies as the device checks it: from the image start of its region,
// each block where the one before it ended, since the device's CRC runs over its flash from the
// image start and the record's over the blocks. Of a main firmware, the block that opens the
// second region (ending past the first region's room) starts a run of its own.
bool lies_as_the_device_checks(bool two_regions) {
  std::uint64_t next = kImageStart;
  bool second_region = false;
  return image_loader().for_each_block([&](std::uint32_t a, std::span<const std::uint8_t> b) {
    const std::uint64_t end = std::uint64_t{a} + b.size();
    const bool opens_second =
        two_regions && !second_region && kMainRegion + end > kMainRegionLimit && a >= next;
    if (opens_second) second_region = true;
    if (a != next && !opens_second) return false;
    next = end;
    return true;
  });
}

// The version text the device will report for the loaded image, at its place in the image.
std::optional<std::uint16_t> loaded_image_version() {
  std::array<std::uint8_t, kImageVersionBytes> text{};
  image_bytes_at(kImageStart + kImageVersionOffset, text);
  return image_version(text);
}

// A kernel file loaded and judged: it holds an image, lying as the device checks it, whose
// version the device reports while the kernel runs.
bool judge_kernel_file(std::string_view extension, image_verdict& verdict) {
  const std::string file = kernel_file(extension);
  verdict.say("Looking for kernel file: " + file);
  if (!load_with_blocks(file)) return verdict.refuse(update_file_refusal_or(file, kNoKernel));
  verdict.say("Successful");
  if (!lies_as_the_device_checks(false)) return verdict.refuse(kInvalidUpdateData);
  if (!loaded_image_version()) return verdict.refuse(kNoImageVersion);
  return true;
}

// The lines of a judgement as its step writes them; true when the file was accepted.
bool accepted_with_lines(const image_verdict& verdict) {
  verdict.write_lines();
  return verdict.accepted;
}

bool load_kernel_file(std::string_view extension) {
  image_verdict verdict;
  judge_kernel_file(extension, verdict);
  return accepted_with_lines(verdict);
}

// The upgrade file loaded and judged, its blocks counted: refused when it is missing, holds no
// block, runs past the main firmware's room, lies otherwise than the device checks it or holds
// another version than its name announces.
bool judge_main_firmware(image_verdict& verdict, std::size_t& blocks) {
  verdict.say("Looking for update files... ");
  if (!load_with_blocks(newest_upgrade_file().view())) {
    return verdict.refuse(update_file_refusal_or(
        newest_upgrade_file().view(),
        "Unable to locate upgrade firmware files or upgrade firmware files support different "
        "format."));
  }
  verdict.say("Success.");
  blocks = 0;
  // Checked by each block's end, so that no block runs past the second region.
  const bool fits =
      image_loader().for_each_block([&](std::uint32_t a, std::span<const std::uint8_t> b) {
        ++blocks;
        return std::uint64_t{a} + b.size() <= kMainFirmwareImageLimit;
      });
  if (!fits) return verdict.refuse(kTooBig);
  if (!lies_as_the_device_checks(true)) return verdict.refuse(kInvalidUpdateData);
  return judge_version(verdict, loaded_image_version(), newest_upgrade_version());
}

// The image's blocks written from a device base, with their CRC and length; a refused block
// ends it with the error line.
bool write_image_at(std::uint32_t base, std::string_view progress, std::string_view error,
                    std::uint32_t& crc, std::uint32_t& length) {
  crc = 0;
  length = 0;
  std::size_t k = 0;
  return image_loader().for_each_block([&](std::uint32_t a, std::span<const std::uint8_t> bytes) {
    crc = crc32_update(bytes.data(), static_cast<std::int32_t>(bytes.size()), crc);
    length += static_cast<std::uint32_t>(bytes.size());
    if (k++ % kProgressEvery == 0) line(progress);
    if (!hbx_write_block(base + a, static_cast<std::uint16_t>(bytes.size()), bytes)) {
      line(error);
      return false;
    }
    return true;
  });
}

std::string running_region() {
  short_string region;
  hbx_get_running_region(region);
  return std::string(upper_case(region.view()).view());
}

std::string text_of(std::int32_t (*query)(short_string&, std::size_t)) {
  short_string text;
  query(text, kTextRoom);
  return std::string(text.view());
}

std::int32_t device_type() {
  hbx_device_info_record info;
  clear_device_record(info);
  hbx_get_info(info);
  return info.device_type;
}

// The two firmware versions whose devices keep their intermediate kernel's block locked, by
// device type (0, 1, and 2 for every later type); older firmware needs both kernels too.
std::pair<std::string_view, std::string_view> kernel_versions(std::int32_t type) {
  switch (type) {
    case 0:
      return {"8.15", "8.16"};
    case 1:
      return {"7.51", "7.52"};
    default:
      return {"1.15", "1.16"};
  }
}

// ---- The kernel path ----------------------------------------------------------------------

// Which kernels the running firmware needs first, by its version's first four characters and
// the device type: both kernels, and whether the intermediate kernel's block must be unlocked.
struct kernel_plan {
  bool kernels = false;
  bool locked = false;
};

kernel_plan plan_kernels() {
  const std::string version = text_of(hbx_get_firmware_version).substr(0, kVersionCharacters);
  const auto [p, q] = kernel_versions(std::min(device_type(), kLastOwnKernelType + 1));
  // Versions are compared as texts, character by character.
  kernel_plan plan;
  plan.locked = version == p || version == q;
  plan.kernels = plan.locked || std::string_view(version) < q;
  return plan;
}

// Each file the path writes, judged before the first erase: a bad later file must not leave the
// device between its kernels.
void judge_kernel_path(image_verdict& verdict) {
  const kernel_plan plan = plan_kernels();
  if (plan.kernels && (!judge_kernel_file(kIntermediateKernelFile, verdict) ||
                       !judge_kernel_file(kPrimaryKernelFile, verdict))) {
    return;
  }
  std::size_t blocks = 0;
  judge_main_firmware(verdict, blocks);
}

bool kernel_and_main_firmware() {
  programmer_update_state& s = *state;
  s.fpga_selector = 0;
  if (hbx_device_kind() == kHbxProgrammer) {
    const std::int32_t type = device_type();
    const bool second_image = std::find(std::begin(kSecondFpgaTypes), std::end(kSecondFpgaTypes),
                                        type) != std::end(kSecondFpgaTypes);
    s.fpga_selector = second_image ? kSecondFpgaSelector : kFpgaSelector;
  }
  const kernel_plan plan = plan_kernels();
  if (plan.kernels && (!update_intermediate_kernel(plan.locked) || !update_primary_kernel()))
    return false;
  std::uint32_t stored_crc = 0;
  std::uint32_t stored_length = 0;
  hbx_get_stored_crc(stored_crc, stored_length);
  if (hbx_get_crc(kPrimaryCrcStart, stored_length) != stored_crc) {
    line("Corrupted manufacturing image, please contact TVK");
    return false;
  }
  if (!update_main_firmware()) return false;
  if (hbx_identify() != kHbxOk) {
    line(kNotBack);
    return false;
  }
  RESET_CABLE();
  return true;
}

// ---- The image of the first or second pattern ---------------------------------------------

void judge_image(image_verdict& verdict) {
  state->fpga_selector = 0;
  TSort_Binary_Object_Class& image = image_loader();
  if (!image.any_block([](std::uint32_t, std::span<const std::uint8_t>) { return true; })) {
    verdict.refuse(kInvalidUpdateData);
    return;
  }
  // Checked by each block's end: the image stays below its record.
  const bool fits = image.for_each_block([](std::uint32_t a, std::span<const std::uint8_t> bytes) {
    return std::uint64_t{a} + bytes.size() <= kLegacyImageLimit;
  });
  if (!fits) {
    verdict.refuse(kTooBig);
    return;
  }
  if (!lies_as_the_device_checks(false)) {
    verdict.refuse(kInvalidUpdateData);
    return;
  }
  judge_version(verdict, loaded_image_version(), newest_version());
}

bool erase_image_area() {
  if (!erase_blocks(kFirstKernelBlock, kLastMainBlock)) {
    line("Could not erase upgrade blocks.");
    return false;
  }
  return true;
}

bool write_image() {
  programmer_update_state& s = *state;
  return write_image_at(kMainRegion, "Updating Main Firmware ...",
                        "Updating Main Firmware : ERROR!!!", s.image_crc, s.image_length);
}

bool close_image() {
  const programmer_update_state& s = *state;
  line("Programming Checksum/Length ... ");
  if (!write_record(kMainRecord, s.image_length, s.image_crc)) {
    line("Error. Check LPT/USB port, POWER, Connections.");
    return false;
  }
  line("Success. Length = " + decimal(s.image_length) + " bytes, CRC = $" +
       std::string(hex_long(s.image_crc).view()));
  if (!back_after_reset()) return false;
  RESET_CABLE();
  return true;
}

// ---- The FPGA design ------------------------------------------------------------------------

bool fpga() {
  line("Checking FPGA Version ... ");
  const std::string current = text_of(hbx_get_fpga_version);
  const std::string offered = text_of(hbx_get_fpga_update_version);
  line("FPGA Version is " + current);
  if (offered <= current) return true;
  line("Updating FPGA version from " + current + " to " + offered +
       ", please wait up to 60 seconds...");
  if (!hbx_update_fpga(state->fpga_selector)) {
    line(kFpgaFailed);
    reset_device();
    return false;
  }
  if (!back_after_reset()) return false;
  if (text_of(hbx_get_fpga_version) != text_of(hbx_get_fpga_update_version)) {
    line(kFpgaFailed);
    reset_device();
    return false;
  }
  line("Successfully upgraded the FPGA design.");
  return true;
}

}  // namespace

bool update_intermediate_kernel(bool unlock) {
  if (!load_kernel_file(kIntermediateKernelFile)) return false;
  line("Erasing main kernel firmware block...  ");
  if (unlock && !hbx_unlock_block(kUnlockIntermediate)) {
    line("Unable to unlock Intermediate Kernel firmware block.");
    return false;
  }
  if (!erase_blocks(kFirstKernelBlock, kLastMainBlock)) {
    line("Failed Erasing Main Kernel Firmware.");
    return false;
  }
  line("Done.");
  line("Programming kernel firmware...  ");
  std::uint32_t crc = 0;
  std::uint32_t length = 0;
  if (!write_image_at(kMainRegion, "Updating main firmware ...", kWriteError, crc, length))
    return false;
  line("Done.");
  // The record makes the device start the kernel: a record not taken ends the update here.
  if (!write_record(kMainRecord, length, crc)) {
    line("Failed!");
    return false;
  }
  line("Transferred " + decimal(length) + " bytes");
  if (!back_after_reset()) return false;
  if (hbx_get_crc(kMainCrcStart, length) != crc) {
    line("Failed on verifying the CRC of firmware");
    return false;
  }
  return true;
}

bool update_primary_kernel() {
  if (running_region() != "INTERMEDIATE") {
    line("Failed to program into secondary region, try again.");
    return false;
  }
  if (!load_kernel_file(kPrimaryKernelFile)) return false;
  line("Erasing PRIMARY firmware block...  ");
  if (!hbx_unlock_block(kUnlockPrimary)) {
    line("Unable to unlock Primary Plus Kernel firmware block.");
    return false;
  }
  if (!erase_blocks(kFirstPrimaryBlock, kLastPrimaryBlock)) {
    line("Failed Erasing Primary Plus Kernel.");
    return false;
  }
  line("Done.");
  line("Programming firmware...  ");
  std::uint32_t crc = 0;
  std::uint32_t length = 0;
  if (!write_image_at(kPrimaryRegion, "Updating PRIMARY firmware ...", kWriteError, crc, length))
    return false;
  line("Done.");
  // Nothing switches the device to this kernel until its record was taken and checks.
  if (!write_record(kPrimaryRecord, length, crc)) {
    line("Failed!");
    return false;
  }
  line("Transferred " + decimal(length) + " bytes");
  if (hbx_get_crc(kPrimaryCrcStart, length) != crc) {
    line("Failed on verifying the CRC of the primary image");
    return false;
  }
  if (!hbx_unlock_block(kUnlockMain)) {
    line("Unable to unlock firmware block.");
    return false;
  }
  if (!hbx_erase_block(kLastMainBlock)) {
    line("Unable to erase firmware block.");
    return false;
  }
  if (!write_record(kMainRecord, kSwitchToPrimary, kSwitchToPrimary)) {
    line("Failed!");
    return false;
  }
  if (!back_after_reset()) return false;
  if (running_region() != "PRIMARY") {
    line("Failed to program into primary region, try again.");
    return false;
  }
  return true;
}

bool update_main_firmware() {
  std::size_t blocks = 0;
  image_verdict verdict;
  judge_main_firmware(verdict, blocks);
  if (!accepted_with_lines(verdict)) return false;
  TSort_Binary_Object_Class& image = image_loader();
  line("Erasing upgrade firmware block ... ");
  if (!hbx_unlock_block(kUnlockMain)) {
    line("Can't unlock firmware block.");
    return false;
  }
  if (!erase_blocks(kFirstMainFirmwareBlock, kLastMainBlock)) {
    line("Cant Erase Main Kernel Image firmware block.");
    return false;
  }

  line("Transmitting firmware to target ... ");
  struct region_record {
    std::uint32_t crc = 0;
    std::uint32_t length = 0;
    std::uint32_t next_start = 0;
  };
  constexpr std::size_t kRegions = std::size(kMainFirmwareRegions);
  std::array<region_record, kRegions> records{};
  std::size_t r = 0;
  std::uint32_t region_start = 0;
  std::uint32_t total = 0;
  std::size_t k = 0;
  std::string last_line;
  bool too_big = false;
  const bool written = image.for_each_block([&](std::uint32_t a, std::span<const std::uint8_t> b) {
    ++k;
    // A block that would end past its region's limit starts the next region.
    const auto end_in = [&](std::size_t region) {
      return std::uint64_t{a - region_start} + kMainFirmwareRegions[region].base + b.size();
    };
    if (end_in(r) > kMainFirmwareRegions[r].limit) {
      if (r + 1 == kRegions) {
        too_big = true;
        return false;
      }
      region_start = a;
      records[r].next_start = kMainFirmwareRegions[r + 1].base;
      ++r;
      if (end_in(r) > kMainFirmwareRegions[r].limit) {
        too_big = true;
        return false;
      }
    }
    records[r].crc = crc32_update(b.data(), static_cast<std::int32_t>(b.size()), records[r].crc);
    records[r].length += static_cast<std::uint32_t>(b.size());
    total += static_cast<std::uint32_t>(b.size());
    if ((k - 1) % kProgressEvery == 0 || k == blocks) {
      const std::string text =
          "Updating main firmware " + decimal(static_cast<std::uint32_t>(k * 100 / blocks)) + "%";
      if (text != last_line) line(text);
      last_line = text;
    }
    if (!hbx_write_block(kMainFirmwareRegions[r].base + (a - region_start),
                         static_cast<std::uint16_t>(b.size()), b)) {
      line(kWriteError);
      return false;
    }
    return true;
  });
  if (too_big) line(kTooBig);
  if (!written) return false;
  line("Done.");

  // The device must find both regions as they were sent.
  if (hbx_get_crc(kMainCrcStart, records[0].length) != records[0].crc ||
      hbx_get_crc(records[0].next_start, records[1].length) != records[1].crc)
    return false;

  // The trailer: per used region its CRC, length, the next region's start and a spare word,
  // in reverse word order, ending at the trailer's end.
  const std::size_t used = r + 1;
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < used; ++i) {
    words.insert(words.end(), {records[i].crc, records[i].length, records[i].next_start, 0});
  }
  std::vector<std::uint8_t> trailer(words.size() * 4);
  byte_writer w(trailer);
  for (auto it = words.rbegin(); it != words.rend(); ++it) w.u32(*it);
  const std::uint32_t trailer_bytes = static_cast<std::uint32_t>(used * kTrailerWordsPerRegion * 4);
  if (!hbx_write_block(kMainTrailerEnd - trailer_bytes, static_cast<std::uint16_t>(trailer.size()),
                       trailer)) {
    line("Failed writing CRC!");
    return false;
  }
  line("Transferred " + decimal(total) + " bytes");
  return back_after_reset();
}

void programmer_update_init() {
  state.create();
  programmer_update_steps steps;
  steps.judge_kernel_path = judge_kernel_path;
  steps.kernel_and_main_firmware = kernel_and_main_firmware;
  steps.judge_image = judge_image;
  steps.erase_image_area = erase_image_area;
  steps.write_image = write_image;
  steps.close_image = close_image;
  steps.fpga = fpga;
  set_programmer_update_steps(steps);
}

void programmer_update_fini() {
  set_programmer_update_steps({});
  state.release();
}

}  // namespace qdx
