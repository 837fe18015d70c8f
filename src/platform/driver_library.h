// A driver library loaded at run time by file name, its entries resolved by name. A name with a
// directory opens that file; a bare name is looked up on the loader's search path. The handle is
// freed when the object is closed or destroyed.
#pragma once

#include <string>

namespace qdx::platform {

class driver_library {
 public:
  driver_library() = default;
  ~driver_library() { close(); }
  driver_library(const driver_library&) = delete;
  driver_library& operator=(const driver_library&) = delete;

  // Closes what was open first; false when the file does not load.
  bool open(const std::string& file_name);
  void close();
  bool is_open() const { return handle_ != nullptr; }
  // Null when the library is not open or has no such entry.
  void* entry(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace qdx::platform
