#include "platform/paths.h"

#include <sys/stat.h>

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

std::vector<std::string_view> components_of(std::string_view system_path) {
  std::vector<std::string_view> components;
  std::size_t i = 0;
  while (i < system_path.size()) {
    while (i < system_path.size() && is_separator(system_path[i])) ++i;
    std::size_t start = i;
    while (i < system_path.size() && !is_separator(system_path[i])) ++i;
    if (i > start) components.push_back(system_path.substr(start, i - start));
  }
  return components;
}

bool is_special(std::string_view component) {
  return component == "." || component == "..";
}

std::string lower_letters(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool names_a_file(const std::string& native) {
  struct stat info {};
  return ::stat(native.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void append_component(std::string& built, std::string_view component) {
  if (built.empty() || built.back() != '/') built += '/';
  built += component;
}

}  // namespace

std::string native_path(std::string_view system_path) {
  bool absolute = !system_path.empty() && is_separator(system_path.front());
  const std::vector<std::string_view> components = components_of(system_path);

  fs::path built = absolute ? fs::path("/") : fs::path();
  bool exists_so_far = true;
  for (std::string_view component : components) {
    fs::path exact = built / std::string(component);
    std::error_code ec;
    bool special = is_special(component);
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

directory_cache::listing& directory_cache::listing_of(const std::string& directory) {
  auto [at, fresh] = listings_.try_emplace(directory);
  listing& l = at->second;
  if (!fresh) return l;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return l;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A link, or an entry whose type the listing does not tell, is followed when first asked.
    std::error_code type_ec;
    fs::file_type type = it->symlink_status(type_ec).type();
    bool plain = !type_ec && type != fs::file_type::symlink && type != fs::file_type::unknown &&
                 type != fs::file_type::none && type != fs::file_type::not_found;
    auto [letters, added] = l.by_letters.try_emplace(lower_letters(name), name);
    if (!added && name < letters->second) letters->second = name;
    l.names.emplace(std::move(name), plain ? reach::yes : reach::unknown);
  }
  if (ec) {
    // A listing cut short would hide names: ask the file system for each instead.
    l.names.clear();
    l.by_letters.clear();
    return l;
  }
  l.read = true;
  return l;
}

directory_cache::resolved directory_cache::resolve(std::string_view system_path) {
  const std::vector<std::string_view> components = components_of(system_path);
  resolved r;
  const bool absolute = !system_path.empty() && is_separator(system_path.front());
  if (absolute) {
    r.name = "/";
  } else if (!components.empty()) {
    // The current directory's entries are read under its full name, which a change of the
    // current directory does not make stale.
    std::error_code ec;
    r.name = fs::current_path(ec).string();
    if (ec || r.name.empty()) {
      r.name = platform::native_path(system_path);
      r.uncached = true;
      return r;
    }
  }
  std::string& built = r.name;
  for (std::string_view component : components) {
    if (is_special(component) || r.missing) {
      append_component(built, component);
      continue;
    }
    listing& l = listing_of(built);
    const std::size_t directory_end = built.size();
    append_component(built, component);
    if (!l.read) {
      // As native_path: the exact name, else no match below an unlisted directory.
      std::error_code ec;
      if (!fs::exists(built, ec)) r.missing = true;
      continue;
    }
    auto exact = l.names.find(component);
    if (exact != l.names.end()) {
      if (exact->second == reach::unknown) {
        std::error_code ec;
        exact->second = fs::exists(built, ec) ? reach::yes : reach::no;
      }
      if (exact->second == reach::yes) continue;
    }
    auto loose = l.by_letters.find(lower_letters(component));
    if (loose == l.by_letters.end()) {
      r.missing = true;
      continue;
    }
    built.resize(directory_end);
    append_component(built, loose->second);
  }
  return r;
}

std::string directory_cache::native_path(std::string_view system_path) {
  return resolve(system_path).name;
}

bool directory_cache::file_exists(std::string_view system_path) {
  const resolved r = resolve(system_path);
  if (r.uncached) return names_a_file(r.name);
  // A component matched nothing: the name does not exist.
  if (r.missing || r.name.empty()) return false;
  struct stat info {};
  if (::stat(r.name.c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
  // Gone since its directory was read, or behind a directory that lists but cannot be entered:
  // the uncached answer.
  return names_a_file(platform::native_path(system_path));
}

}  // namespace qdx::platform
