#include "api/export_frame.h"

#include <string>

#include "core/msgbox.h"
#include "core/short_string.h"
#include "core/status.h"
#include "core/trace.h"

namespace qdx {

void report_exception(std::string_view message, std::string_view routine) noexcept {
  try {
    // A failure never ends in a line that says nothing of what failed.
    if (message.empty()) message = kUnknownException;
    short_string text("Exception : " + std::string(message) + " at " + std::string(routine));
    if (message != kExitingApplication) status_line(text);
    if (trace_enabled()) TKMessageDlg(true, text, mt_information, 0, mb_ok);
  } catch (...) {
    // The report of a failure must not become a second one.
  }
}

std::string_view current_exception_message() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kUnknownException;
  }
}

}  // namespace qdx
