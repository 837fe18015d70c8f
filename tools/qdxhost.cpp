// qdxhost: drives libqdxdsc.so the way a host debugger does. It loads the library with dlopen,
// hands it a host record (a log that prints status and error text, settings kept in an INI file,
// a Hostwire link that answers dialogs as the options say) and a device record (the part and its
// RAM, where breakpoints can be planted), calls init_interface, runs command lines from -c or
// standard input through execute_command and ends with close_interface. After a failed start-up
// (init_interface false, or a firmware update that failed or was abandoned) no line is run
// unless --keep-going asks for them.
//
// Standard output carries the session: the lines as they are run, the library's texts and what
// is worth saying about a line's result; the shell's own complaints go to standard error. Ctrl-C
// (or the time limit) is the key a waiting command watches; a second one ends the session. The
// exit status is 0 when the start-up and every line succeeded, 1 otherwise, 2 for a usage error,
// 130 for a session ended by Ctrl-C.
#include <dlfcn.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chip/chip.h"
#include "core/byte_cursor.h"
#include "qdxdsc/qdxdsc.h"

namespace {

// ---- Settings: an INI file, sections and keys compared without regard to case ----

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Keeps the file's lines as they are, so comments and order survive a write. With make_folder
// the folders above the file are made at the first write, for this user only, as the XDG base
// directory rules ask of a configuration folder.
class ini_file {
 public:
  ini_file(std::string path, bool make_folder)
      : path_(std::move(path)), make_folder_(make_folder) {
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
    }
  }

  std::optional<std::string> get(std::string_view section, std::string_view key) const {
    std::optional<std::size_t> at = find_key(section, key);
    if (!at) return std::nullopt;
    std::string_view line = lines_[*at];
    return std::string(trimmed(line.substr(line.find('=') + 1)));
  }

  // Writes the whole file again at once; false when it cannot be written.
  bool put(std::string_view section, std::string_view key, std::string_view value) {
    std::string entry = std::string(key) + "=" + std::string(value);
    if (std::optional<std::size_t> at = find_key(section, key)) {
      lines_[*at] = entry;
    } else if (std::optional<std::size_t> end = section_end(section)) {
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*end), entry);
    } else {
      lines_.push_back("[" + std::string(section) + "]");
      lines_.push_back(entry);
    }
    return save();
  }

 private:
  static std::optional<std::string_view> section_name(std::string_view line) {
    line = trimmed(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
    return trimmed(line.substr(1, line.size() - 2));
  }

  // Index of the line after the section's last entry.
  std::optional<std::size_t> section_end(std::string_view section) const {
    std::optional<std::size_t> end;
    bool inside = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (std::optional<std::string_view> name = section_name(lines_[i])) {
        inside = same_name(*name, section);
        if (inside) end = i + 1;
      } else if (inside && !trimmed(lines_[i]).empty()) {
        end = i + 1;
      }
    }
    return end;
  }

  std::optional<std::size_t> find_key(std::string_view section, std::string_view key) const {
    bool inside = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      std::string_view line = lines_[i];
      if (std::optional<std::string_view> name = section_name(line)) {
        inside = same_name(*name, section);
        continue;
      }
      std::size_t eq = line.find('=');
      if (!inside || eq == std::string_view::npos || trimmed(line).starts_with(';')) continue;
      if (same_name(trimmed(line.substr(0, eq)), key)) return i;
    }
    return std::nullopt;
  }

  bool save() const {
    // The new file takes the old one's place: never that of a device or a directory.
    std::error_code error;
    std::filesystem::file_status kind = std::filesystem::status(path_, error);
    if (std::filesystem::exists(kind) && !std::filesystem::is_regular_file(kind)) return false;
    if (make_folder_ && !make_folders_above(path_)) return false;
    // Each process its own: shells closing at once over one file must not take each other's.
    std::string temporary = path_ + ".new." + std::to_string(::getpid());
    {
      std::ofstream out(temporary, std::ios::trunc);
      for (const std::string& line : lines_) out << line << '\n';
      out.flush();
      if (!out) return false;
    }
    return std::rename(temporary.c_str(), path_.c_str()) == 0;
  }

  static bool make_folders_above(const std::filesystem::path& file) {
    std::filesystem::path folder;
    for (const std::filesystem::path& part : file.parent_path()) {
      folder /= part;
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
  }

  std::string path_;
  bool make_folder_;
  std::vector<std::string> lines_;
};

constexpr std::string_view kSettingsFileName = "qdxhost.ini";

// Where the settings live without --ini: qdxhost/qdxhost.ini in the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config); empty when the user has no home folder.
std::string default_settings_file() {
  std::filesystem::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The rules ignore a relative XDG_CONFIG_HOME.
  if (config && config[0] == '/') {
    base = config;
  } else if (home && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir &&
                                                          user->pw_dir[0] == '/') {
    base = std::filesystem::path(user->pw_dir) / ".config";
  } else {
    return {};
  }
  return (base / "qdxhost" / kSettingsFileName).string();
}

// ---- Hostwire: dialogs answered from the options ----

constexpr std::size_t kFrameSize = QDX_HOSTWIRE_BUFFER_SIZE;
constexpr std::size_t kHeaderSize = 23;
constexpr std::array<std::uint8_t, 3> kRequestMarker = {0xAA, 0x55, 0x01};
constexpr std::array<std::uint8_t, 3> kReplyMarker = {0xBB, 0x66, 0x01};
constexpr std::size_t kSequenceOffset = 7;
constexpr std::uint16_t kPowerDialog = 2;
constexpr std::uint16_t kMessageDialog = 4;
constexpr std::uint16_t kUpdateDialog = 7;
constexpr std::uint16_t kConnectionAssistant = 17;
// The update dialog's requests, by the byte after the request's version.
constexpr std::uint8_t kUpdateStarts = 0;
constexpr std::uint8_t kUpdateLine = 1;
constexpr std::uint8_t kUpdateResult = 2;

struct button_name {
  std::string_view name;
  std::uint16_t host_flag;
};
constexpr std::array<button_name, 10> kButtons = {{
    {"ok", 32},
    {"yes", 64},
    {"no", 128},
    {"cancel", 256},
    {"abort", 512},
    {"retry", 1024},
    {"ignore", 2048},
    {"all", 4096},
    {"notoall", 8192},
    {"yestoall", 16384},
}};

