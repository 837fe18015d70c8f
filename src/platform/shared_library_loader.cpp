#include "platform/shared_library_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <utility>

#include "platform/process.h"

namespace qdx::platform {

namespace {

std::string take_dl_error() {
  const char* reason = dlerror();
  return reason ? std::string(reason) : std::string("unknown error");
}

}  // namespace

shared_library::shared_library(shared_library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), last_error_(std::move(other.last_error_)) {}

shared_library& shared_library::operator=(shared_library&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    last_error_ = std::move(other.last_error_);
  }
  return *this;
}

bool shared_library::open(const std::string& file) {
  close();
  last_error_.clear();
  // RTLD_LOCAL: a driver's names never stand in for another library's.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) last_error_ = take_dl_error();
  return handle_ != nullptr;
}

void shared_library::close() noexcept {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void* shared_library::entry(const char* name) {
  if (!handle_) return nullptr;
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) last_error_ = take_dl_error();
  return address;
}

std::string shared_library::mapped_file() const {
  if (!handle_) return {};
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

std::string own_directory_file(std::string_view file_name) {
  std::string path = library_directory();
  if (path.empty() || path.back() != '/') path += '/';
  path += file_name;
  return path;
}

}  // namespace qdx::platform
