#include "core/msgbox.h"

#include <array>
#include <string>

#include "core/hostwire.h"
#include "core/trace.h"

namespace qdx {

namespace {

constexpr std::uint16_t kMessageDialogVersion = 1;

struct button_flag {
  std::uint32_t button;
  std::uint16_t host_flag;
  std::int32_t result;
};

// The host's flag for each button, and the result its press gives. Help is never sent.
constexpr std::array<button_flag, 10> kButtons = {{
    {mb_ok, 32, mr_ok},
    {mb_yes, 64, mr_yes},
    {mb_no, 128, mr_no},
    {mb_cancel, 256, mr_cancel},
    {mb_abort, 512, mr_abort},
    {mb_retry, 1024, mr_retry},
    {mb_ignore, 2048, mr_ignore},
    {mb_all, 4096, mr_all},
    {mb_no_to_all, 8192, mr_no_to_all},
    {mb_yes_to_all, 16384, mr_yes_to_all},
}};

constexpr std::array<std::uint8_t, 4> kHostDialogType = {
    8,  // warning
    1,  // error
    2,  // information
    4,  // confirmation
};
constexpr std::uint8_t kHostCustomType = 16;

std::uint16_t host_buttons(std::uint32_t buttons) {
  std::uint16_t flags = 0;
  for (const button_flag& b : kButtons)
    if (buttons & b.button) flags = static_cast<std::uint16_t>(flags | b.host_flag);
  return flags;
}

std::uint8_t host_dialog_type(std::int32_t dialog_type) {
  if (dialog_type < 0 || dialog_type >= static_cast<std::int32_t>(kHostDialogType.size()))
    return kHostCustomType;
  return kHostDialogType[static_cast<std::size_t>(dialog_type)];
}

std::int32_t result_of_host_flag(std::uint16_t flag) {
  for (const button_flag& b : kButtons)
    if (b.host_flag == flag) return b.result;
  return mr_none;
}

std::int32_t answer_without_user(std::uint32_t buttons, unattended_answer unattended) {
  if (unattended == unattended_answer::refuse) return (buttons & mb_no) ? mr_no : mr_cancel;
  if (buttons & mb_ok) return mr_ok;
  if (buttons & mb_yes) return mr_yes;
  return mr_cancel;
}

std::int32_t ask_host(std::string_view text, std::int32_t dialog_type, std::uint32_t buttons) {
  hostwire_begin();
  hostwire_put16(hw_message_dialog);
  hostwire_put16(kMessageDialogVersion);
  hostwire_put_string(text);
  hostwire_put16(host_buttons(buttons));
  hostwire_put8(host_dialog_type(dialog_type));
  std::uint16_t pressed = 0;
  if (!TK_Hostwire_Transmit() || !hostwire_get16(pressed)) return mr_cancel;
  return result_of_host_flag(pressed);
}

}  // namespace

std::int32_t TKMessageDlg(bool route_to_host, std::string_view text, std::int32_t dialog_type,
                          std::int32_t /*help_context*/, std::uint32_t buttons,
                          unattended_answer unattended) {
  bool tracing = trace_enabled();
  if (tracing) trace_enter("TKMessageDlg : " + std::string(text));
  std::int32_t result = mr_cancel;
  if (route_to_host && hostwire_available())
    result = ask_host(text, dialog_type, buttons);
  else
    result = answer_without_user(buttons, unattended);
  if (tracing) {
    trace_line("Result = " + std::to_string(result));
    trace_leave();
  }
  return result;
}

}  // namespace qdx
