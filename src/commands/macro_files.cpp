#include "commands/macro_files.h"

#include <memory>
#include <string>
#include <vector>

#include "commands/tokenizer.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "platform/diagnostic_file.h"
#include "platform/paths.h"

namespace qdx {

namespace {

constexpr std::size_t kPromptTextMax = 255;
constexpr int kMacroFolderSlot = 2;
constexpr int kLogFolderSlot = 3;
constexpr std::int32_t kPromptOption = 0;
constexpr std::int32_t kPromptReserved = 0;
constexpr std::int32_t kSnapshotWithoutLog = 48;
constexpr std::uint8_t kTraceFilesOn = 1;

constexpr std::string_view kPlayFilter = "Macro/Script File (*.mac) | *.mac;*.qdx;*.scr";
constexpr std::string_view kRecordFilter = "Macro/Script File (*.mac) | *.mac";
constexpr std::string_view kLogFilter = "TVK Logfile (*.log) | *.log";

// The stamp of a debug log line is always zero.
constexpr std::string_view kLinePrefix = "[00000000]    ";
constexpr std::size_t kIndentPerLevel = 5;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kUnloadLine = "Done.";

void no_trace_files(std::uint8_t) {}

struct macro_files_state {
  std::unique_ptr<platform::diagnostic_file> debug_log;
  std::vector<std::string> pending;
  std::int32_t depth = 0;
  trace_files_switch trace_files = no_trace_files;
};

constinit unit_state<macro_files_state> state_holder;

macro_files_state& st() {
  return *state_holder;
}

short_string typed_name() {
  return command_word_count() > 1 ? trim_both(command_words(2).view()) : short_string();
}

bool logfile_open() {
  Tgui_status* gui = gui_status();
  return gui && gui->logfile_open();
}

bool macro_recording() {
  Tgui_status* gui = gui_status();
  return gui && gui->macro_recording();
}

// The prompts answer no file chosen; nothing beyond the cancel text follows.
void prompt_or_cancel(bool save, std::string_view title, int folder_slot, std::string_view filter,
                      std::string_view cancel_text) {
  short_string name = typed_name();
  short_string folder = search_path_slot(folder_slot);
  bool chosen = save ? save_file_prompt(name, kPromptTextMax, title, kPromptOption, folder,
                                        kPromptTextMax, kPromptReserved, filter)
                     : open_file_prompt(name, kPromptTextMax, title, kPromptOption, folder,
                                        kPromptTextMax, kPromptReserved, filter);
  if (!chosen) status_line(cancel_text);
}

}  // namespace

void macro_command() {
  prompt_or_cancel(false, "Specify MACRO File to Execute", kMacroFolderSlot, kPlayFilter,
                   "Macro aborted - No file specified.");
}

void macrostop_command() {
  if (Tgui_status* gui = gui_status()) gui->set_script_running(false);
}

void macrostart_command() {
  prompt_or_cancel(true, "Specify MACRO File to Record", kMacroFolderSlot, kRecordFilter,
                   "Macro recording aborted - No file specified.");
}

void macroend_command() {
  if (!macro_recording()) status_line("Error : Macro recording not in progress.");
}

void logfile_command() {
  if (logfile_open()) {
    close_log_file();
    return;
  }
  prompt_or_cancel(true, "Specify output LOG file!", kLogFolderSlot, kLogFilter,
                   "Logfile command canceled. File not open.");
}

void captureoff_command() {
  if (logfile_open()) logfile_command();
}

void snapshot_command() {
  if (!logfile_open()) show_error(kSnapshotWithoutLog);
}

void debug1_command() {
  st().trace_files(kTraceFilesOn);
}

void debugint_command() {
  debug1_command();
  open_debug_log(debug_log_path());
}

short_string debug_log_path() {
  short_string dir = just_pathname(module_file_path().view());
  if (!dir.empty() && dir[dir.size() - 1] != '\\' && dir[dir.size() - 1] != '/') dir += '\\';
  return dir + kDebugLogName;
}

void open_debug_log(const short_string& path) {
  if (st().debug_log) close_debug_log();
  auto f = std::make_unique<platform::diagnostic_file>(platform::native_path(path.view()));
  // A log that cannot be made is told, and the command goes on without it.
  if (!f->ok()) {
    status_line(f->failure_text());
    return;
  }
  st().debug_log = std::move(f);
  st().depth = 0;
}

void close_debug_log() {
  if (!st().debug_log) return;
  platform::diagnostic_file& f = *st().debug_log;
  for (const std::string& line : st().pending) f.write(line);
  st().pending.clear();
  st().pending.shrink_to_fit();
  if (!f.close()) status_line(f.failure_text());
  st().debug_log.reset();
}

void debug_log_line(std::string_view text) {
  if (!st().debug_log) return;
  std::string line(kLinePrefix);
  line.append(static_cast<std::size_t>(st().depth) * kIndentPerLevel, ' ');
  line += text;
  line += kLineEnd;
  st().pending.push_back(std::move(line));
}

bool debug_log_open() {
  return static_cast<bool>(st().debug_log);
}

void install_trace_files_switch(trace_files_switch fn) {
  st().trace_files = fn ? fn : no_trace_files;
}

void macro_files_init() {
  state_holder.create();
}

void macro_files_fini() {
  debug_log_line(kUnloadLine);
  close_debug_log();
  state_holder.release();
}

}  // namespace qdx
