#include "platform/diagnostic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qdx::platform {

namespace {

constexpr mode_t kNewFileMode = 0600;
// Text is written in pieces of this size, so that a dump of a large database is not one write
// per line.
constexpr std::size_t kBufferLimit = 64 * 1024;

std::string error_text(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  return std::strerror(error);
}

}  // namespace

diagnostic_file::diagnostic_file(std::string path) : path_(std::move(path)) {
  // Non-blocking, so that a FIFO planted under the name cannot hold the open.
  int fd = ::open(path_.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                  kNewFileMode);
  if (fd < 0) {
    fail(error_text(errno));
    return;
  }
  struct stat info {};
  std::string refused;
  if (::fstat(fd, &info) != 0)
    refused = error_text(errno);
  else if (!S_ISREG(info.st_mode))
    refused = "it is not a plain file";
  else if (info.st_uid != ::geteuid())
    refused = "it belongs to another user";
  else if (info.st_nlink != 1)
    refused = "it has another name (a hard link)";
  else if (::ftruncate(fd, 0) != 0)
    refused = error_text(errno);
  if (!refused.empty()) {
    ::close(fd);
    fail(refused);
    return;
  }
  fd_ = fd;
}

diagnostic_file::~diagnostic_file() {
  close();
}

bool diagnostic_file::write(std::string_view text) {
  if (!ok()) return false;
  buffer_.append(text);
  return buffer_.size() < kBufferLimit || flush_buffer();
}

bool diagnostic_file::flush_buffer() {
  std::size_t done = 0;
  while (done < buffer_.size() && ok()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? error_text(errno) : "nothing was written");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return ok();
}

bool diagnostic_file::close() {
  if (fd_ < 0) return failure_.empty();
  flush_buffer();
  if (::close(fd_) != 0 && failure_.empty()) fail(error_text(errno));
  fd_ = -1;
  return failure_.empty();
}

void diagnostic_file::fail(std::string reason) {
  if (failure_.empty()) failure_ = reason.empty() ? "unknown error" : std::move(reason);
}

std::string diagnostic_file::failure_text() const {
  return "Warning - " + path_ + " could not be written (" + failure_ + ").";
}

}  // namespace qdx::platform
