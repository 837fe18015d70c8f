// The host's firmware-update dialog (Hostwire request 7) and the progress and result operations
// every update flow uses: a dialog opened with the three version texts and the product code,
// one request per progress line (also a status line), and the result, after which the interface
// is identified again. Without the host link the requests go nowhere and the lines still reach
// the status output.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

// update_result_state
inline constexpr std::uint8_t kUpdateRunning = 0;
inline constexpr std::uint8_t kUpdateSucceeded = 1;
inline constexpr std::uint8_t kUpdateFailed = 2;

// The product code the dialog shows, computed from the interface and its first pattern.
void set_update_product_code();
std::uint8_t update_product_code();
std::uint8_t update_result_state();

// The dialog's three version texts.
short_string original_version_text();
short_string current_version_text();
short_string update_version_text();
void set_original_version_text(std::string_view text);
void set_current_version_text(std::string_view text);
void set_update_version_text(std::string_view text);

// name: the flow or section ("Application", "Bootloader", "Bootstrap").
void update_dialog_start(std::string_view name);
void update_progress(std::string_view text);
void update_dialog_result(bool success, std::string_view result_text, std::string_view version);
// "Firmware update successful." / "Firmware update failed." to the dialog, then
// reidentify_after_update.
void report_update_success();
void report_update_failure();
// RESET_CABLE while a pod or programmer-class device is recorded for the update.
void reidentify_after_update();
// For a check that an exception ends: a dialog opened and not yet given its result gets
// "Firmware update failed.", without the re-identification (the interface is not reachable).
void report_update_interrupted();

void update_dialog_init();
void update_dialog_fini();

}  // namespace qdx
