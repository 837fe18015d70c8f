// Driver libraries loaded by file name: from the library's own directory first, then by the bare
// name through the system's search path. Entries are found by name; the handle closes itself.
#pragma once

#include <string>
#include <string_view>

namespace qdx::platform {

class shared_library {
 public:
  shared_library() = default;
  ~shared_library() { close(); }
  shared_library(const shared_library&) = delete;
  shared_library& operator=(const shared_library&) = delete;
  shared_library(shared_library&& other) noexcept;
  shared_library& operator=(shared_library&& other) noexcept;

  // Loads `file` (a path, or a bare name the search path resolves), closing any earlier one.
  // False with the system's reason in last_error() when it does not load.
  bool open(const std::string& file);
  void close() noexcept;
  [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
  // The entry's address, null when the library lacks it (reason in last_error()).
  void* entry(const char* name);
  // The file the system mapped for this library, empty when none is loaded.
  [[nodiscard]] std::string mapped_file() const;
  [[nodiscard]] const std::string& last_error() const { return last_error_; }

 private:
  void* handle_ = nullptr;
  std::string last_error_;
};

// `file_name` in the directory of the library (or program) this code is linked into.
std::string own_directory_file(std::string_view file_name);

}  // namespace qdx::platform
