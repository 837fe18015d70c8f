#include "commands/command_engine.h"

#include <exception>
#include <string>

#include "commands/command_params.h"
#include "commands/command_tables.h"
#include "commands/general_commands.h"
#include "commands/memory_cache.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"

namespace qdx {

namespace {

constexpr char kCommentMark = ';';
constexpr std::int32_t kFirstParameter = 2;
constexpr std::string_view kWarningPrefix = "WARNING!!!! = ";

struct engine_state {
  bool host_refresh_pending = false;
};

engine_state state;

// Puts the busy flag back however the line ends.
class busy_scope {
 public:
  busy_scope() : remembered_(interface_initializing()) { set_interface_initializing(true); }
  ~busy_scope() { set_interface_initializing(remembered_); }
  busy_scope(const busy_scope&) = delete;
  busy_scope& operator=(const busy_scope&) = delete;

 private:
  bool remembered_;
};

void dispatch() {
  if (command_code() >= kFirstGeneralCommandCode)
    dispatch_general_command();
  else
    dispatch_target_command();
}

}  // namespace

void execute_command_line(std::string_view line) {
  if (interface_initializing()) {
    set_key_hit(true);
    return;
  }
  busy_scope busy;
  restart_message_repeats();
  std::string_view text = line.substr(0, line.find(kCommentMark));
  short_string trimmed = trim_both(text);
  parse_command_line(trimmed, line);
  if (trimmed.empty()) {
    set_command_code(kCommandEmptyLine);
    dispatch_target_command();
    return;
  }
  // Quietly: a command that takes its first word as no value (REM, VAR, a file name) must not
  // report it as a symbol without one; a command that takes a value converts it again.
  convert_parameter_value_quietly(kFirstParameter);
  if (command_code() == kCommandNotFound) return;
  set_cache_valid(false);
  try {
    dispatch();
  } catch (const CommandException&) {
    throw;
  } catch (const std::exception& e) {
    status_blank_line();
    status_line(std::string(kWarningPrefix) + e.what());
  }
}

void request_view_refresh() {
  state.host_refresh_pending = true;
}

bool host_refresh_pending() {
  return state.host_refresh_pending;
}

std::int32_t command_result_for_host() {
  if (command_code() == kCommandNotFound) return kResultNotRun;
  if (!state.host_refresh_pending) return kResultDone;
  state.host_refresh_pending = false;
  return kResultRefresh;
}

void command_engine_init() {
  state = engine_state{};
  load_general_commands();
  load_specific_commands();
}

void command_engine_fini() {
  state = engine_state{};
}

}  // namespace qdx
