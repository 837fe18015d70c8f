#include "platform/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qdx::platform {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr uid_t kRoot = 0;
// As many links as the system itself follows in one name before it gives up (ELOOP).
constexpr int kMostLinks = 40;

bool trusted_owner(uid_t owner) {
  return owner == geteuid() || owner == kRoot;
}

file_judgement refused(std::string reason) {
  file_judgement judged;
  judged.reason = std::move(reason);
  return judged;
}

// One folder on the way; empty when trusted.
std::string folder_refusal(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return "(its folder " + folder + " cannot be examined)";
  if (!trusted_owner(info.st_uid)) return "(its folder " + folder + " belongs to another user)";
  // Only the system's shared folders (/tmp) are excepted: they lie above private folders and
  // cannot be avoided. A sticky folder of the user's that others may write is refused like any
  // other, as others may still add names to it (a hard link to another of the user's files
  // would pass every check of the file).
  const bool shared_sticky = info.st_uid == kRoot && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & kOthersWrite) != 0 && !shared_sticky)
    return "(others may write to its folder " + folder + ")";
  return {};
}

// A path's parts onto the walk's stack, the first on top.
void push_parts(std::vector<std::string>& pending, std::string_view path) {
  const std::size_t below = pending.size();
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > from) pending.emplace_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(below), pending.end());
}

// A link met on the walk, in the folder the walk stands in (judged when it was entered): whoever
// owns a link chooses what it names, so it must be the user's or root's. What it names goes
// onto the walk, from the root when it begins with one. Empty when followed.
std::string follow_link(const std::string& path, const struct stat& info, std::string& at,
                        std::vector<std::string>& pending, int links) {
  if (!trusted_owner(info.st_uid)) return "(its link " + path + " belongs to another user)";
  std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || links > kMostLinks)
    return "(its link " + path + " cannot be followed)";
  target.resize(static_cast<std::size_t>(n));
  if (target.starts_with('/')) at.clear();
  push_parts(pending, target);
  return {};
}

std::string real_path(const std::string& native) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The same file: a file removed may leave its inode number to the next one made, which has a
// change time of its own.
bool same_file(const struct stat& info, const file_judgement& judged) {
  return info.st_dev == judged.device && info.st_ino == judged.inode &&
         info.st_ctim.tv_sec == judged.changed.tv_sec &&
         info.st_ctim.tv_nsec == judged.changed.tv_nsec;
}

}  // namespace

owned_descriptor::~owned_descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int owned_descriptor::release() {
  return std::exchange(fd_, -1);
}

std::string file_refusal(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "(it is no regular file)";
  if (!trusted_owner(info.st_uid)) return "(it belongs to another user)";
  if ((info.st_mode & kOthersWrite) != 0) return "(others may write to it)";
  return {};
}

// The name resolved one part at a time, as the system resolves it, so that every folder passed
// and every link met is judged, not only the folders of the file it names.
file_judgement judge_file(const std::string& native) {
  std::vector<std::string> pending;
  std::string at;  // the real folder reached so far; empty for the root
  push_parts(pending, native);
  if (!native.starts_with('/')) {
    const std::string cwd = real_path(".");
    if (cwd.empty()) return refused("(it cannot be examined)");
    push_parts(pending, cwd);
  }
  if (std::string why = folder_refusal("/"); !why.empty()) return refused(std::move(why));
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      at.erase(std::min(at.size(), at.rfind('/')));
      continue;
    }
    std::string path = at + "/" + part;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      file_judgement judged = refused("(it cannot be examined)");
      judged.missing = errno == ENOENT;
      return judged;
    }
    if (S_ISLNK(info.st_mode)) {
      std::string why = follow_link(path, info, at, pending, ++links);
      if (!why.empty()) return refused(std::move(why));
    } else if (pending.empty()) {
      if (std::string why = file_refusal(info); !why.empty()) return refused(std::move(why));
      file_judgement judged;
      judged.trusted = true;
      judged.path = std::move(path);
      judged.device = info.st_dev;
      judged.inode = info.st_ino;
      judged.changed = info.st_ctim;
      judged.size = info.st_size;
      return judged;
    } else if (!S_ISDIR(info.st_mode)) {
      break;
    } else if (std::string why = folder_refusal(path); !why.empty()) {
      return refused(std::move(why));
    } else {
      at = std::move(path);
    }
  }
  return refused("(it cannot be examined)");
}

int open_judged_file(const file_judgement& judged, std::uint64_t size_limit,
                     std::string_view too_long, std::string& reason) {
  // The walk left no link at the end; the open follows none there either. Non-blocking, so that
  // a FIFO or a device put under the name cannot hold the open.
  owned_descriptor fd(
      ::open(judged.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    reason = error == ELOOP ? "(it became a link after it was examined)"
                            : "(it cannot be opened: " + std::string(std::strerror(error)) + ")";
    return -1;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    reason = "(it cannot be examined)";
    return -1;
  }
  reason = file_refusal(info);
  if (!reason.empty()) return -1;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > size_limit) {
    reason = too_long;
    return -1;
  }
  // Whatever the name holds now, only the file the walk judged is used.
  if (!same_file(info, judged)) {
    reason = "(it is no longer the file that was examined)";
    return -1;
  }
  return fd.release();
}

}  // namespace qdx::platform
