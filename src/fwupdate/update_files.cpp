#include "fwupdate/update_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <new>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "platform/paths.h"
#include "platform/trusted_file.h"

namespace qdx {

namespace {

constexpr char kAnyOne = '?';
constexpr char kAnyRun = '*';
constexpr char kPeriod = '.';
constexpr std::uint32_t kVersionLimit = 0xFFFF;

// What one read of a name gave: its bytes, or why there are none (empty when nothing was there).
struct read_outcome {
  file_bytes bytes;
  std::string refusal;
};

struct update_files_state {
  std::function<void(std::string_view)> judged_hook;
  int scope_depth = 0;
  std::map<std::string, read_outcome, std::less<>> read_in_scope;  // by the name as given
  std::set<std::string, std::less<>> told_in_scope;                 // refusals said
  std::string last_read;  // the name of the latest read and why it gave nothing
  std::string last_refusal;
};

constinit unit_state<update_files_state> state;

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// The line that says a file was not used and why, naming it as the file system does, so that
// the user can look at it.
std::string refusal_line(std::string_view what, std::string_view why) {
  return "Update file not used: " + platform::native_path(what) + " " + std::string(why);
}

void trace_refusal(std::string_view what, std::string_view why) {
  if (trace_enabled()) trace_line(refusal_line(what, why));
}

class directory_listing {
 public:
  explicit directory_listing(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~directory_listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  directory_listing(const directory_listing&) = delete;
  directory_listing& operator=(const directory_listing&) = delete;
  bool open() const { return dir_ != nullptr; }
  const dirent* next() { return ::readdir(dir_); }

 private:
  DIR* dir_;
};

// A '.' before a wildcard or at the end takes a period, or nothing at the end of the name.
bool optional_period(std::string_view pattern, std::size_t p) {
  return pattern[p] == kPeriod &&
         (p + 1 == pattern.size() || pattern[p + 1] == kAnyOne || pattern[p + 1] == kAnyRun);
}

bool match_from(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n) {
  while (p < pattern.size()) {
    const char c = pattern[p];
    const bool name_left = n < name.size();
    if (c == kAnyRun) {
      for (std::size_t k = n; k <= name.size(); ++k) {
        if (match_from(pattern, p + 1, name, k)) return true;
      }
      return false;
    }
    if (c == kAnyOne) {
      if (!name_left || name[n] == kPeriod) {
        // At a period or the end the rest of this run of '?' matches nothing.
        while (p < pattern.size() && pattern[p] == kAnyOne) ++p;
        continue;
      }
    } else if (optional_period(pattern, p)) {
      if (name_left && name[n] != kPeriod) return false;
      ++p;
      if (name_left) ++n;
      continue;
    } else if (!name_left || upper_char(name[n]) != upper_char(c)) {
      return false;
    }
    ++p;
    ++n;
  }
  return n == name.size();
}

// Up to `room` bytes from the descriptor's start; false on a read error.
bool read_from(int fd, std::vector<std::uint8_t>& into, std::size_t room) {
  into.resize(room);
  std::size_t have = 0;
  while (have < room) {
    const ssize_t got = ::read(fd, into.data() + have, room - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  into.resize(have);
  return true;
}

bool within_limit(off_t size, std::uint64_t size_limit) {
  return size >= 0 && static_cast<std::uint64_t>(size) <= size_limit;
}

constexpr std::string_view kTooLong = "(it is longer than any update can use)";

platform::file_judgement judged_name(std::string_view system_path) {
  return platform::judge_file(platform::native_path(system_path));
}

// The file's bytes, or the line that says why there are none.
read_outcome open_and_read(std::string_view system_path, std::uint64_t size_limit) {
  read_outcome out;
  const auto refuse = [&](std::string_view why) {
    trace_refusal(system_path, why);
    out.refusal = refusal_line(system_path, why);
    return std::move(out);
  };
  const platform::file_judgement judged = judged_name(system_path);
  if (judged.missing) {
    trace_refusal(system_path, "(it is not there)");
    return out;
  }
  if (!judged.trusted) return refuse(judged.reason);
  // A file too long is refused unopened.
  if (!within_limit(judged.size, size_limit)) return refuse(kTooLong);
  if (state->judged_hook) state->judged_hook(system_path);
  std::string why;
  const platform::owned_descriptor fd(platform::open_judged_file(judged, size_limit, kTooLong, why));
  if (fd.get() < 0) return refuse(why);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refuse("(it cannot be examined)");
  const auto size = static_cast<std::size_t>(info.st_size);
  std::vector<std::uint8_t> bytes;
  try {
    // One byte more than its size shows a file that grows while it is read.
    if (!read_from(fd.get(), bytes, size + 1)) return refuse("(it cannot be read)");
  } catch (const std::bad_alloc&) {
    return refuse("(no room to read it)");
  }
  if (bytes.size() != size) return refuse("(it changed while it was read)");
  out.bytes = file_bytes(std::move(bytes));
  return out;
}

// Each refusal is said once within a scope.
void tell_refusal(const std::string& line) {
  update_files_state& s = *state;
  if (s.scope_depth > 0) {
    if (s.told_in_scope.contains(line)) return;
    try {
      s.told_in_scope.insert(line);
    } catch (const std::bad_alloc&) {
    }
  }
  status_line(line);
}

}  // namespace

bool update_pattern_matches(std::string_view pattern, std::string_view name) {
  return match_from(pattern, 0, name, 0);
}

bool update_file_version(std::string_view name, std::uint16_t& version) {
  version = 0;
  std::size_t dot = name.rfind(kPeriod);
  if (dot == std::string_view::npos) return false;
  short_string text = trim_both(name.substr(dot + 1));
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text.view()) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kVersionLimit) return false;
  }
  version = static_cast<std::uint16_t>(value);
  return true;
}

update_file_choice newest_update_file(std::string_view pattern) {
  update_file_choice best;
  std::size_t cut = pattern.size();
  while (cut > 0 && !is_separator(pattern[cut - 1])) --cut;
  const std::string_view directory = pattern.substr(0, cut);
  const std::string_view name_pattern = pattern.substr(cut);
  if (name_pattern.empty()) return best;

  const std::string native_directory =
      directory.empty() ? std::string(".") : platform::native_path(directory);
  directory_listing listing(native_directory);
  if (!listing.open()) return best;
  std::vector<std::string> names;
  while (const dirent* entry = listing.next()) {
    std::string_view name = entry->d_name;
    if (update_pattern_matches(name_pattern, name)) names.emplace_back(name);
  }
  // The order of a Windows listing: by name, letter case aside.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    short_string ua = upper_case(a);
    short_string ub = upper_case(b);
    return ua.view() != ub.view() ? ua.view() < ub.view() : a < b;
  });
  struct passed_over {
    std::uint16_t version;
    std::string line;
  };
  std::vector<passed_over> refused;
  for (const std::string& name : names) {
    std::uint16_t version = 0;
    if (!update_file_version(name, version) || version <= best.version) continue;
    const std::string file = std::string(directory) + name;
    struct stat info {};
    const std::string native = native_directory + "/" + name;
    if (::stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const platform::file_judgement judged = judged_name(file);
    if (!judged.trusted) {
      trace_refusal(file, judged.reason);
      refused.push_back({version, refusal_line(file, judged.reason)});
      continue;
    }
    best.version = version;
    best.file = file;
  }
  // A file put in place that would have been taken, had it been trusted.
  for (const passed_over& p : refused) {
    if (p.version > best.version) tell_refusal(p.line);
  }
  return best;
}

