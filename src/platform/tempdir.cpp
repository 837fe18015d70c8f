#include "platform/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/named_shm.h"

namespace qdx::platform {

namespace {

constexpr mode_t kPrivateMode = S_IRWXU;
constexpr mode_t kOthersMask = S_IRWXG | S_IRWXO;
constexpr const char* kSystemTemp = "/tmp";
constexpr const char* kDirectoryPrefix = "/qdxdsc-";

std::string absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// A directory reached without following a link, owned by this user.
bool owned_directory(const std::string& path, struct stat& info) {
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

bool usable_runtime_dir(const std::string& path) {
  struct stat info {};
  return owned_directory(path, info) && (info.st_mode & kOthersMask) == 0;
}

// Makes the per-user directory or accepts an existing one that is provably ours.
bool make_private_dir(const std::string& path) {
  if (mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (!owned_directory(path, info)) return false;
  if ((info.st_mode & kOthersMask) == 0) return true;
  // Narrow it through a descriptor, so that the object checked is the one changed.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  bool ok = fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev &&
            opened.st_ino == info.st_ino && fchmod(fd, kPrivateMode) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string private_temp_directory() {
  std::string runtime = absolute_env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && usable_runtime_dir(runtime)) return with_slash(runtime);

  std::string base = absolute_env("TMPDIR");
  if (base.empty()) base = kSystemTemp;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string own = base + kDirectoryPrefix + std::to_string(geteuid());
  if (!make_private_dir(own)) {
    // Another user who made the name first keeps the folder from this user: say so.
    note_foreign_holder(own);
    return {};
  }
  return with_slash(own);
}

}  // namespace qdx::platform
