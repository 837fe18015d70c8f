#include "fwupdate/update_dialog.h"

#include <string>

#include "core/hostwire.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "fwupdate/firmware_update.h"
#include "link/interface_identification.h"
#include "link/port_driver.h"

namespace qdx {

namespace {

// Request versions and the kind byte that follows them.
constexpr std::uint16_t kStartVersion = 2;
constexpr std::uint16_t kLineVersion = 1;
constexpr std::uint16_t kResultVersion = 1;
constexpr std::uint8_t kKindStart = 0;
constexpr std::uint8_t kKindLine = 1;
constexpr std::uint8_t kKindResult = 2;

// Product codes.
constexpr std::uint8_t kProductPod = 0;
constexpr std::uint8_t kProductProgrammer = 2;
constexpr std::uint8_t kProductMax = 3;
constexpr std::uint8_t kProductTracePodOrOsbdm = 4;
constexpr std::uint8_t kProductEmbedded = 5;
constexpr std::uint8_t kProductNewerEven = 6;
constexpr std::uint8_t kProductNewerOdd = 7;
constexpr std::int32_t kLastOlderProgrammerType = 12;
constexpr std::size_t kFamilyPrefixLength = 10;
constexpr std::string_view kFamilyPro = "VORTENOPRO";
constexpr std::string_view kFamilyMax = "VORTENOMAX";
constexpr std::string_view kFamilyNumbered = "VORTENOHBX";

constexpr std::string_view kDialogTitle = "Updating firmware of TVK Interface...";
constexpr std::string_view kDialogText =
    "Interface hardware detected with old firmware. Updating...      (Please Wait)";
constexpr std::string_view kOriginalLabel = "Original Firmware:";
constexpr std::string_view kCurrentLabel = "Current Firmware:";
constexpr std::string_view kUpdateLabel = "Update Firmware:";
constexpr std::string_view kSucceededText = "Firmware update successful.";
constexpr std::string_view kFailedText = "Firmware update failed.";

struct update_dialog_state {
  std::uint8_t product_code = kProductPod;
  std::uint8_t result_state = kUpdateRunning;
  // From the dialog's start until its result.
  bool awaiting_result = false;
  short_string original_version;
  short_string current_version;
  short_string update_version;
};

constinit unit_state<update_dialog_state> state;

// The request's reply carries one Boolean, which nothing needs.
void transmit() {
  if (TK_Hostwire_Transmit()) {
    bool ignored = false;
    hostwire_get_bool(ignored);
  }
}

void begin_request(std::uint16_t version, std::uint8_t kind) {
  hostwire_begin();
  hostwire_put16(hw_firmware_progress);
  hostwire_put16(version);
  hostwire_put8(kind);
}

// The stand-alone programmer's code by the family its first pattern names.
std::uint8_t programmer_product_code() {
  const short_string name = upper_case(just_filename(update_file_pattern().view()).view());
  const std::string_view family = name.view().substr(0, kFamilyPrefixLength);
  if (family == kFamilyPro) return kProductProgrammer;
  if (family == kFamilyMax) return kProductMax;
  if (family != kFamilyNumbered) return kProductProgrammer;
  std::int32_t type = 0;
  bool digits = false;
  for (char c : name.view().substr(kFamilyPrefixLength)) {
    if (c < '0' || c > '9') break;
    type = type * 10 + (c - '0');
    digits = true;
  }
  if (!digits || type <= kLastOlderProgrammerType) return kProductProgrammer;
  return type % 2 != 0 ? kProductNewerOdd : kProductNewerEven;
}

void send_failure_result() {
  state->result_state = kUpdateFailed;
  update_dialog_result(false, kFailedText, state->current_version.view());
}

bool osbdm_pod() {
  return update_kind() == kUpdateKindPod && usb_pod_driver() == kPodOsbdm;
}

}  // namespace

void set_update_product_code() {
  std::uint8_t code = kProductPod;
  if (update_kind() == kUpdateKindProgrammer) {
    switch (hbx_device_kind()) {
      case kHbxTracePod:
        code = kProductTracePodOrOsbdm;
        break;
      case kHbxEmbedded:
        code = kProductEmbedded;
        break;
      default:
        code = programmer_product_code();
        break;
    }
  }
  state->product_code = code;
}

std::uint8_t update_product_code() {
  return state->product_code;
}

std::uint8_t update_result_state() {
  return state->result_state;
}

short_string original_version_text() {
  return state->original_version;
}
short_string current_version_text() {
  return state->current_version;
}
short_string update_version_text() {
  return state->update_version;
}
void set_original_version_text(std::string_view text) {
  state->original_version = text;
}
void set_current_version_text(std::string_view text) {
  state->current_version = text;
}
void set_update_version_text(std::string_view text) {
  state->update_version = text;
}

void update_dialog_start(std::string_view name) {
  update_dialog_state& s = *state;
  (void)name;  // the dialog shows the same title for every flow and section
  s.result_state = kUpdateRunning;
  s.awaiting_result = true;
  const bool no_firmware = firmware_version_major() == 0 && firmware_version_minor() == 0;
  if (no_firmware) {
    s.current_version.clear();
    s.original_version.clear();
  }
  begin_request(kStartVersion, kKindStart);
  hostwire_put_string(kDialogTitle);
  hostwire_put_string(kDialogText);
  hostwire_put_string(kOriginalLabel);
  hostwire_put_string(no_firmware ? std::string_view() : kCurrentLabel);
  hostwire_put_string(kUpdateLabel);
  hostwire_put_string(s.original_version.view());
  hostwire_put_string(s.current_version.view());
  hostwire_put_string(s.update_version.view());
  hostwire_put8(osbdm_pod() ? kProductTracePodOrOsbdm : s.product_code);
  hostwire_put8(s.result_state);
  transmit();
}

void update_progress(std::string_view text) {
  status_line(text);
  begin_request(kLineVersion, kKindLine);
  hostwire_put_string(text);
  transmit();
}

void update_dialog_result(bool success, std::string_view result_text, std::string_view version) {
  state->awaiting_result = false;
  begin_request(kResultVersion, kKindResult);
  hostwire_put_bool(success);
  hostwire_put8(state->result_state);
  hostwire_put_string(result_text);
  hostwire_put_string(version);
  transmit();
}

void report_update_success() {
  state->result_state = kUpdateSucceeded;
  update_dialog_result(true, kSucceededText, state->update_version.view());
  reidentify_after_update();
}

void report_update_failure() {
  send_failure_result();
  reidentify_after_update();
}

void reidentify_after_update() {
  const std::uint8_t kind = update_kind();
  if (kind == kUpdateKindPod || kind == kUpdateKindProgrammer) RESET_CABLE();
}

void report_update_interrupted() {
  if (state->awaiting_result) send_failure_result();
}

void update_dialog_init() {
  state.create();
}

void update_dialog_fini() {
  state.release();
}

}  // namespace qdx