std::optional<std::uint16_t> button_flag(std::string_view name) {
  for (const button_name& b : kButtons)
    if (same_name(b.name, name)) return b.host_flag;
  return std::nullopt;
}

std::string button_text(std::uint16_t flags) {
  std::string text;
  for (const button_name& b : kButtons) {
    if (!(flags & b.host_flag)) continue;
    if (!text.empty()) text += '/';
    text += b.name;
  }
  return text.empty() ? "none" : text;
}

enum class power_answer { none, ok, cancel };

// A program-memory range the library may plant breakpoints in, both ends inclusive.
struct ram_range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

struct shell_options {
  std::string library = QDX_DEFAULT_LIBRARY;
  // Empty: the user's configuration folder.
  std::string ini;
  std::vector<std::string> commands;
  bool raw = false;
  // Lines are run after a failed start-up too.
  bool keep_going = false;
  // Where the library's trace lines go; empty: nowhere.
  std::string trace;
  std::vector<std::uint16_t> box_answers;
  power_answer power = power_answer::none;
  // A line sent while the library is still inside a command, the way a host's user interface
  // does while a long command waits: run from the log callback once a text holds the trigger.
  struct reentry {
    std::string trigger;
    std::string line;
    bool sent = false;
  };
  std::vector<reentry> reentries;
  // The device record; without a part the record is not handed over.
  std::string part;
  std::vector<ram_range> ram;
  std::uint16_t pc_start = 0;
  // Seconds a line may run before the shell presses the key for it; 0: no limit.
  double time_limit_s = 0;
};

using execute_fn = decltype(&::execute_command);

struct shell_state {
  shell_options options;
  std::optional<ini_file> settings;
  std::size_t boxes_answered = 0;
  bool line_open = false;
  // Blanks at the end of the library's open line, not yet written.
  std::size_t held_blanks = 0;
  execute_fn execute = nullptr;
  decltype(&::get_register) get_register = nullptr;
  // The library's line being written, and where each of its texts begins in it.
  std::string text_line;
  std::vector<std::size_t> text_starts;
  bool text_is_error = false;
  // The library's first error line and last status line, the reason shown for a failed start-up:
  // the first error names the cause, the later ones its consequences.
  std::string first_error;
  std::string last_status;
  // The last whole line, blank or not.
  std::string last_line;
  // Lines that reported a failure so far: error lines and the failure status lines.
  std::size_t failure_lines = 0;
  bool last_line_counted = false;  // the last whole line counted as a failure
  // The firmware each update shown in the dialog since the start-up or the line began was to
  // write, while the update has not succeeded.
  std::vector<std::string> updates_not_done;
  // The library's notice that its USB driver library did not load, as it said it.
  std::string usb_driver_notice;
};

shell_state& shell() {
  static shell_state s;
  return s;
}

// Ends the library's open line, if it left one.
void end_open_line() {
  if (shell().line_open) std::fputc('\n', stdout);
  shell().line_open = false;
  shell().held_blanks = 0;
}

// Our own lines start on a fresh line even when the library left its text open.
void print_own(const std::string& text) {
  end_open_line();
  std::printf("qdxhost: %s\n", text.c_str());
  std::fflush(stdout);
}

void complain(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qdxhost: %s\n", text.c_str());
}

// Plain status lines with which the library reports that a command failed or did not do what
// the line asked (its numbered and table errors come as error lines). Some continue a line that
// "Loading ... " or "Verifying ... " began.
struct failure_text {
  std::string_view text;
  bool continues_a_line;
};
constexpr std::array<failure_text, 17> kFailureStatusTexts = {{
    {"Error", false},
    {"ERROR", false},
    {"Load aborted - ", false},
    {"Unable to open specified port.", false},
    {"Downloading object code to target failed.", false},
    {"WARNING!!!! = ", false},
    {"No such command.", false},
    {"No such breakpoint at location ", false},
    {"No breakpoint set: ", false},
    {"Count value must be between 1 and $FFFF.", false},
    {"Cannot change value of pre-existing symbol.", false},
    {"Function not available in 32-bit version.", false},
    {"FALSE. Failure evaluating symbol.", false},
    {" Verify error at address ", true},
    {" Unable to open file: ", true},
    // A load or verify that stopped early: why, and the first word left undone.
    {" Load aborted - ", true},
    {" Verify aborted - ", true},
}};

// What follows "Error" or "ERROR" in the library's failure texts: a mark ("Error - ", "Error: ",
// "Error (", "Error.", "ERROR!"), a number ("Error 0001 in ...") or one of these words.
constexpr std::array<std::string_view, 19> kAfterErrorWord = {
    " - ", ":", " :", "(", " (", ".", "!", " in ", " IN ", " during ", " erasing ", " loading ",
    " Loading ", " occured ", " opening ", " Opening ", " reading ", " rebooting.", " writing "};

// "Error" begins a failure only as the library's texts use it: a symbol named with the word (a MAP
// row of Errors_seen or Error<int>, __FINDVAR's "Error is of type ...", a file named Error that a
// load names) is no failure. The line may be indented ("  ERROR - Symbol(0006)x not found").
bool begins_failure(std::string_view text, std::string_view failure) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  if (!text.starts_with(failure)) return false;
  if (failure != "Error" && failure != "ERROR") return true;
  const std::string_view rest = text.substr(failure.size());
  if (rest.empty()) return true;
  if (rest.size() >= 2 && rest[0] == ' ' && std::isdigit(static_cast<unsigned char>(rest[1])) != 0) return true;
  return std::any_of(kAfterErrorWord.begin(), kAfterErrorWord.end(),
                     [&](std::string_view after) { return rest.starts_with(after); });
}

// The line as the user sees it: a failure text may begin any of the library's texts that make
// it up ("Loading ... " and then "Error reading hex from file."), not only the first.
bool reports_failure(std::string_view line, std::span<const std::size_t> text_starts) {
  // A remark is the user's own text, whatever it says.
  if (line == "REM" || line.starts_with("REM ")) return false;
  return std::any_of(kFailureStatusTexts.begin(), kFailureStatusTexts.end(),
                     [&](const failure_text& f) {
                       if (f.continues_a_line) return line.find(f.text) != std::string::npos;
                       return std::any_of(text_starts.begin(), text_starts.end(),
                                          [&](std::size_t at) {
                                            return begins_failure(line.substr(at), f.text);
                                          });
                     });
}

