// qdxhost: drives libqdxdsc.so the way a host debugger does. It loads the library with dlopen,
// hands it a host record (a log that prints status and error text, settings kept in an INI file,
// a Hostwire link that answers dialogs as the options say), calls init_interface, runs command
// lines from -c or standard input through execute_command and ends with close_interface.
//
// Standard output carries the library's texts and the results; the shell's own complaints go to
// standard error. The exit status is 0 when the start-up and every line succeeded, 1 otherwise,
// 2 for a usage error.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Keeps the file's lines as they are, so comments and order survive a write.
class ini_file {
 public:
  explicit ini_file(std::string path) : path_(std::move(path)) {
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
    std::string temporary = path_ + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      for (const std::string& line : lines_) out << line << '\n';
      out.flush();
      if (!out) return false;
    }
    return std::rename(temporary.c_str(), path_.c_str()) == 0;
  }

  std::string path_;
  std::vector<std::string> lines_;
};

// ---- Hostwire: dialogs answered from the options ----

constexpr std::size_t kFrameSize = QDX_HOSTWIRE_BUFFER_SIZE;
constexpr std::size_t kHeaderSize = 23;
constexpr std::array<std::uint8_t, 3> kRequestMarker = {0xAA, 0x55, 0x01};
constexpr std::array<std::uint8_t, 3> kReplyMarker = {0xBB, 0x66, 0x01};
constexpr std::size_t kSequenceOffset = 7;
constexpr std::uint16_t kPowerDialog = 2;
constexpr std::uint16_t kMessageDialog = 4;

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

struct shell_options {
  std::string library = QDX_DEFAULT_LIBRARY;
  std::string ini = "qdxhost.ini";
  std::vector<std::string> commands;
  bool raw = false;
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
};

struct shell_state {
  shell_options options;
  std::optional<ini_file> settings;
  std::size_t boxes_answered = 0;
  bool line_open = false;
  decltype(&::execute_command) execute = nullptr;
  decltype(&::get_register) get_register = nullptr;
  // The library's first error line and last status line, the reason shown for a failed start-up:
  // the first error names the cause, the later ones its consequences.
  std::string text_line;
  bool text_is_error = false;
  std::string first_error;
  std::string last_status;
};

shell_state& shell() {
  static shell_state s;
  return s;
}

// Our own lines start on a fresh line even when the library left its text open.
void print_own(const std::string& text) {
  if (shell().line_open) std::fputc('\n', stdout);
  shell().line_open = false;
  std::printf("qdxhost: %s\n", text.c_str());
  std::fflush(stdout);
}

void complain(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qdxhost: %s\n", text.c_str());
}

