#include "fwupdate/legacy_update.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/crc.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "fwupdate/cpld_programmers.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/image_verdict.h"
#include "fwupdate/osbdm_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_files.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"

namespace qdx {

namespace {

// Commands of the pods' original firmware (class 7).
constexpr std::uint8_t kOpenFlashSession = 133;
constexpr std::uint8_t kCloseFlashSession = 134;
constexpr std::uint8_t kWriteFlash = 138;
constexpr std::uint8_t kEraseBlock = 139;
constexpr std::uint8_t kEraseCheck = 140;
constexpr std::uint8_t kReadLogicVersion = 142;
constexpr std::uint8_t kBootOriginal = 143;
constexpr std::uint8_t kBootUpdated = 144;

// The update block's erase blocks of 512 bytes, numbered from flash 0xF0000.
constexpr std::uint16_t kFirstEraseBlock = 64;
constexpr std::uint16_t kLastEraseBlock = 95;
constexpr int kEraseSends = 3;
constexpr std::int32_t kEraseTimeoutMs = 2000;
// The erase check's count (0x4000) and address (0x0F8000), three bytes each.
constexpr std::uint8_t kEraseCheckArguments[] = {0x00, 0x40, 0x00, 0x0F, 0x80, 0x00};

constexpr std::uint32_t kRowBytes = 64;
constexpr std::uint32_t kRows = kLegacyWindowBytes / kRowBytes;
constexpr std::uint32_t kInterfaceOffset = 0xF4000;
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint16_t kMarkerWordAddress =
    static_cast<std::uint16_t>(kLegacyMarkerAddress - kInterfaceOffset);

constexpr std::uint32_t kWinDriverBootWaitMs = 2000;
constexpr std::uint32_t kOtherBootWaitMs = 50;

constexpr std::uint16_t kUpdatedVersionText = 0x4058;
constexpr std::uint16_t kOriginalVersionText = 0xC058;
constexpr std::uint16_t kBlockMask = 0xC000;
constexpr std::uint16_t kChecksumOffset = 0x3FFE;
constexpr std::uint16_t kNoChecksum = 0xFFFF;
constexpr std::uint8_t kNoChecksumVersion = 255;
constexpr std::size_t kVersionTextBytes = 4;

// The progress line for the first compared block and then for every 11th.
constexpr std::size_t kProgressEvery = 11;

constexpr std::string_view kHeaderLine = "TVK interface firmware update";
constexpr std::string_view kBlank = " ";
constexpr std::string_view kCheckConnections = "Error. Check Port, Power, and Connections.";
constexpr std::string_view kLogicInitFailed = "Failed initializing logic";

struct legacy_update_state {
  programmer_update_steps programmer{};
  bool programmer_installed = false;
  std::array<std::uint8_t, kLegacyWindowBytes> window{};
};

constinit unit_state<legacy_update_state> state;

void line(std::string_view text) {
  update_progress(text);
}

bool failure() {
  report_update_failure();
  return false;
}

bool is_pod() {
  return update_kind() == kUpdateKindPod;
}

bool windriver_pod() {
  return is_pod() && usb_pod_driver() == kPodWinDriver;
}

bool fx_pod() {
  return windriver_pod() && pod_model() == kPodModelFx;
}

// An extended command without reply.
void pod_command(std::uint8_t command) {
  link_send_byte(kLinkExtendedCommand);
  link_execute(command);
}

// The answer word of the command just sent; a failed link is a failed answer.
bool answered_zero(std::uint32_t& word) {
  RECV16();
  word = update_reply_word();
  return !link_failed() && word == 0;
}

bool erase_block(std::uint16_t block, std::uint32_t& word) {
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(kEraseBlock);
  link_send_byte(static_cast<std::uint8_t>(block >> 8));
  link_execute_packet(static_cast<std::uint8_t>(block), kEraseTimeoutMs);
  return answered_zero(word);
}

// Writes bytes at a flash address with command 7,138 and answers whether the pod took them.
bool write_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(kWriteFlash);
  link_send_byte(0);
  link_send_byte(0);
  link_send_byte(static_cast<std::uint8_t>(bytes.size()));
  link_send_byte(static_cast<std::uint8_t>(address >> 16));
  link_send_byte(static_cast<std::uint8_t>(address >> 8));
  link_send_byte(static_cast<std::uint8_t>(address));
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) link_send_byte(bytes[i]);
  link_execute(bytes.back());
  std::uint32_t word = 0;
  return answered_zero(word);
}

