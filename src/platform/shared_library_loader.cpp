#include "platform/shared_library_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/process.h"
#include "platform/trusted_file.h"

namespace qdx::platform {

namespace {

// RTLD_LOCAL: a driver's names never stand in for another library's.
constexpr int kOpenMode = RTLD_NOW | RTLD_LOCAL;
// Names of descriptors tried before a load gives up finding one no loaded library carries.
constexpr int kMostNames = 64;

constinit std::atomic<refused_library_observer> observer{nullptr};

std::string take_dl_error() {
  const char* reason = dlerror();
  return reason ? std::string(reason) : std::string("unknown error");
}

std::string descriptor_name(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Whether the mapping that holds the address comes from this file (/proc/self/maps gives each
// mapping's device and inode).
bool mapped_from(const void* address, dev_t device, ino_t inode) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool same = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t first = 0;
    std::uintptr_t end = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    std::uintmax_t node = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %ju", &first, &end,
                    &major_number, &minor_number, &node) != 5)
      continue;
    if (at < first || at >= end) continue;
    same = major_number == major(device) && minor_number == minor(device) && node == inode;
    break;
  }
  std::fclose(maps);
  return same;
}

// Whether the loaded library was mapped from this file.
bool loaded_from(void* handle, dev_t device, ino_t inode) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
         mapped_from(map->l_ld, device, inode);
}

}  // namespace

shared_library::shared_library(shared_library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      judged_path_(std::move(other.judged_path_)),
      last_error_(std::move(other.last_error_)),
      refused_(other.refused_) {}

shared_library& shared_library::operator=(shared_library&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    judged_path_ = std::move(other.judged_path_);
    last_error_ = std::move(other.last_error_);
    refused_ = other.refused_;
  }
  return *this;
}

bool shared_library::open(const std::string& file) {
  close();
  last_error_.clear();
  refused_ = false;
  if (file.find('/') != std::string::npos) return open_judged(file);
  handle_ = dlopen(file.c_str(), kOpenMode);
  if (!handle_) last_error_ = take_dl_error();
  return handle_ != nullptr;
}

bool shared_library::open_judged(const std::string& file) {
  const file_judgement judged = judge_file(file);
  if (judged.missing) {
    last_error_ = file + ": cannot open shared object file: No such file or directory";
    return false;
  }
  std::string reason = judged.reason;
  int fd = -1;
  if (judged.trusted)
    fd = open_judged_file(judged, std::numeric_limits<std::uint64_t>::max(), {}, reason);
  if (fd < 0) {
    refused_ = true;
    last_error_ = file + ": another user could have put it there or changed it " + reason;
    if (refused_library_observer tell = observer.load()) tell(file, reason);
    return false;
  }
  // The loader takes a library already loaded under the same name (or from the same file)
  // without opening anything: under a descriptor's name once used for another file, the
  // descriptor takes a name of its own.
  for (int tries = 0;;) {
    void* holder = dlopen(descriptor_name(fd).c_str(), kOpenMode | RTLD_NOLOAD);
    if (holder == nullptr) break;
    const bool judged_one = loaded_from(holder, judged.device, judged.inode);
    // The probe's own reference goes again; the library found stays as its owner left it.
    dlclose(holder);
    if (judged_one) break;
    const int next = ++tries < kMostNames ? ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1) : -1;
    ::close(fd);
    fd = next;
    if (fd < 0) {
      last_error_ = file + ": no descriptor name free to load it by";
      return false;
    }
  }
  handle_ = dlopen(descriptor_name(fd).c_str(), kOpenMode);
  if (!handle_) {
    last_error_ = take_dl_error();
    ::close(fd);
    return false;
  }
  // The descriptor names the judged file; the mapped library must be it.
  if (!loaded_from(handle_, judged.device, judged.inode)) {
    dlclose(handle_);
    handle_ = nullptr;
    ::close(fd);
    last_error_ = file + ": the library loaded is not the file that was examined";
    return false;
  }
  fd_ = fd;
  judged_path_ = judged.path;
  return true;
}

void shared_library::close() noexcept {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  judged_path_.clear();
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
  if (fd_ >= 0) return judged_path_;
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

void set_refused_library_observer(refused_library_observer tell) {
  observer.store(tell);
}

std::string own_directory_file(std::string_view file_name) {
  std::string path = library_directory();
  if (path.empty() || path.back() != '/') path += '/';
  path += file_name;
  return path;
}

}  // namespace qdx::platform
