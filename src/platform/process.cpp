#include "platform/process.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qdx::platform {

void sleep_ms(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string library_file_path() {
  Dl_info info{};
  // Any symbol of this object names the object it lives in.
  if (dladdr(reinterpret_cast<void*>(&library_file_path), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

std::string library_directory() {
  std::string path = library_file_path();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The directory part of a path keeps its last "/", as the system's path rule does.
  return path.substr(0, slash + 1);
}

std::uint32_t current_thread_id() {
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::string user_name(std::uint32_t uid) {
  constexpr std::size_t kRecordRoom = 4096;
  std::vector<char> room(kRecordRoom);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, room.data(), room.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace qdx::platform