constexpr std::string_view kLoadGoesOnLine = "Ignoring type and continuing to load";

// Keeps the library's first whole error line and its last status line, and counts the lines
// that report a failure: a line with an error text in it anywhere, or a failure's status text;
// bells are dropped.
void note_library_text(std::string_view t) {
  shell_state& s = shell();
  const bool error_text = t.front() == 'E';
  bool text_begins = true;
  for (char c : t.substr(1)) {
    if (text_begins) {
      s.text_starts.push_back(s.text_line.size());
      s.text_is_error = s.text_is_error || error_text;
      text_begins = false;
    }
    if (c == '\n') {
      std::string line(trimmed(s.text_line));
      const bool counted = s.text_is_error || reports_failure(s.text_line, s.text_starts);
      if (counted) ++s.failure_lines;
      // A type the load passes over is told as an error, which the load's next line says it
      // goes on past: the load has not failed.
      if (!s.text_is_error && line == kLoadGoesOnLine && s.last_line_counted) --s.failure_lines;
      s.last_line_counted = counted;
      if (line.starts_with("Notice - USB driver did not initialize.")) s.usb_driver_notice = line;
      if (line.empty()) {
      } else if (!s.text_is_error) {
        s.last_status = line;
      } else if (s.first_error.empty()) {
        s.first_error = line;
      }
      s.last_line = line;
      s.text_line.clear();
      s.text_starts.clear();
      s.text_is_error = false;
      // What follows the line end in the same text begins the next line.
      text_begins = true;
    } else if (c != '\a') {
      s.text_line += c;
    }
  }
}

// The payload of a well-formed request, or nothing.
std::optional<std::span<const std::uint8_t>> request_payload(std::span<const std::uint8_t> frame) {
  qdx::byte_reader r(frame);
  auto marker = r.bytes(kRequestMarker.size());
  std::uint32_t length = r.u32();
  if (!r.ok() || !std::equal(marker.begin(), marker.end(), kRequestMarker.begin())) return {};
  if (length < kHeaderSize || length >= kFrameSize) return {};
  return frame.subspan(kHeaderSize, length - kHeaderSize);
}

// Writes a reply frame with the payload; false when it does not fit.
bool write_reply(std::span<std::uint8_t> reply, std::span<const std::uint8_t> request,
                 std::span<const std::uint8_t> payload) {
  qdx::byte_writer w(reply);
  w.bytes(kReplyMarker);
  w.u32(static_cast<std::uint32_t>(kHeaderSize + payload.size()));
  for (std::size_t i = 0; i < 4; ++i)
    w.u8(static_cast<std::uint8_t>(~request[kSequenceOffset + i]));
  for (int i = 0; i < 3; ++i) w.u32(0);
  w.bytes(payload);
  return w.ok();
}

std::optional<std::uint16_t> next_box_answer() {
  const std::vector<std::uint16_t>& answers = shell().options.box_answers;
  if (answers.empty()) return std::nullopt;
  std::size_t i = std::min(shell().boxes_answered++, answers.size() - 1);
  return answers[i];
}

void answer_message_box(qdx::byte_reader& r, std::span<std::uint8_t> reply,
                        std::span<const std::uint8_t> request) {
  std::string text = r.short_text();
  std::uint16_t buttons = r.u16();
  r.u8();
  if (!r.ok()) return;
  std::optional<std::uint16_t> answer = next_box_answer();
  print_own("message box \"" + text + "\" [" + button_text(buttons) + "] -> " +
            (answer ? button_text(*answer) : "no answer"));
  if (!answer) return;
  std::array<std::uint8_t, 2> payload{};
  qdx::byte_writer(payload).u16(*answer);
  write_reply(reply, request, payload);
}

void answer_power_dialog(qdx::byte_reader& r, std::span<std::uint8_t> reply,
                         std::span<const std::uint8_t> request) {
  std::string title = r.short_text();
  std::string message = r.short_text();
  r.u16();
  if (!r.ok()) return;
  power_answer answer = shell().options.power;
  print_own("power dialog \"" + title + "\": " + message + " -> " +
            (answer == power_answer::ok       ? "ok"
             : answer == power_answer::cancel ? "cancel"
                                              : "no answer"));
  // The library takes a reply without a value as confirmation.
  std::array<std::uint8_t, 2> cancel_payload{};
  if (answer == power_answer::ok) write_reply(reply, request, {});
  if (answer == power_answer::cancel) write_reply(reply, request, cancel_payload);
}

// The shell offers no connection assistant, so the start-up gives up; the user reads what the
// library found and where to look. The request names the port families, the one tried, and the
// ports of the first four families the scan found.
void explain_connection_assistant(qdx::byte_reader& r) {
  r.short_text();
  r.short_text();
  r.u8();
  r.short_text();
  const std::size_t families = r.u8();
  const std::size_t tried_family = r.u8();
  const std::size_t tried_index = r.u8();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < families && r.ok(); ++i) names.push_back(r.short_text());
  constexpr std::size_t kListedFamilies = 4;
  std::string found;
  for (std::size_t f = 0; f < kListedFamilies && f < names.size() && r.ok(); ++f) {
    const std::size_t n = r.u8();
    std::string ports;
    for (std::size_t i = 0; i < n && r.ok(); ++i) ports += (i ? ", " : "") + r.short_text();
    found += (f ? "; " : "") + names[f] + ": " + (n ? ports : "none");
  }
  if (!r.ok()) {
    print_own("Hostwire request 17 (connection assistant) could not be read -> no answer");
    return;
  }
  std::string tried = tried_family < names.size()
                          ? names[tried_family] + " " + std::to_string(tried_index + 1)
                          : "the port of the settings";
  // Without its USB driver library the library finds no USB pod, plugged in or not.
  const std::string& driver = shell().usb_driver_notice;
  const std::string usb_advice =
      driver.empty() ? "plug the pod in and give the user access to its device node"
                     : "put the USB driver library beside the library or on LD_LIBRARY_PATH (it said \"" +
                           driver + "\"), plug the pod in and give the user access to its device node";
  print_own("the library asks for its connection assistant: no interface answered on " + tried +
            ". It found " + found + ". The shell offers no assistant, so the start-up gives up: " +
            usb_advice + " (README.md, \"Real pods\"), or name the port in the settings (section "
            "STARTUP, key PORT)");
}