bool update_file_trusted(std::string_view system_path) {
  const platform::file_judgement judged = judged_name(system_path);
  if (!judged.trusted) trace_refusal(system_path, judged.reason);
  return judged.trusted;
}

file_bytes read_update_file(std::string_view system_path, std::uint64_t size_limit) {
  update_files_state& s = *state;
  const auto keep_last = [&](const read_outcome& outcome) {
    s.last_read = system_path;
    s.last_refusal = outcome.refusal;
  };
  if (s.scope_depth > 0) {
    auto it = s.read_in_scope.find(system_path);
    if (it != s.read_in_scope.end()) {
      keep_last(it->second);
      return it->second.bytes;
    }
  }
  read_outcome outcome = open_and_read(system_path, size_limit);
  keep_last(outcome);
  if (s.scope_depth > 0) {
    try {
      s.read_in_scope.emplace(std::string(system_path), outcome);
    } catch (const std::bad_alloc&) {
      // Not kept: a later read opens the file again and judges it afresh.
    }
  }
  return std::move(outcome.bytes);
}

std::string update_file_refusal(std::string_view system_path) {
  const update_files_state& s = *state;
  return s.last_read == system_path ? s.last_refusal : std::string();
}

std::string update_file_refusal_or(std::string_view system_path, std::string_view otherwise) {
  std::string line = update_file_refusal(system_path);
  return line.empty() ? std::string(otherwise) : line;
}

update_file_scope::update_file_scope() {
  ++state->scope_depth;
}

update_file_scope::~update_file_scope() {
  if (!state.exists()) return;
  update_files_state& s = *state;
  if (--s.scope_depth == 0) {
    s.read_in_scope.clear();
    s.told_in_scope.clear();
  }
}

void set_update_file_judged_hook(std::function<void(std::string_view)> hook) {
  state->judged_hook = std::move(hook);
}

void update_files_init() {
  state.create();
}

void update_files_fini() {
  state.release();
}

}  // namespace qdx
