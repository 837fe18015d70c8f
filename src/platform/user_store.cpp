#include "platform/user_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/unit_state.h"

namespace qdx::platform {

namespace {

constexpr std::string_view kStoreFolder = "/qdxdsc";
constexpr std::string_view kStoreFile = "/registry";
// A hand-kept file of a few values; anything larger is not ours.
constexpr std::uintmax_t kMaxStoreBytes = 64 * 1024;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

// The path is the process's choice, made before the library starts (tests and the host shell
// point the store elsewhere) and kept across loads, so the state is made on first use.
struct user_store_state {
  std::mutex path_lock;
  std::string override_path;
};
constinit unit_state<user_store_state> state;

std::string absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct store_value {
  std::string key;
  std::string name;
  std::string value;
};

// A regular file of this user that no one else may write.
bool trusted_file(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         static_cast<std::uintmax_t>(info.st_size) <= kMaxStoreBytes;
}

std::vector<store_value> read_store() {
  std::vector<store_value> values;
  std::string path = user_store_path();
  if (path.empty() || !trusted_file(path)) return values;
  std::ifstream in(path);
  std::string line;
  std::string key;
  while (std::getline(in, line)) {
    std::string_view text = strip(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[') {
      std::size_t close = text.find(']');
      key =
          close == std::string_view::npos ? std::string() : std::string(text.substr(1, close - 1));
      continue;
    }
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || key.empty()) continue;
    values.push_back(
        {key, std::string(strip(text.substr(0, eq))), std::string(strip(text.substr(eq + 1)))});
  }
  return values;
}

// The values of one key, a repeated name dropped after its first value.
std::vector<store_value> key_values(std::string_view key) {
  std::vector<store_value> all = read_store();
  std::vector<store_value> out;
  std::unordered_set<std::string> seen;
  for (store_value& v : all) {
    if (!same_name(v.key, key)) continue;
    std::string folded = v.name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(std::move(folded)).second) out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> find_value(std::string_view key, std::string_view name) {
  for (const store_value& v : read_store()) {
    if (same_name(v.key, key) && same_name(v.name, name)) return v.value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  int base = kDecimalBase;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = kHexBase;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : base == kHexBase && std::isxdigit(static_cast<unsigned char>(c))
                    ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                    : -1;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string user_store_default_path() {
  std::string config = absolute_env("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = absolute_env("HOME");
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + std::string(kStoreFolder) + std::string(kStoreFile);
}

void set_user_store_path(std::string path) {
  user_store_state& s = state.get();
  std::lock_guard<std::mutex> hold(s.path_lock);
  s.override_path = std::move(path);
}

std::string user_store_path() {
  {
    user_store_state& s = state.get();
    std::lock_guard<std::mutex> hold(s.path_lock);
    if (!s.override_path.empty()) return s.override_path;
  }
  return user_store_default_path();
}

std::optional<std::uint32_t> user_store_integer(std::string_view key, std::string_view name) {
  std::optional<std::string> text = find_value(key, name);
  if (!text) return std::nullopt;
  return parse_unsigned(*text);
}

std::optional<std::string> user_store_text(std::string_view key, std::string_view name) {
  return find_value(key, name);
}

std::int32_t user_store_value_count(std::string_view key) {
  return static_cast<std::int32_t>(key_values(key).size());
}

std::vector<std::pair<std::string, std::string>> user_store_values(std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (store_value& v : key_values(key)) out.emplace_back(std::move(v.name), std::move(v.value));
  return out;
}

void user_store_init() {}

void user_store_fini() {
  if (!state.exists()) return;
  bool chosen = false;
  {
    user_store_state& s = state.get();
    std::lock_guard<std::mutex> hold(s.path_lock);
    chosen = !s.override_path.empty();
  }
  if (!chosen) state.release();
}

}  // namespace qdx::platform