// Two bytes at the marker's address inside their own flash session.
bool write_marker_pair(std::uint8_t second) {
  pod_command(kOpenFlashSession);
  const std::uint8_t pair[] = {kLegacyMarker, second};
  const bool ok = write_flash(kLegacyMarkerAddress, pair);
  pod_command(kCloseFlashSession);
  return ok;
}

bool inside_window(std::uint32_t address, std::uint16_t length) {
  return length > 0 && address >= kLegacyWindowFirst &&
         std::uint64_t{address} + length - 1 <= kLegacyWindowLast;
}

// The marker and its CRC are the flow's own: an image's bytes there are neither written with
// the rows nor compared, so nothing but a verified update can make the new firmware boot.
bool flow_owned(std::uint32_t address) {
  return address >= kLegacyMarkerAddress;
}

// The window read back from the pod, row by row; false when the link failed on the way.
bool read_back_window() {
  legacy_update_state& s = *state;
  s.window.fill(kErased);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const std::uint32_t a = kLegacyWindowFirst + r * kRowBytes;
    read_interface_bytes(static_cast<std::uint16_t>(a - kInterfaceOffset),
                         std::span(s.window).subspan(r * kRowBytes, kRowBytes));
  }
  return !link_failed();
}

std::string four_characters(std::uint16_t address) {
  std::string text;
  for (std::uint16_t a : {address, static_cast<std::uint16_t>(address + 2)}) {
    const std::uint16_t w = read_interface_word(a);
    text += static_cast<char>(w >> 8);
    text += static_cast<char>(w & 0xFF);
  }
  return text;
}

// The pod's version texts, read before anything is said: texts read over a link that failed
// meanwhile are no versions.
bool version_line(std::string_view before) {
  const std::string updated = four_characters(kUpdatedVersionText);
  const std::string original = four_characters(kOriginalVersionText);
  if (link_failed()) return false;
  if (!before.empty()) line(before);
  line("Quillmark Cable Rom Versions - " + updated + "(Updated)/" + original + "(Original)");
  return true;
}

// ---- The steps of the pods ------------------------------------------------------------------

bool boot_pod_to_original() {
  line("Booting Quillmark to original firmware (please wait) ... ");
  set_link_state(kLinkGood);
  RESET_CABLE();
  boot_to_original_firmware();
  const std::int32_t logic_version = link_failed() ? 0 : read_pld_version();
  if (link_failed() ||
      !version_line("Success. Version is " + std::string(long_to_str(logic_version).view()) + ".")) {
    line(kCheckConnections);
    return false;
  }
  return true;
}

bool erase_update_block() {
  pod_command(kOpenFlashSession);
  for (std::uint16_t block = kFirstEraseBlock; block <= kLastEraseBlock; ++block) {
    std::uint32_t word = 0;
    bool erased = false;
    for (int send = 1; send <= kEraseSends && !erased; ++send) {
      erased = erase_block(block, word);
      if (!erased && send < kEraseSends) {
        set_link_state(kLinkGood);
        RESET_CABLE();
      }
    }
    if (!erased) {
      pod_command(kCloseFlashSession);
      line("Flash Erase Failed. Result = $" + std::string(hex_word(word).view()));
      return false;
    }
  }
  pod_command(kCloseFlashSession);
  line("Success.");
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(kEraseCheck);
  for (std::size_t i = 0; i + 1 < sizeof kEraseCheckArguments; ++i) {
    link_send_byte(kEraseCheckArguments[i]);
  }
  link_execute(kEraseCheckArguments[sizeof kEraseCheckArguments - 1]);
  std::uint32_t word = 0;
  if (!answered_zero(word)) {
    line("Flash Erase Failed.");
    return false;
  }
  line("Flash Erase Success.");
  set_link_state(kLinkGood);
  return true;
}

