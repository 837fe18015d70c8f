#include "fwupdate/osbdm_update.h"

#include <array>
#include <span>
#include <string>

#include "core/hostwire.h"
#include "core/msgbox.h"
#include "core/status.h"
#include "core/strkit.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_files.h"
#include "link/link_packet.h"
#include "link/osbdm_link.h"

namespace qdx {

namespace {

// The first erase reaches the page boundary; then 512-byte ranges from the even pages on.
constexpr std::uint32_t kFirstEraseLast = 0x11FF;
constexpr std::uint32_t kFirstPage = 0x12;
constexpr std::uint32_t kLastPage = 0xFA;
constexpr std::uint32_t kPageStep = 2;
constexpr std::uint32_t kPageBytes = 256;
constexpr std::uint32_t kEraseRangeBytes = 512;

constexpr std::string_view kHeaderLine = "OSBDM/OSJTAG firmware update";
constexpr std::string_view kCheckConnections = "Error. Check Port, Power, and Connections.";
constexpr std::string_view kNoHostLink =
    "Old OSJTAG/OSBDM firmware has been detected. Please update firmware and relaunch debug "
    "session.";
constexpr std::string_view kSetJumper =
    "Old OSJTAG/OSBDM firmware has been detected. The embedded firmware needs to be in "
    "bootloader mode to update. Please unplug the USB cable, insert a jumper on the 2-pin "
    "bootloader header (connecting JM60 IRQ to ground), and reconnect the USB cable.";
constexpr std::string_view kRemoveJumper =
    "The embedded OSJTAG/OSBDM needs to enter run mode to start the debug/programming session. "
    "Please unplug the USB cable, remove the jumper from the 2-pin bootloader header, and "
    "reconnect the USB cable.";
constexpr std::string_view kNoData = "ERROR - No data to program!";

void line(std::string_view text) {
  update_progress(text);
}

bool failure() {
  report_update_failure();
  return false;
}

bool link_failed() {
  return HS_ERROR() == kLinkFailed;
}

bool counts(std::uint32_t address, std::uint16_t length) {
  return length > 0 && address >= kOsbdmUpdateFirst &&
         std::uint64_t{address} + length - 1 <= kOsbdmUpdateLast;
}

bool holds_counting_block() {
  return image_loader().any_block([](std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return counts(address, static_cast<std::uint16_t>(bytes.size()));
  });
}

// The bootloader operation on every block that counts, with its line; false after the first that
// fails, with its error line.
bool each_counting_block(bool (*operation)(std::uint32_t, std::span<const std::uint8_t>),
                         std::string_view done, std::string_view failed) {
  return image_loader().for_each_block([&](std::uint32_t address,
                                           std::span<const std::uint8_t> bytes) {
    if (!counts(address, static_cast<std::uint16_t>(bytes.size()))) return true;
    if (!operation(address, bytes)) {
      line(failed);
      return false;
    }
    line(std::string(done) + std::string(hex_long(address).view()));
    return true;
  });
}

// Asks the question until the action succeeds or the user cancels, which closes the circuit and
// fails the link. True when the action succeeded.
template <class Action>
bool ask_until(std::string_view question, Action action) {
  for (;;) {
    if (TKMessageDlg(true, question, mt_confirmation, 0, mb_ok | mb_cancel) != mr_ok) {
      osbdm_close_device();
      set_HS_ERROR(kLinkFailed);
      return false;
    }
    if (action()) return true;
  }
}

bool no_data() {
  line(kNoData);
  set_HS_ERROR(kLinkFailed);
  return failure();
}

bool load_image() {
  TSort_Binary_Object_Class& loader = image_loader();
  const short_string file = newest_update_file();
  const bool scrambled = loader.load_scrambled_image_unkeyed(file.view());
  if (scrambled) {
    line("Success.");
    if (holds_counting_block()) return true;
  }
  // A file with nothing for the circuit, or none the scrambled reader takes (it refuses what
  // it cannot read whole), may be a plain object file.
  if (!loader.load_plain_image(file.view())) {
    line(update_file_refusal_or(file.view(), "Cant find Update file."));
    return failure();
  }
  line("Success.");
  if (!holds_counting_block()) return no_data();
  return true;
}

bool erase_update_area() {
  line("Erasing MCU Firmware \"update\" block ... ");
  bool erased = osbdm_bootloader_erase_flash_block(kOsbdmUpdateFirst, kFirstEraseLast);
  for (std::uint32_t p = kFirstPage; erased && p <= kLastPage; p += kPageStep) {
    const std::uint32_t start = p * kPageBytes;
    line("Erasing Address $" + std::string(hex_long(start).view()));
    erased = osbdm_bootloader_erase_flash_block(start, start + kEraseRangeBytes - 1);
  }
  if (!erased) {
    set_HS_ERROR(kLinkFailed);
    line("Flash Erase Failed.");
    return failure();
  }
  line("Flash Erase Success.");
  return true;
}

bool program_and_verify() {
  // The image holds counting blocks (load_image saw to it), so every one is programmed.
  if (!each_counting_block(osbdm_bootloader_program_flash_block,
                           "Updating OSBDM/OSJTAG firmware at $",
                           "Updating OSBDM/OSJTAG firmware : ERROR!!!")) {
    return failure();
  }
  line("Programming MCU Flash ... Success.");
  line("");
  if (!each_counting_block(osbdm_bootloader_verify_flash_block,
                           "Verifying OSBDM/OSJTAG firmware at $",
                           "Verifying OSBDM/OSJTAG firmware : ERROR!!!")) {
    return failure();
  }
  line("Verifying MCU Flash ... ");
  line("Success.");
  if (link_failed()) {
    line(kCheckConnections);
    return failure();
  }
  return true;
}

}  // namespace

bool osbdm_firmware_update() {
  if (newest_version() == 0) return false;
  if (!hostwire_available()) {
    status_line(kNoHostLink);
    return false;
  }
  if (!osbdm_bootloader_open_device_in_bootloader_mode() &&
      !ask_until(kSetJumper, osbdm_bootloader_open_device_in_bootloader_mode)) {
    line(kCheckConnections);
    return failure();
  }
  update_dialog_start("Application");
  line(kHeaderLine);
  line(" ");
  line("Booting OSBDM to bootloader (please wait) ... ");
  line("");
  line("Loading new Firmware data ...");
  if (!load_image() || !erase_update_area() || !program_and_verify()) return false;
  line(" ");
  line("All steps completed successfully.");
  report_update_success();
  // The circuit holds its new firmware whatever the user answers now: a cancel leaves it closed
  // and the link failed, and the update still stands.
  if (ask_until(kRemoveJumper, osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode)) {
    // The reopen first ends the debug session of the circuit's last open, over the bootloader
    // connection, which refuses it; the circuit now answers in debug mode.
    set_HS_ERROR(kLinkGood);
  }
  return true;
}

}  // namespace qdx