// A dialog's text as a console shows it, and as the status output has it: what is not printable
// becomes a blank.
std::string printable(std::string text) {
  for (char& c : text)
    if (c < ' ' || c > '~') c = ' ';
  return text;
}

// The firmware update dialog on a console: its title, text and versions when it opens, the
// progress lines the status output has not just shown, and the result. The reply is the Boolean
// of a dialog that is shown.
void show_update_dialog(qdx::byte_reader& r, std::span<std::uint8_t> reply,
                        std::span<const std::uint8_t> request) {
  shell_state& s = shell();
  const std::uint8_t kind = r.u8();
  if (kind == kUpdateStarts) {
    const std::string title = printable(r.short_text());
    const std::string text = printable(r.short_text());
    // Original, current and update firmware: the labels, then the versions.
    std::array<std::string, 3> labels;
    std::array<std::string, 3> versions;
    for (std::string& label : labels) label = printable(r.short_text());
    for (std::string& version : versions) version = printable(r.short_text());
    if (!r.ok()) return;
    std::string shown;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].empty() || versions[i].empty()) continue;
      shown += (shown.empty() ? "" : ", ") + labels[i] + " " + versions[i];
    }
    s.updates_not_done.push_back(versions[2]);
    print_own("update dialog: " + title + " " + text);
    if (!shown.empty()) print_own("update dialog: " + shown);
  } else if (kind == kUpdateLine) {
    const std::string text = printable(r.short_text());
    if (!r.ok()) return;
    if (!trimmed(text).empty() && trimmed(text) != s.last_line)
      print_own("update dialog: " + text);
  } else if (kind == kUpdateResult) {
    const bool succeeded = r.u8() != 0;
    r.u8();
    const std::string text = printable(r.short_text());
    const std::string version = printable(r.short_text());
    if (!r.ok()) return;
    print_own("update dialog: " + text + (version.empty() ? "" : " (firmware " + version + ")"));
    // A retry that succeeded makes good the failed attempts at the same firmware.
    if (succeeded && !s.updates_not_done.empty())
      std::erase(s.updates_not_done, std::string(s.updates_not_done.back()));
  } else {
    return;
  }
  const std::array<std::uint8_t, 1> shown = {0xFF};
  write_reply(reply, request, shown);
}

// True when an update shown since the last call failed, or was abandoned before its result,
// and no later attempt at the same firmware succeeded; starts the count afresh.
bool an_update_failed() {
  std::vector<std::string>& updates = shell().updates_not_done;
  const bool failed = !updates.empty();
  updates.clear();
  return failed;
}

// ---- The host callbacks ----

// A line's result as a host reads it: 0 (done) and 2 (done, the host refreshes its views) need
// no word on a console; -1 means the line was not run.
constexpr std::int32_t kRefreshViews = 2;
void show_result(std::int32_t result) {
  if (result == 0 || result == kRefreshViews) return;
  if (result == -1)
    print_own(
        "not run: the word is in neither command table (docs/COMMANDS.md lists them), or the "
        "target runs");
  else
    print_own("= " + std::to_string(result));
}

void send_reentries(std::string_view text) {
  shell_state& s = shell();
  if (!s.execute) return;
  // One line a text: entries of the same trigger go at the texts that hold it one after another.
  for (shell_options::reentry& r : s.options.reentries) {
    if (r.sent || text.find(r.trigger) == std::string_view::npos) continue;
    r.sent = true;
    print_own("sent during the line: " + r.line);
    show_result(s.execute(r.line.c_str()));
    return;
  }
}

// A terminal shows no trailing blanks; the library pads some lines (a REM's echo, listings) for
// its status window's columns. Blanks are held back until something other than a line end
// follows them, also across texts.
void write_without_trailing_blanks(std::string_view text) {
  std::size_t& held = shell().held_blanks;
  for (char c : text) {
    if (c == ' ') {
      ++held;
      continue;
    }
    if (c != '\n')
      for (; held > 0; --held) std::fputc(' ', stdout);
    held = 0;
    std::fputc(c, stdout);
  }
}

std::uint8_t host_log(const char* text) {
  if (!text) return 1;
  std::string_view t = text;
  if (t.empty()) return 1;
  if (shell().options.raw) {
    std::fwrite(t.data(), 1, t.size(), stdout);
  } else {
    if (t.front() == 'E' && !shell().line_open) std::fputs("error: ", stdout);
    write_without_trailing_blanks(t.substr(1));
  }
  shell().line_open = t.back() != '\n';
  std::fflush(stdout);
  note_library_text(t);
  send_reentries(t);
  return 1;
}

void host_profile_put(const char* section, const char* key, const char* value) {
  if (!section || !key || !value || !shell().settings) return;
  if (!shell().settings->put(section, key, value))
    complain("cannot write the settings file " + shell().options.ini);
}

void host_profile_get(const char* section, const char* key, std::int32_t size, char* buffer) {
  if (!section || !key || !buffer || size <= 0 || !shell().settings) return;
  std::optional<std::string> value = shell().settings->get(section, key);
  if (!value) return;
  std::size_t n = std::min(value->size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, value->data(), n);
  buffer[n] = '\0';
}

std::uint8_t host_connect() {
  const shell_options& o = shell().options;
  return !o.box_answers.empty() || o.power != power_answer::none;
}

