#include "fwupdate/update_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/strkit.h"
#include "core/trace.h"
#include "platform/paths.h"

namespace qdx {

namespace {

constexpr char kAnyOne = '?';
constexpr char kAnyRun = '*';
constexpr char kPeriod = '.';
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr uid_t kRoot = 0;
constexpr std::uint32_t kVersionLimit = 0xFFFF;

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

void refusal(std::string_view what, std::string_view why) {
  if (trace_enabled())
    trace_line("Update file not used: " + std::string(what) + " " + std::string(why));
}

bool trusted_owner(uid_t owner) {
  return owner == geteuid() || owner == kRoot;
}

// One folder above an update file.
bool folder_trusted(const std::string& folder, std::string_view file) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    refusal(file, "(its folder " + folder + " cannot be examined)");
    return false;
  }
  if (!trusted_owner(info.st_uid)) {
    refusal(file, "(its folder " + folder + " belongs to another user)");
    return false;
  }
  const bool shared_sticky = info.st_uid == kRoot && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & kOthersWrite) != 0 && !shared_sticky) {
    refusal(file, "(others may write to its folder " + folder + ")");
    return false;
  }
  return true;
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

std::string real_path(const std::string& native) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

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
  for (const std::string& name : names) {
    std::uint16_t version = 0;
    if (!update_file_version(name, version) || version <= best.version) continue;
    const std::string file = std::string(directory) + name;
    struct stat info {};
    const std::string native = native_directory + "/" + name;
    if (::stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (!update_file_trusted(file)) continue;
    best.version = version;
    best.file = file;
  }
  return best;
}

bool update_file_trusted(std::string_view system_path) {
  const std::string real = real_path(platform::native_path(system_path));
  struct stat info {};
  if (real.empty() || ::stat(real.c_str(), &info) != 0) {
    refusal(system_path, "(it cannot be examined)");
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    refusal(system_path, "(it is no regular file)");
    return false;
  }
  if (!trusted_owner(info.st_uid)) {
    refusal(system_path, "(it belongs to another user)");
    return false;
  }
  if ((info.st_mode & kOthersWrite) != 0) {
    refusal(system_path, "(others may write to it)");
    return false;
  }
  for (std::size_t slash = real.rfind('/'); slash != std::string::npos && slash > 0;
       slash = real.rfind('/', slash - 1)) {
    if (!folder_trusted(real.substr(0, slash), system_path)) return false;
  }
  return folder_trusted("/", system_path);
}

}  // namespace qdx
