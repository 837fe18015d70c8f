// Message boxes: the library opens no window; a question goes to the host, or is answered
// automatically when no host link is there.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

enum msg_dialog_type : std::int32_t {
  mt_warning = 0,
  mt_error = 1,
  mt_information = 2,
  mt_confirmation = 3,
  mt_custom = 4,
};

// Button set bits.
enum msg_button : std::uint32_t {
  mb_yes = 1u << 0,
  mb_no = 1u << 1,
  mb_ok = 1u << 2,
  mb_cancel = 1u << 3,
  mb_abort = 1u << 4,
  mb_retry = 1u << 5,
  mb_ignore = 1u << 6,
  mb_all = 1u << 7,
  mb_no_to_all = 1u << 8,
  mb_yes_to_all = 1u << 9,
};

enum msg_result : std::int32_t {
  mr_none = 0,
  mr_ok = 1,
  mr_cancel = 2,
  mr_abort = 3,
  mr_retry = 4,
  mr_ignore = 5,
  mr_yes = 6,
  mr_no = 7,
  mr_all = 8,
  mr_no_to_all = 9,
  mr_yes_to_all = 10,
};

// How a box is answered when nobody is there to answer it (no host link).
enum class unattended_answer {
  // OK when offered, else Yes when offered, else Cancel.
  automatic,
  // For a question whose Yes destroys data or takes something away from someone (a mass erase
  // of a secured chip, taking over an interface another user holds): No when offered, else
  // Cancel; never Yes or OK.
  refuse,
};

// The box goes to the host over the Hostwire link when the caller routes it there and the link
// is available; a lost exchange answers Cancel. The help context is not sent.
std::int32_t TKMessageDlg(bool route_to_host, std::string_view text, std::int32_t dialog_type,
                          std::int32_t help_context, std::uint32_t buttons,
                          unattended_answer unattended = unattended_answer::automatic);

}  // namespace qdx