void host_exchange(std::uint8_t* reply, const std::uint8_t* request) {
  if (!reply || !request) return;
  std::span<const std::uint8_t> frame(request, kFrameSize);
  std::span<std::uint8_t> answer(reply, kFrameSize);
  std::optional<std::span<const std::uint8_t>> payload = request_payload(frame);
  if (!payload) return;
  qdx::byte_reader r(*payload);
  std::uint16_t code = r.u16();
  r.u16();
  if (!r.ok()) return;
  if (code == kMessageDialog)
    answer_message_box(r, answer, frame);
  else if (code == kPowerDialog)
    answer_power_dialog(r, answer, frame);
  else if (code == kUpdateDialog)
    show_update_dialog(r, answer, frame);
  else if (code == kConnectionAssistant)
    explain_connection_assistant(r);
  else
    print_own("Hostwire request " + std::to_string(code) + " -> no answer");
}

// ---- The device record ----

// The record a host debugger keeps for the selected part: its number, the program counter after
// a connection, and the RAM ranges in which breakpoints can be planted.
qdx_host_device_record make_device_record(const shell_options& o) {
  qdx_host_device_record device{};
  std::size_t n = std::min(o.part.size(), sizeof device.part_number - 1);
  device.part_number[0] = static_cast<std::uint8_t>(n);
  std::memcpy(device.part_number + 1, o.part.data(), n);
  device.pc_start = o.pc_start;
  std::size_t ranges = std::min<std::size_t>(o.ram.size(), QDX_DEVICE_RAM_RANGES);
  device.ram_range_count = static_cast<std::uint16_t>(ranges);
  for (std::size_t i = 0; i < ranges; ++i) {
    device.ram_range_start[i] = o.ram[i].first;
    device.ram_range_end[i] = o.ram[i].last;
  }
  return device;
}

// The simulated part's number, reset address and program-space RAM, as its memory map has them.
bool take_simulated_part(std::string_view name, shell_options& o) {
  std::optional<qdx::sim::chip_config> chip = qdx::sim::chip_config_by_name(name);
  if (!chip) return false;
  o.part = chip->name;
  o.pc_start = static_cast<std::uint16_t>(chip->reset_vector);
  o.ram.clear();
  for (const qdx::sim::region& r : chip->regions)
    if (r.space == qdx::sim::mem_space::program && r.kind == qdx::sim::region_kind::ram)
      o.ram.push_back({r.first, r.last});
  return true;
}

std::optional<std::uint32_t> hex_number(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X") || text.starts_with("$"))
    text.remove_prefix(text.front() == '$' ? 1 : 2);
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// "FIRST-LAST" in hexadecimal program-word addresses.
std::optional<ram_range> parse_ram_range(std::string_view text) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return {};
  std::optional<std::uint32_t> first = hex_number(text.substr(0, dash));
  std::optional<std::uint32_t> last = hex_number(text.substr(dash + 1));
  if (!first || !last || *last < *first) return {};
  return ram_range{*first, *last};
}

// ---- Ctrl-C and the time limit ----

// What the session has been asked to do by Ctrl-C or the time limit. A command that waits (a
// run, a delay, a dump) ends at the key, which is pressed by a line sent from another thread
// while the line runs; a second request ends the session once the line is back, through
// close_interface; a third, while the library still has not come back, ends the process.
class line_watch {
 public:
  enum class ending { none, interrupt, time_limit };

  // SIGINT goes to this watch alone: it is blocked in every thread (those the library starts
  // inherit the mask) and read from a signal descriptor.
  bool start(execute_fn execute, double time_limit_s) {
    execute_ = execute;
    time_limit_ = std::chrono::duration<double>(time_limit_s);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) return false;
    signal_fd_ = signalfd(-1, &interrupt, SFD_CLOEXEC);
    wake_watch_ = eventfd(0, EFD_CLOEXEC);
    wake_reader_ = eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_watch_ < 0 || wake_reader_ < 0) return false;
    thread_ = std::thread([this] { watch(); });
    return true;
  }

  ~line_watch() {
    stop();
    for (int fd : {signal_fd_, wake_watch_, wake_reader_})
      if (fd >= 0) ::close(fd);
  }

  // Before the library goes: the watch calls into it.
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    poke(wake_watch_);
    if (thread_.joinable()) thread_.join();
  }

  void line_begins() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      running_ = true;
      requests_ = 0;
      cut_by_ = ending::none;
      started_ = std::chrono::steady_clock::now();
    }
    poke(wake_watch_);
  }
  // What pressed the key for the line, if anything did.
  ending line_ends() {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
    return cut_by_;
  }

  ending session_ending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ending_;
  }
  // Readable once the session is to end, so that a wait for input ends too.
  int reader_wake() const { return wake_reader_; }

 private:
  static void poke(int fd) {
    std::uint64_t one = 1;
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }

  // With the lock held: the time of the next request the limit makes, or nothing.
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const {
    if (!running_ || time_limit_.count() <= 0) return std::nullopt;
    return started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          time_limit_ * (requests_ + 1));
  }

  void watch() {
    for (;;) {
      int timeout_ms = -1;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return;
        if (auto deadline = next_deadline()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              *deadline - std::chrono::steady_clock::now());
          timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
      }
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_watch_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_watch_, &count, sizeof count);
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        [[maybe_unused]] auto n = ::read(signal_fd_, &info, sizeof info);
        request(ending::interrupt);
        continue;
      }
      bool due = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto deadline = next_deadline();
        due = deadline && std::chrono::steady_clock::now() >= *deadline;
      }
      if (due) request(ending::time_limit);
    }
  }

  void request(ending why) {
    std::unique_lock<std::mutex> hold(lock_);
    const char* what = why == ending::interrupt ? "interrupt" : "time limit";
    if (!running_) {
      // Nothing waits for the key: the session ends.
      if (ending_ == ending::none) ending_ = why;
      hold.unlock();
      complain(std::string(what) + ": the session ends");
      poke(wake_reader_);
      return;
    }
    ++requests_;
    if (requests_ == 1) {
      cut_by_ = why;
      hold.unlock();
      complain(std::string(what) + ": the key is pressed for the running line");
      // HELP runs nothing even when the line has just ended; while it runs it is the key.
      execute_("HELP");
      return;
    }
    if (requests_ == 2) {
      if (ending_ == ending::none) ending_ = why;
      hold.unlock();
      complain(std::string(what) + ": the session ends once the library returns");
      poke(wake_reader_);
      return;
    }
    hold.unlock();
    complain(std::string(what) + ": the library did not return; ended without close_interface");
    std::_Exit(why == ending::interrupt ? kInterruptedStatus : 1);
  }

 public:
  static constexpr int kInterruptedStatus = 128 + SIGINT;

 private:
  execute_fn execute_ = nullptr;
  std::chrono::duration<double> time_limit_{0};
  mutable std::mutex lock_;
  bool stopping_ = false;
  bool running_ = false;
  int requests_ = 0;
  ending cut_by_ = ending::none;
  ending ending_ = ending::none;
  std::chrono::steady_clock::time_point started_{};
  std::thread thread_;
  int signal_fd_ = -1;
  int wake_watch_ = -1;
  int wake_reader_ = -1;
};

