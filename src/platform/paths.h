// The file-system boundary for path texts. The system builds and shows paths with "\" between
// directories; only the name handed to the file system here uses "/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qdx::platform {

// The file-system name of a system path text: "\" and "/" both separate, runs of them count as
// one. When the exact name does not exist, each component that is missing is matched against
// its directory's entries without regard to letter case (the first in name order wins); a
// component with no match is kept as written, so a file can still be created under it.
std::string native_path(std::string_view system_path);

// The file-system names of system paths, as native_path gives them, over what each directory
// held when this cache first read it: many names in few directories cost a directory read once,
// not one per component and name. Its answers are a fresh read's while the directories it read
// stay as they were; its owner clears it when they may have changed.
class directory_cache {
 public:
  // As native_path; a relative path is made full under the current directory.
  std::string native_path(std::string_view system_path);
  // Whether that name is an existing entry that is not a directory. A file found is confirmed on
  // the file system itself, so one removed since is not found; a file created since in a
  // directory already read is found only after clear.
  bool file_exists(std::string_view system_path);
  void clear() noexcept { listings_.clear(); }

 private:
  enum class reach : std::uint8_t { unknown, yes, no };
  struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  struct listing {
    bool read = false;  // false: it could not be listed, and its entries are asked one by one
    // Every name, with whether it leads to something (a link may lead nowhere).
    std::unordered_map<std::string, reach, name_hash, std::equal_to<>> names;
    // The names' letters in lower case -> the first such name in name order.
    std::unordered_map<std::string, std::string> by_letters;
  };
  struct resolved {
    std::string name;
    bool missing = false;   // a component matched no entry
    bool uncached = false;  // the current directory could not be named
  };
  listing& listing_of(const std::string& directory);
  resolved resolve(std::string_view system_path);
  std::unordered_map<std::string, listing> listings_;
};

}  // namespace qdx::platform
