#include "core/msgbox.h"

#include <string>

#include "core/trace.h"

namespace qdx {

namespace {

std::int32_t automatic_answer(std::uint32_t buttons) {
  if (buttons & mb_ok) return mr_ok;
  if (buttons & mb_yes) return mr_yes;
  return mr_cancel;
}

}  // namespace

std::int32_t TKMessageDlg(bool /*route_to_host*/, std::string_view text,
                          std::int32_t /*dialog_type*/, std::int32_t /*help_context*/,
                          std::uint32_t buttons) {
  bool tracing = trace_enabled();
  if (tracing) trace_enter("TKMessageDlg : " + std::string(text));
  std::int32_t result = automatic_answer(buttons);
  if (tracing) {
    trace_line("Result = " + std::to_string(result));
    trace_leave();
  }
  return result;
}

}  // namespace qdx