// Lines of standard input, read so that a request to end the session also ends the wait.
class input_lines {
 public:
  explicit input_lines(int wake) : wake_(wake) {}
  std::optional<std::string> next() {
    for (;;) {
      std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (at_end_) {
        if (pending_.empty()) return std::nullopt;
        std::string line = std::move(pending_);
        pending_.clear();
        return line;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) at_end_ = true;
      if (n > 0) pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int wake_;
  std::string pending_;
  bool at_end_ = false;
};

// ---- The library ----

struct library_exports {
  decltype(&::init_interface) init = nullptr;
  decltype(&::special_features) special_features = nullptr;
  execute_fn execute = nullptr;
  decltype(&::close_interface) close = nullptr;
  decltype(&::get_register) get_register = nullptr;
};

// special_features code that attaches the trace callback.
constexpr std::uint32_t kAttachTraceCode = 0x77007700;

std::FILE*& trace_file() {
  static std::FILE* file = nullptr;
  return file;
}

// The library traces from its own threads too; each line goes out whole.
void write_trace_line(const char* line) {
  if (line) std::fprintf(trace_file(), "%s\n", line);
}

// ---- The shell's own lines ----

// The core registers a debugger's register view shows, by the library's register numbers.
struct register_name {
  std::string_view name;
  std::int32_t number;
};
constexpr std::array<register_name, 16> kShownRegisters = {{
    {"PC", 21}, {"SR", 18}, {"SP", 30}, {"A2", 0}, {"A1", 5}, {"A0", 4}, {"B1", 7}, {"B0", 6},
    {"X0", 14}, {"Y1", 13}, {"Y0", 12}, {"R0", 23}, {"R1", 24}, {"R2", 25}, {"R3", 26},
    {"N", 29},
}};
constexpr std::string_view kRegistersLine = ".registers";

// The register view through get_register, as a host debugger fills it; false when a register
// could not be read (its value is shown as "??????").
bool show_registers() {
  std::string text;
  bool ok = true;
  for (const register_name& r : kShownRegisters) {
    std::int32_t value = 0;
    // A register the library could not read shows no value, as a debugger's view greys it.
    char field[32] = "??????";
    if (shell().get_register(r.number, &value))
      std::snprintf(field, sizeof field, "%06X", static_cast<unsigned>(value) & 0xFFFFFFu);
    else
      ok = false;
    if (!text.empty()) text += ' ';
    text += std::string(r.name) + "=" + field;
  }
  end_open_line();
  std::printf("%s\n", text.c_str());
  if (!ok) print_own("a register could not be read");
  return ok;
}

std::string first_word(std::string_view line) {
  line = trimmed(line);
  std::string word(line.substr(0, line.find_first_of(" \t")));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// The words that ask the library to end the program: QUIT and EXIT always, GOEXIT once it has
// started the core (with or without the command tables' "_"). Such a line answers -1 and sets
// the error flag on purpose; the shell then ends its session, as a host should.
enum class exit_word { none, quit, goexit };
exit_word exit_word_of(std::string_view line) {
  std::string w = first_word(line);
  if (!w.empty() && w.front() == '_') w.erase(0, 1);
  if (w == "QUIT" || w == "EXIT") return exit_word::quit;
  if (w == "GOEXIT") return exit_word::goexit;
  return exit_word::none;
}

// One line of -c or standard input: false when it failed, that is when it was not run, left an
// error line or a failure's status line on the status output, set the shared record's error
// flag or was cut short by Ctrl-C or the time limit.
bool run_input_line(const std::string& line, const qdx_host_shared_record& shared,
                    line_watch& watch, bool echo, bool& quit) {
  if (echo && first_word(line) != "REM") {
    end_open_line();
    std::printf("> %s\n", line.c_str());
    std::fflush(stdout);
  }
  if (trimmed(line) == kRegistersLine) return show_registers();
  const std::size_t failures_before = shell().failure_lines;
  const bool flag_before = shared.error_flag != 0;
  watch.line_begins();
  std::int32_t result = shell().execute(line.c_str());
  line_watch::ending cut = watch.line_ends();
  bool flag_set = !flag_before && shared.error_flag != 0;
  exit_word exit = exit_word_of(line);
  if (exit != exit_word::none && result == -1 && flag_set && cut == line_watch::ending::none) {
    print_own(exit == exit_word::quit
                  ? "QUIT ends the session"
                  : "GOEXIT started the target and ends the session; the target runs on");
    quit = true;
    return shell().failure_lines == failures_before;
  }
  show_result(result);
  if (cut != line_watch::ending::none)
    print_own(std::string("the line was cut short by ") +
              (cut == line_watch::ending::interrupt ? "Ctrl-C" : "the time limit"));
  if (flag_set) print_own("the library set the error flag");
  const bool update_failed = an_update_failed();
  if (update_failed) print_own("the firmware update failed");
  return result >= 0 && cut == line_watch::ending::none && !flag_set && !update_failed &&
         shell().failure_lines == failures_before;
}

template <typename F>
bool resolve(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn) std::fprintf(stderr, "qdxhost: the library has no %s\n", name);
  return fn != nullptr;
}

void usage() {
  std::printf(
      "usage: qdxhost [--library PATH] [--ini PATH] [--trace FILE] [--raw] [--keep-going]\n"
      "               [-c LINE]... [--part NAME] [--ram FIRST-LAST]... [--pc-start ADDRESS]\n"
      "               [--simulated-part NAME] [--time-limit SECONDS]\n"
      "               [--answer-box BUTTON]... [--answer-power ok|cancel]\n"
      "               [--reenter TEXT LINE]...\n"
      "  Command lines come from -c, else from standard input, one per line; QUIT or\n"
      "  EXIT ends the session, and so does GOEXIT once it has started the target\n"
      "  (which runs on). The line .registers shows the core registers. Each line\n"
      "  is shown after \"> \" (not when typed at a terminal, nor a REM line, which the\n"
      "  library shows itself), then the library's texts (\"error: \" before an error\n"
      "  line). execute_command answers 0 or 2 (done; 2 asks a host to refresh its\n"
      "  views), which the shell does not show, or -1, shown as \"not run\" (the word is\n"
      "  in neither command table, or the target runs). docs/COMMANDS.md lists the\n"
      "  command words.\n"
      "  After a failed start-up (init_interface answers false, or a firmware update\n"
      "  failed or was abandoned) no line is run, unless --keep-going is given.\n"
      "  -c LINE             a command line; repeat for more (standard input is then\n"
      "                      not read)\n"
      "  --library PATH      the library to load\n"
      "  --ini PATH          settings file, read and written (a relative path is taken\n"
      "                      from the current directory); by default qdxhost/qdxhost.ini\n"
      "                      in $XDG_CONFIG_HOME, else in ~/.config, made at the first\n"
      "                      write\n"
      "  --trace FILE        write the library's trace lines to FILE (which driver\n"
      "                      libraries were tried where, the routines it runs)\n"
      "  --raw               print the library's texts with their U/E prefixes and as\n"
      "                      padded as the library sends them\n"
      "  --keep-going        run the lines after a failed start-up too\n"
      "  --part NAME         the device record's part number (breakpoints need a device\n"
      "                      record with RAM ranges)\n"
      "  --ram FIRST-LAST    a program-memory RAM range, hexadecimal word addresses,\n"
      "                      both included; repeat for up to 16\n"
      "  --pc-start ADDRESS  the program counter after a connection (hexadecimal)\n"
      "  --simulated-part NAME\n"
      "                      the device record of a simulated part (MC56F8013,\n"
      "                      MC56F8366, MC56F84789): its number, reset address and RAM\n"
      "  --time-limit SECONDS\n"
      "                      press the key for a line that runs longer (a run that\n"
      "                      never halts; at most a day); the line counts as failed.\n"
      "                      After twice the time the session ends once the line is\n"
      "                      back, after three times the shell ends at once\n"
      "  --answer-box B      answer message boxes with B (ok yes no cancel abort retry\n"
      "                      ignore all notoall yestoall); repeat for a sequence, the\n"
      "                      last one answers the rest\n"
      "  --answer-power A    answer power dialogs with ok or cancel\n"
      "  --reenter TEXT LINE send LINE from inside the log callback the first time a\n"
      "                      text of the library holds TEXT; one line a text, so that\n"
      "                      a repeated TEXT sends at its next texts\n"
      "  Without an --answer option the link is not offered and the library answers\n"
      "  its own questions. The firmware update dialog is shown in any case: its\n"
      "  title, versions and result, and the progress lines the library's status\n"
      "  output has not just shown.\n"
      "  Ctrl-C is the key a waiting command (GO, STEPFOR, DELAY, a dump) watches; a\n"
      "  second Ctrl-C, or one while no line runs, ends the session through\n"
      "  close_interface; a third ends the shell at once.\n"
      "  The exit status is 0 when the start-up and every line succeeded, 1 when the\n"
      "  start-up failed or a line was not run, wrote an error line or a status line\n"
      "  of a failure (\"Error - ...\", \"ERROR - ...\", \"Error: ...\" and the library's other\n"
      "  \"Error\" texts, \"FALSE. Failure evaluating symbol.\", \"Load aborted - ...\",\n"
      "  \" Verify error at address ...\", also where it continues a line; not a symbol\n"
      "  or file named Error, a REM line, nor an error line the next line says the\n"
      "  load goes on past: \"Ignoring type and continuing to load\"), set the\n"
      "  library's error flag, was cut by the time limit or ran a firmware update\n"
      "  that failed, 2 for a usage error, 130 when Ctrl-C ended the session.\n");
}

// A day: longer is no limit a script means.
constexpr double kLongestTimeLimitS = 86400;

struct option_kind {
  std::string_view name;
  int values;
};
constexpr std::array<option_kind, 16> kOptions = {{
    {"--help", 0},
    {"-h", 0},
    {"--raw", 0},
    {"--keep-going", 0},
    {"--library", 1},
    {"--ini", 1},
    {"--trace", 1},
    {"-c", 1},
    {"--reenter", 2},
    {"--part", 1},
    {"--ram", 1},
    {"--pc-start", 1},
    {"--simulated-part", 1},
    {"--time-limit", 1},
    {"--answer-box", 1},
    {"--answer-power", 1},
}};

// The options into o; a usage error's complaint, one line, or nothing.
std::optional<std::string> parse_options(int argc, char** argv, shell_options& o, bool& help) {
  bool ram_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto kind = std::find_if(kOptions.begin(), kOptions.end(),
                                   [&](const option_kind& k) { return k.name == arg; });
    if (kind == kOptions.end()) return "unknown option " + std::string(arg);
    if (argc - 1 - i < kind->values)
      return std::string(arg) + (kind->values == 1 ? " needs a value" : " needs TEXT and LINE");
    const std::string value = kind->values > 0 ? argv[i + 1] : "";
    const std::string bad = std::string(arg) + " " + value + ": ";
    i += kind->values;
    if (arg == "--help" || arg == "-h") {
      help = true;
      return std::nullopt;
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--keep-going") {
      o.keep_going = true;
    } else if (arg == "--library") {
      o.library = value;
    } else if (arg == "--ini") {
      o.ini = value;
    } else if (arg == "--trace") {
      o.trace = value;
    } else if (arg == "-c") {
      o.commands.push_back(value);
    } else if (arg == "--reenter") {
      o.reentries.push_back({value, argv[i]});
    } else if (arg == "--part") {
      o.part = value;
    } else if (arg == "--ram") {
      std::optional<ram_range> range = parse_ram_range(value);
      if (!range) return bad + "not a range FIRST-LAST of hexadecimal addresses";
      if (!ram_given) o.ram.clear();
      ram_given = true;
      o.ram.push_back(*range);
    } else if (arg == "--pc-start") {
      std::optional<std::uint32_t> pc = hex_number(value);
      if (!pc || *pc > 0xFFFF) return bad + "not a hexadecimal address up to FFFF";
      o.pc_start = static_cast<std::uint16_t>(*pc);
    } else if (arg == "--simulated-part") {
      if (!take_simulated_part(value, o))
        return bad + "not a simulated part (MC56F8013, MC56F8366, MC56F84789)";
    } else if (arg == "--time-limit") {
      char* end = nullptr;
      o.time_limit_s = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(o.time_limit_s > 0) ||
          o.time_limit_s > kLongestTimeLimitS)
        return bad + "not a number of seconds above 0 and up to 86400";
    } else if (arg == "--answer-box") {
      std::optional<std::uint16_t> flag = button_flag(value);
      if (!flag) return bad + "not a button: " + button_text(0xFFFF);
      o.box_answers.push_back(*flag);
    } else if (arg == "--answer-power") {
      if (value == "ok")
        o.power = power_answer::ok;
      else if (value == "cancel")
        o.power = power_answer::cancel;
      else
        return bad + "neither ok nor cancel";
    }
  }
  if (o.ram.size() > QDX_DEVICE_RAM_RANGES)
    return "more than " + std::to_string(QDX_DEVICE_RAM_RANGES) + " RAM ranges";
  // RAM ranges without a part number still make a device record.
  if (o.part.empty() && !o.ram.empty()) o.part = "UNKNOWN";
  return std::nullopt;
}

