#include "platform/driver_library.h"

#include <dlfcn.h>

namespace qdx::platform {

bool driver_library::open(const std::string& file_name) {
  close();
  // Local binding: a driver's symbols never stand in for the library's own.
  handle_ = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle_ != nullptr;
}

void driver_library::close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* driver_library::entry(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace qdx::platform
