// Driver libraries loaded by file name: from the library's own directory first, then by the bare
// name through the system's search path. A library named by a path is the library's own choice
// of file: it is loaded only when judge_file trusts it (the user's or root's, writable by no one
// else, the folders and links on the way too), from one open of the file judged. Entries are
// found by name; the handle closes itself.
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
  // False with the system's reason in last_error() when it does not load; a path the trust rule
  // refuses is not opened at all: refused() tells it, last_error() says why, and the observer
  // hears of it.
  bool open(const std::string& file);
  [[nodiscard]] bool refused() const { return refused_; }
  void close() noexcept;
  [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
  // The entry's address, null when the library lacks it (reason in last_error()).
  void* entry(const char* name);
  // The file the system mapped for this library (for a path, the real path judged), empty when
  // none is loaded.
  [[nodiscard]] std::string mapped_file() const;
  [[nodiscard]] const std::string& last_error() const { return last_error_; }

 private:
  bool open_judged(const std::string& file);

  void* handle_ = nullptr;
  int fd_ = -1;  // the judged file, held while it is loaded so that its name stays its own
  std::string judged_path_;
  std::string last_error_;
  bool refused_ = false;
};

// Told of every library file the trust rule refused, with the reason in parentheses; called on
// the loader's thread.
using refused_library_observer = void (*)(const std::string& file, const std::string& reason);
void set_refused_library_observer(refused_library_observer observer);

// `file_name` in the directory of the library (or program) this code is linked into.
std::string own_directory_file(std::string_view file_name);

}  // namespace qdx::platform