// Why the start-up failed, as the library last said it.
std::string startup_failure_reason() {
  const shell_state& s = shell();
  if (!s.first_error.empty()) return s.first_error;
  if (!s.last_status.empty()) return s.last_status;
  return "the library gave no reason";
}

}  // namespace

int main(int argc, char** argv) {
  shell_state& s = shell();
  bool help = false;
  if (std::optional<std::string> complaint = parse_options(argc, argv, s.options, help)) {
    complain(*complaint + " (see qdxhost --help)");
    return 2;
  }
  if (help) {
    usage();
    return 0;
  }
  const bool ini_given = !s.options.ini.empty();
  if (!ini_given) s.options.ini = default_settings_file();
  if (s.options.ini.empty()) {
    s.options.ini = kSettingsFileName;
    complain("no home folder: the settings are kept in ./" + std::string(kSettingsFileName));
  }
  // Taken from where the user stands, whatever the library does with the current directory.
  std::error_code error;
  std::filesystem::path ini = std::filesystem::absolute(s.options.ini, error);
  if (!error) s.options.ini = ini.string();
  s.settings.emplace(s.options.ini, !ini_given);

  void* handle = dlopen(s.options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    complain(dlerror());
    return 1;
  }
  library_exports lib;
  if (!resolve(handle, "init_interface", lib.init) ||
      !resolve(handle, "execute_command", lib.execute) ||
      !resolve(handle, "close_interface", lib.close) ||
      !resolve(handle, "get_register", lib.get_register) ||
      !resolve(handle, "special_features", lib.special_features)) {
    dlclose(handle);
    return 1;
  }
  // Kept open until the library is gone: its finalisation may still trace.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, std::fclose);
  if (!s.options.trace.empty()) {
    trace.reset(std::fopen(s.options.trace.c_str(), "w"));
    if (!trace) {
      complain("cannot write the trace file " + s.options.trace);
      dlclose(handle);
      return 1;
    }
    trace_file() = trace.get();
    lib.special_features(kAttachTraceCode, 1, reinterpret_cast<void*>(&write_trace_line));
  }

  qdx_host_callback_record record{};
  qdx_host_shared_record shared{};
  qdx_host_device_record device = make_device_record(s.options);
  record.host_log_fn = host_log;
  record.host_profile_put_fn = host_profile_put;
  record.host_profile_get_fn = host_profile_get;
  record.host_connect_fn = host_connect;
  record.host_exchange_fn = host_exchange;
  record.shared_record = &shared;
  if (!s.options.part.empty()) shared.device_record = &device;

  s.execute = lib.execute;
  s.get_register = lib.get_register;
  line_watch watch;
  if (!watch.start(lib.execute, s.options.time_limit_s)) {
    complain("cannot watch for Ctrl-C");
    dlclose(handle);
    return 1;
  }
  bool started = lib.init(&record) != 0;
  if (started)
    print_own("init_interface = true");
  else
    print_own("init_interface = false (" + startup_failure_reason() + ")");
  if (an_update_failed()) {
    print_own("the firmware update failed: the start-up counts as failed");
    started = false;
  }
  std::size_t failed_lines = 0;
  bool quit = false;
  const bool typed = s.options.commands.empty() && ::isatty(STDIN_FILENO);
  auto ended = [&] { return quit || watch.session_ending() != line_watch::ending::none; };
  if (!started && !s.options.keep_going) {
    // As a debugger that finds no probe: nothing the lines would say could be true of a target.
    print_own("no line is run after a failed start-up (--keep-going runs them)");
  } else if (!s.options.commands.empty()) {
    for (const std::string& line : s.options.commands) {
      if (ended()) break;
      if (!run_input_line(line, shared, watch, true, quit)) ++failed_lines;
    }
  } else {
    input_lines input(watch.reader_wake());
    while (!ended()) {
      if (typed) {
        std::fputs("qdx> ", stdout);
        std::fflush(stdout);
      }
      std::optional<std::string> line = input.next();
      if (!line || ended()) break;
      if (!run_input_line(*line, shared, watch, !typed, quit)) ++failed_lines;
    }
  }
  lib.close();
  watch.stop();
  print_own("close_interface");
  if (failed_lines > 0)
    print_own(std::to_string(failed_lines) + (failed_lines == 1 ? " line" : " lines") + " failed");
  dlclose(handle);
  const line_watch::ending ended_by = watch.session_ending();
  if (ended_by == line_watch::ending::interrupt) return line_watch::kInterruptedStatus;
  if (ended_by == line_watch::ending::time_limit) return 1;
  return started && failed_lines == 0 ? 0 : 1;
}
