#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qdx::platform {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The entry of dir whose name matches without regard to case; empty when none does.
std::string loose_match(const fs::path& dir, std::string_view component) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return {};
  std::vector<std::string> matches;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (same_letters(name, component)) matches.push_back(std::move(name));
  }
  if (matches.empty()) return {};
  return *std::min_element(matches.begin(), matches.end());
}

}  // namespace

std::string native_path(std::string_view system_path) {
  bool absolute = !system_path.empty() && is_separator(system_path.front());
  std::vector<std::string_view> components;
  std::size_t i = 0;
  while (i < system_path.size()) {
    while (i < system_path.size() && is_separator(system_path[i])) ++i;
    std::size_t start = i;
    while (i < system_path.size() && !is_separator(system_path[i])) ++i;
    if (i > start) components.push_back(system_path.substr(start, i - start));
  }

  fs::path built = absolute ? fs::path("/") : fs::path();
  bool exists_so_far = true;
  for (std::string_view component : components) {
    fs::path exact = built / std::string(component);
    std::error_code ec;
    bool special = component == "." || component == "..";
    if (special || !exists_so_far || fs::exists(exact, ec)) {
      built = exact;
      continue;
    }
    std::string match = loose_match(built, component);
    if (match.empty()) {
      built = exact;
      exists_so_far = false;
    } else {
      built /= match;
    }
  }
  if (built.empty()) return absolute ? "/" : std::string();
  return built.string();
}

}  // namespace qdx::platform
