// Whether a file the library reads or loads by its own choice of path (an update image, a
// driver library beside it) could have been put there or changed by another user, and the one
// open of the file that was judged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qdx::platform {

// Where a walk ended. trusted: the file's real path (no link at its end) and which file lay
// there; missing: nothing is under the name (or a folder on the way is missing); otherwise
// `reason` says why the file may not be used, in parentheses, as "(others may write to it)".
struct file_judgement {
  bool trusted = false;
  bool missing = false;
  std::string reason;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  off_t size = 0;
};

// The name (a native path) walked as the system resolves it: a regular file that belongs to the
// user (or to root, who owns a system-wide installation) and that no one else may write, in
// folders that are all the same (a folder of root's with the sticky bit, such as /tmp, may be
// writable by all: nobody can replace what lies in it); every folder passed on the way counts,
// and every link met must belong to the user or root and lie in such a folder (whoever may
// change a link chooses the file).
file_judgement judge_file(const std::string& native_path);

// The judged file opened read-only without following a link, without waiting on a FIFO or a
// device and close-on-exec; the open file itself must still be a regular file the rule trusts,
// at most size_limit bytes long (else `reason` is too_long) and the one the walk judged (the
// same device, inode and change time). -1 with `reason` (as judge_file gives it) otherwise.
// The caller closes the descriptor.
int open_judged_file(const file_judgement& judged, std::uint64_t size_limit,
                     std::string_view too_long, std::string& reason);

// Closes the descriptor it holds when it goes.
class owned_descriptor {
 public:
  explicit owned_descriptor(int fd) : fd_(fd) {}
  ~owned_descriptor();
  owned_descriptor(const owned_descriptor&) = delete;
  owned_descriptor& operator=(const owned_descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release();

 private:
  int fd_;
};

// The rule for the file the walk ends at, also for a descriptor's fstat: empty when trusted.
std::string file_refusal(const struct stat& info);

}  // namespace qdx::platform
