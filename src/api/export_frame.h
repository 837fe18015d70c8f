// The frame around every export: the library-wide lock for the whole body and a guard that turns
// any exception into a status line, the shared record's error flag and the export's failure
// value, so that nothing is ever thrown into the host.
#pragma once

#include <exception>
#include <string_view>

#include "core/host_record.h"
#include "core/status.h"
#include "core/vlm_decl.h"

namespace qdx {

// The message reported for an exception that carries none.
inline constexpr std::string_view kUnknownException = "Unknown exception";

// "Exception : " + message + " at " + routine as a status line (not for the message of
// terminate_program), and the same text in an information box while tracing.
void report_exception(std::string_view message, std::string_view routine) noexcept;

// The message of the exception being handled; call only inside a catch block.
std::string_view current_exception_message() noexcept;

// Runs body; on any exception reports it under routine, sets the error flag when asked and
// answers on_exception(). Never throws.
template <typename Body, typename OnException>
auto guarded(std::string_view routine, bool set_error_flag, Body&& body,
             OnException&& on_exception) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::string_view message = current_exception_message();
    report_exception(message, routine);
    // terminate_program pressed the key to end this call's waits, which are over now: a host
    // that goes on must not find its next line ended by a key it never pressed.
    if (message == kExitingApplication) set_key_hit(false);
    if (set_error_flag) {
      try {
        shared_set_error_flag();
      } catch (...) {
      }
    }
    return on_exception();
  }
}

// The library-wide lock for a frame; a failure to take it is not thrown into the host.
class frame_lock {
 public:
  frame_lock() noexcept {
    try {
      api_lock_enter();
      held_ = true;
    } catch (...) {
    }
  }
  ~frame_lock() {
    if (!held_) return;
    try {
      api_lock_leave();
    } catch (...) {
    }
  }
  frame_lock(const frame_lock&) = delete;
  frame_lock& operator=(const frame_lock&) = delete;

 private:
  bool held_ = false;
};

// The usual frame: the lock, then the guard with the error flag.
template <typename Body, typename OnException>
auto export_frame(std::string_view routine, Body&& body, OnException&& on_exception) noexcept
    -> decltype(body()) {
  frame_lock lock;
  return guarded(routine, true, static_cast<Body&&>(body),
                 static_cast<OnException&&>(on_exception));
}

}  // namespace qdx