// The image's bytes inside the update block into the window; blocks elsewhere are passed over,
// except on a pod through the USB driver kit that is not of the FX model (whose update file
// carries logic data beside its firmware), where they make the file invalid. So does a file
// with no byte for the window: written, it would leave an erased block marked as firmware. An
// FX pod's logic is programmed once its new firmware is marked and started, so a file without
// logic data, which could only fail there, is invalid as well.
bool fill_window() {
  legacy_update_state& s = *state;
  s.window.fill(kErased);
  const bool strict = windriver_pod() && pod_model() != kPodModelFx;
  bool valid = true;
  bool any = false;
  image_loader().for_each_block([&](std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!inside_window(address, static_cast<std::uint16_t>(bytes.size()))) {
      if (strict) valid = false;
      return valid;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint32_t a = address + static_cast<std::uint32_t>(i);
      if (flow_owned(a)) continue;
      s.window[a - kLegacyWindowFirst] = bytes[i];
      any = true;
    }
    return true;
  });
  const bool logic = !fx_pod() || image_holds_logic(kLogicMax2Plain);
  return valid && any && logic;
}

// The version the updated firmware reports, as the identification reads it from the block: one
// major digit, a point and two minor digits.
std::optional<std::uint16_t> window_version() {
  const legacy_update_state& s = *state;
  const auto text = std::span(s.window).subspan(kImageVersionOffset, kVersionTextBytes);
  const auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
  if (!digit(text[0]) || text[1] != '.' || !digit(text[2]) || !digit(text[3])) return std::nullopt;
  return image_version(text);
}

// The loaded image of a pod: what goes into its update block, its logic and its version.
void judge_pod_image(image_verdict& verdict) {
  if (!fill_window()) {
    verdict.refuse(kInvalidUpdateData);
    return;
  }
  judge_version(verdict, window_version(), newest_version());
}

bool program_rows() {
  legacy_update_state& s = *state;
  pod_command(kOpenFlashSession);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    if (!write_flash(kLegacyWindowFirst + r * kRowBytes,
                     std::span(s.window).subspan(r * kRowBytes, kRowBytes))) {
      pod_command(kCloseFlashSession);
      line("Updating Quillmark Firmware : ERROR!!!");
      return false;
    }
    line("Updating Quillmark Firmware ...");
  }
  pod_command(kCloseFlashSession);
  return true;
}

bool verify_rows() {
  legacy_update_state& s = *state;
  line("Verifying MCU Flash ... ");
  bool same = read_back_window();
  std::size_t compared = 0;
  image_loader().for_each_block([&](std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!same) return false;
    if (!inside_window(address, static_cast<std::uint16_t>(bytes.size()))) return true;
    if (compared++ % kProgressEvery == 0) line("Verifying Firmware ...");
    for (std::size_t i = 0; i < bytes.size() && same; ++i) {
      const std::uint32_t a = address + static_cast<std::uint32_t>(i);
      same = flow_owned(a) || s.window[a - kLegacyWindowFirst] == bytes[i];
    }
    return same;
  });
  if (!same) line("Verifying Firmware : ERROR!!!");
  return same;
}

bool program_key() {
  line("Programming MCU key in flash ... ");
  if (!write_marker_pair(kErased)) {
    line("Failure.");
    return false;
  }
  line("Success.");
  return true;
}

// CRC-8 (0x07, from 0, no reflection) of the block from the marker down to its first byte, as
// the pod's bootloader checks it.
std::uint8_t window_crc8() {
  const legacy_update_state& s = *state;
  std::uint8_t crc = 0;
  for (std::uint32_t a = kLegacyMarkerAddress + 1; a-- > kLegacyWindowFirst;) {
    crc = crc8_update(&s.window[a - kLegacyWindowFirst], 1, crc);
  }
  return crc;
}