// Keeps the library's first whole error line and its last status line; bells are dropped.
void note_library_text(std::string_view t) {
  shell_state& s = shell();
  if (s.text_line.empty()) s.text_is_error = t.front() == 'E';
  for (char c : t.substr(1)) {
    if (c == '\n') {
      std::string line(trimmed(s.text_line));
      if (line.empty()) {
      } else if (!s.text_is_error) {
        s.last_status = line;
      } else if (s.first_error.empty()) {
        s.first_error = line;
      }
      s.text_line.clear();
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

// ---- The host callbacks ----

std::int32_t run_line(decltype(&::execute_command) execute, const std::string& line) {
  std::int32_t result = execute(line.c_str());
  print_own("execute_command \"" + line + "\" = " + std::to_string(result));
  return result;
}

void send_reentries(std::string_view text) {
  shell_state& s = shell();
  if (!s.execute) return;
  for (shell_options::reentry& r : s.options.reentries) {
    if (r.sent || text.find(r.trigger) == std::string_view::npos) continue;
    r.sent = true;
    run_line(s.execute, r.line);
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
    std::fwrite(t.data() + 1, 1, t.size() - 1, stdout);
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
  else
    print_own("Hostwire request " + std::to_string(code) + " -> no answer");
}

// ---- The library ----

struct library_exports {
  decltype(&::init_interface) init = nullptr;
  decltype(&::execute_command) execute = nullptr;
  decltype(&::close_interface) close = nullptr;
  decltype(&::get_register) get_register = nullptr;
};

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
// could not be read.
bool show_registers() {
  std::string text;
  bool ok = true;
  for (const register_name& r : kShownRegisters) {
    std::int32_t value = 0;
    if (!shell().get_register(r.number, &value)) ok = false;
    char field[32];
    std::snprintf(field, sizeof field, "%s=%06X", std::string(r.name).c_str(),
                  static_cast<unsigned>(value) & 0xFFFFFFu);
    if (!text.empty()) text += ' ';
    text += field;
  }
  if (shell().line_open) std::fputc('\n', stdout);
  shell().line_open = false;
  std::printf("%s\n", text.c_str());
  print_own(std::string(kRegistersLine) + (ok ? " = ok" : " = failed"));
  return ok;
}

std::string first_word(std::string_view line) {
  line = trimmed(line);
  std::string word(line.substr(0, line.find_first_of(" \t")));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// QUIT and EXIT (with or without the command tables' "_") end the session.
bool ends_session(std::string_view line) {
  std::string w = first_word(line);
  return w == "QUIT" || w == "EXIT" || w == "_QUIT" || w == "_EXIT";
}

// One line of -c or standard input: false when it failed.
bool run_input_line(const std::string& line, bool& quit) {
  if (trimmed(line) == kRegistersLine) return show_registers();
  std::int32_t result = run_line(shell().execute, line);
  if (ends_session(line)) {
    quit = true;
    return true;
  }
  return result >= 0;
}

template <typename F>
bool resolve(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn) std::fprintf(stderr, "qdxhost: the library has no %s\n", name);
  return fn != nullptr;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: qdxhost [--library PATH] [--ini PATH] [--raw] [-c LINE]...\n"
               "               [--answer-box BUTTON]... [--answer-power ok|cancel]\n"
               "               [--reenter TEXT LINE]...\n"
               "  Command lines come from -c, else from standard input, one per line; QUIT or\n"
               "  EXIT ends the session. The line .registers shows the core registers.\n"
               "  --library PATH      the library to load\n"
               "  --ini PATH          settings file, read and written (default ./qdxhost.ini;\n"
               "                      a relative path is taken from the current directory)\n"
               "  --raw               print the library's texts with their U/E prefixes\n"
               "  --answer-box B      answer message boxes with B (ok yes no cancel abort retry\n"
               "                      ignore all notoall yestoall); repeat for a sequence, the\n"
               "                      last one answers the rest\n"
               "  --answer-power A    answer power dialogs with ok or cancel\n"
               "  --reenter TEXT LINE send LINE from inside the log callback the first time a\n"
               "                      text of the library holds TEXT\n"
               "  Without an --answer option the link is not offered and the library answers\n"
               "  its own questions.\n"
               "  The exit status is 0 when the start-up and every line succeeded, else 1.\n");
}

enum class parse_result { run, help, usage_error };

parse_result parse_options(int argc, char** argv, shell_options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      return parse_result::help;
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--library" && has_value) {
      o.library = argv[++i];
    } else if (arg == "--ini" && has_value) {
      o.ini = argv[++i];
    } else if (arg == "-c" && has_value) {
      o.commands.emplace_back(argv[++i]);
    } else if (arg == "--reenter" && i + 2 < argc) {
      o.reentries.push_back({argv[i + 1], argv[i + 2]});
      i += 2;
    } else if (arg == "--answer-box" && has_value) {
      std::optional<std::uint16_t> flag = button_flag(argv[++i]);
      if (!flag) return parse_result::usage_error;
      o.box_answers.push_back(*flag);
    } else if (arg == "--answer-power" && has_value) {
      std::string_view a = argv[++i];
      if (a == "ok")
        o.power = power_answer::ok;
      else if (a == "cancel")
        o.power = power_answer::cancel;
      else
        return parse_result::usage_error;
    } else {
      return parse_result::usage_error;
    }
  }
  return parse_result::run;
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
  switch (parse_options(argc, argv, s.options)) {
    case parse_result::help:
      usage(stdout);
      return 0;
    case parse_result::usage_error:
      usage(stderr);
      return 2;
    case parse_result::run:
      break;
  }
  // Taken from where the user stands, whatever the library does with the current directory.
  std::error_code error;
  std::filesystem::path ini = std::filesystem::absolute(s.options.ini, error);
  if (!error) s.options.ini = ini.string();
  s.settings.emplace(s.options.ini);

  void* handle = dlopen(s.options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    complain(dlerror());
    return 1;
  }
  library_exports lib;
  if (!resolve(handle, "init_interface", lib.init) ||
      !resolve(handle, "execute_command", lib.execute) ||
      !resolve(handle, "close_interface", lib.close) ||
      !resolve(handle, "get_register", lib.get_register)) {
    dlclose(handle);
    return 1;
  }

  qdx_host_callback_record record{};
  qdx_host_shared_record shared{};
  record.host_log_fn = host_log;
  record.host_profile_put_fn = host_profile_put;
  record.host_profile_get_fn = host_profile_get;
  record.host_connect_fn = host_connect;
  record.host_exchange_fn = host_exchange;
  record.shared_record = &shared;

  s.execute = lib.execute;
  s.get_register = lib.get_register;
  bool started = lib.init(&record) != 0;
  if (started)
    print_own("init_interface = true");
  else
    print_own("init_interface = false (" + startup_failure_reason() + ")");
  bool all_lines_ok = true;
  bool quit = false;
  if (!s.options.commands.empty()) {
    for (const std::string& line : s.options.commands) {
      if (!run_input_line(line, quit)) all_lines_ok = false;
      if (quit) break;
    }
  } else {
    for (std::string line; !quit && std::getline(std::cin, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!run_input_line(line, quit)) all_lines_ok = false;
    }
  }
  lib.close();
  print_own("close_interface");
  // QUIT sets the flag on purpose, through the library's own way out.
  if (shared.error_flag && !quit) print_own("the library set the error flag");
  dlclose(handle);
  return started && all_lines_ok ? 0 : 1;
}