bool program_checksum(std::uint8_t& crc) {
  line("Calculating MCU checksum ...");
  if (!read_back_window()) {
    line("Failure.");
    return false;
  }
  crc = window_crc8();
  line(" ($" + std::string(hex_byte(crc).view()) + ") ... Success. ");
  line("Programming MCU checksum to flash ... ");
  if (!write_marker_pair(crc)) {
    line("Failure.");
    return false;
  }
  line("Success.");
  return true;
}

bool verify_checksum(std::uint8_t crc) {
  line("Verifying MCU checksum in flash ... ");
  const std::uint16_t word = read_interface_word(kMarkerWordAddress);
  if (link_failed() || (word & 0xFF) != crc) {
    line("Failure.");
    return false;
  }
  line("Success.");
  return true;
}

bool restart_pod_updated() {
  line(kBlank);
  line("Resetting Quillmark to updated firmware ... ");
  RESET_CABLE();
  boot_to_updated_firmware();
  read_pld_version();
  if (link_failed() || !version_line("Success.")) {
    line("Error. Check LPT/USB port, POWER, Connections.");
    return false;
  }
  return true;
}

// Steps 7 to 16 of a pod: the judged image into the update block, verified, marked and started.
bool update_pod_block() {
  line("Erasing MCU Firmware \"update\" block ... ");
  if (!erase_update_block() || !program_rows()) return false;
  line("Programming MCU Flash ... Success.");
  line("");
  if (!verify_rows()) return false;
  line("Verifying MCU Flash ... ");
  line("Success.");
  std::uint8_t crc = 0;
  return program_key() && program_checksum(crc) && verify_checksum(crc) && restart_pod_updated();
}

// The same steps of the programmer class, through its installed steps.
bool update_programmer_image() {
  const programmer_update_steps& p = state->programmer;
  line("Erasing MCU Firmware \"update\" block ... ");
  if (!p.erase_image_area() || !p.write_image()) return false;
  for (std::string_view text : {"Programming MCU Flash ... Success.", "", "Verifying MCU Flash ... ",
                                "Success.", "Programming MCU key in flash ... ",
                                "Calculating MCU checksum ...",
                                "Verifying MCU checksum in flash ... "}) {
    line(text);
  }
  return p.close_image();
}

bool upgrade_pattern_file() {
  return newest_upgrade_version() != 0 && newest_update_file() == newest_upgrade_file();
}

// Everything the frame will write, judged before the dialog opens and before the interface is
// touched: the upgrade pattern's files of the kernel path, else the loaded image.
image_verdict judge_update_file() {
  image_verdict verdict;
  if (!is_pod() && upgrade_pattern_file()) {
    state->programmer.judge_kernel_path(verdict);
    return verdict;
  }
  const short_string file = newest_update_file();
  if (!image_loader().load_scrambled_image_unkeyed(file.view())) {
    // A file that is there was refused for what it holds, unless its reading refused it.
    verdict.refuse(update_file_refusal_or(
        file.view(),
        file_exists_no_wildcards(file.view()) ? kInvalidUpdateData : "Cant find Update file."));
    return verdict;
  }
  verdict.say("Success.");
  if (is_pod()) {
    judge_pod_image(verdict);
  } else {
    state->programmer.judge_image(verdict);
  }
  return verdict;
}

// Steps 2 to 18 of the frame.
bool run_frame() {
  const bool pod = is_pod();
  const image_verdict verdict = judge_update_file();
  // The dialog names the firmware the image holds.
  if (verdict.version != 0) set_update_version_text(version_number_text(verdict.version).view());
  update_dialog_start("Application");
  line(kHeaderLine);
  line(kBlank);
  if (!verdict.accepted) {
    line("");
    line("Loading new Firmware data ...");
    verdict.write_lines();
    return failure();
  }
  if (pod) {
    if (!boot_pod_to_original()) return failure();
    // The logic is programmed once the block is written: its device is looked at first.
    if (fx_pod() && !check_interface_logic(kLogicMax2Plain)) return failure();
  } else if (hbx_identify() != kHbxOk) {
    line(kCheckConnections);
    return failure();
  }
  line("");
  line("Loading new Firmware data ...");
  if (!pod && upgrade_pattern_file()) {
    if (!state->programmer.kernel_and_main_firmware()) return failure();
  } else {
    line("Success.");
    if (pod) {
      if (!update_pod_block()) return failure();
    } else if (!update_programmer_image()) {
      return failure();
    }
  }
  line("Success.");
  line(kBlank);
  if (pod && fx_pod()) {
    if (!update_interface_logic(kLogicMax2Plain)) return failure();
  } else if (!pod && !state->programmer.fpga()) {
    return failure();
  }
  line(kBlank);
  line("All steps completed successfully.");
  report_update_success();
  return true;
}

// The logic programmer's steps in their order, with the line before each and its failure text.
struct logic_step {
  std::string_view before;
  bool (TCPLD_programmer::*run)();
  std::string_view failed;
};
constexpr logic_step kLogicSteps[] = {
    {{}, &TCPLD_programmer::InitializeLogic, kLogicInitFailed},
    {"Erasing Logic ...", &TCPLD_programmer::EraseLogic, "Failed erasing logic"},
    {"Programming Logic Arrays (can take up to 30 seconds)...", &TCPLD_programmer::ProgramLogic,
     "Failed programming logic"},
    {"Verifying Logic Arrays (can take up to 30 seconds)...", &TCPLD_programmer::VerifyLogic,
     "Failed verifying logic"},
    {"Finalizing Logic", &TCPLD_programmer::FinalizeLogic, "Failed finalizing logic"},
};

std::unique_ptr<TCPLD_programmer> make_logic_programmer(std::uint8_t variant) {
  switch (variant) {
    case kLogicMax2Plain:
      return std::make_unique<TMAXII_programmer>(false);
    case kLogicMax2Scrambled:
      return std::make_unique<TMAXII_programmer>(true);
    case kLogicMax10:
      return std::make_unique<TMAX10_programmer>();
    default:
      return nullptr;
  }
}

pod_version version_reader(std::uint16_t address) {
  return read_pod_version_at(address);
}

}  // namespace

bool legacy_firmware_update() {
  if (newest_version() == 0) return false;
  if (is_pod() && usb_pod_driver() == kPodOsbdm) return osbdm_firmware_update();
  if (!legacy_update_available()) return false;
  return run_frame();
}

bool legacy_update_available() {
  return update_kind() != kUpdateKindProgrammer || state->programmer_installed;
}

std::uint16_t read_interface_word(std::uint16_t address) {
  std::array<std::uint8_t, 2> b{};
  read_interface_bytes(address, b);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

void read_interface_bytes(std::uint16_t address, std::span<std::uint8_t> buffer) {
  const std::size_t count = (buffer.size() + 1) & ~std::size_t{1};
  link_send_byte(kLinkReadInterfaceMemory);
  link_send_byte(static_cast<std::uint8_t>(address >> 8));
  link_send_byte(static_cast<std::uint8_t>(address));
  link_execute_fast(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; i += 2) {
    const std::uint16_t w = RECV16();
    if (i < buffer.size()) buffer[i] = static_cast<std::uint8_t>(w >> 8);
    if (i + 1 < buffer.size()) buffer[i + 1] = static_cast<std::uint8_t>(w);
  }
}

std::int32_t read_pld_version() {
  link_send_byte(kLinkExtendedCommand);
  link_execute_fast(kReadLogicVersion);
  const std::uint16_t first = RECV16();
  const std::uint16_t second = RECV16();
  const auto digit = [](std::uint32_t c) { return static_cast<std::int32_t>(c) - '0'; };
  return digit(first >> 8) * 100 + digit(second >> 8) * 10 + digit(second & 0xFF);
}

pod_version read_pod_version_at(std::uint16_t address) {
  std::array<std::uint8_t, kVersionTextBytes> text{};
  read_interface_bytes(address, text);
  // "M.mm": the major digit, a separator, the minor's two digits.
  pod_version v;
  v.erased = std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b == kErased; });
  v.major = static_cast<std::uint8_t>(text[0] - '0');
  v.minor = static_cast<std::uint8_t>((text[2] - '0') * 10 + (text[3] - '0'));
  const bool checked_major = v.major == 4 || v.major == 5;
  if (checked_major && read_interface_word(static_cast<std::uint16_t>(
                           (address & kBlockMask) + kChecksumOffset)) == kNoChecksum) {
    v.major = kNoChecksumVersion;
    v.minor = kNoChecksumVersion;
  }
  return v;
}

void boot_to_original_firmware() {
  pod_command(kBootOriginal);
  update_wait_ms(usb_pod_driver() == kPodWinDriver ? kWinDriverBootWaitMs : kOtherBootWaitMs);
}

void boot_to_updated_firmware() {
  pod_command(kBootUpdated);
  update_wait_ms(usb_pod_driver() == kPodWinDriver ? kWinDriverBootWaitMs : kOtherBootWaitMs);
}

void set_link_state(std::int16_t status) {
  set_HS_ERROR(status);
}

bool link_failed() {
  return HS_ERROR() == kLinkFailed;
}

bool update_interface_logic(std::uint8_t variant) {
  if (pod_model() != kPodModelFx) return false;
  line("Updating Quillmark FX Logic, please wait ...");
  std::unique_ptr<TCPLD_programmer> programmer = make_logic_programmer(variant);
  if (!programmer) {
    line("Error: Unknown Logic Type");
    return false;
  }
  for (const logic_step& step : kLogicSteps) {
    if (!step.before.empty()) line(step.before);
    if (!((*programmer).*step.run)()) {
      line(step.failed);
      return false;
    }
  }
  line("Success.");
  return true;
}

bool check_interface_logic(std::uint8_t variant) {
  std::unique_ptr<TCPLD_programmer> programmer = make_logic_programmer(variant);
  if (!programmer) {
    line("Error: Unknown Logic Type");
    return false;
  }
  const logic_check found = programmer->CheckLogicDevice();
  const std::string word(hex_long(programmer->checked_word()).view());
  std::string why;
  switch (found) {
    case logic_check::ready:
      return true;
    case logic_check::absent:
      why = "no logic device answers (IDCODE $" + word + ")";
      break;
    case logic_check::other_device:
      why = "the logic device is of another maker (IDCODE $" + word + ")";
      break;
    case logic_check::not_ready:
      why = "the logic device reports status $" + word + ", not ready to be programmed";
      break;
    case logic_check::link_lost:
      why = "the connection to the interface was lost";
      break;
  }
  line(std::string(kLogicInitFailed) + ": " + why + ". Nothing was erased.");
  return false;
}

bool image_holds_logic(std::uint8_t variant) {
  const std::unique_ptr<TCPLD_programmer> programmer = make_logic_programmer(variant);
  return programmer && programmer->ContainsValidProgramData();
}

void set_programmer_update_steps(const programmer_update_steps& steps) {
  legacy_update_state& s = *state;
  s.programmer = steps;
  s.programmer_installed = steps.judge_kernel_path && steps.kernel_and_main_firmware &&
                           steps.judge_image && steps.erase_image_area && steps.write_image &&
                           steps.close_image && steps.fpga;
}

void legacy_update_init() {
  state.create();
  set_legacy_update_flow(legacy_firmware_update, legacy_update_available);
  set_pod_version_reader(version_reader);
}

void legacy_update_fini() {
  set_pod_version_reader(nullptr);
  set_legacy_update_flow(nullptr);
  state.release();
}

}  // namespace qdx
