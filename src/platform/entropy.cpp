#include "platform/entropy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <array>
#include <cstdio>
#include <string_view>

namespace qdx::platform {

bool random_bytes(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // The registry asks this at every touch, under its lock: one read into a buffer on the stack.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buffer;
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buffer.data(), static_cast<std::size_t>(n));
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so fields are counted
  // from the last ')'. The start time is field 22, the 20th after the name.
  constexpr int kFieldsAfterName = 20;
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return std::nullopt;
  for (int field = 0; field < kFieldsAfterName; ++field) {
    at = stat.find_first_not_of(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    if (field + 1 < kFieldsAfterName) at = stat.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  auto [end, error] = std::from_chars(stat.data() + at, stat.data() + stat.size(), ticks);
  if (error != std::errc() || end == stat.data() + at) return std::nullopt;
  return ticks;
}

bool process_alive(std::uint32_t pid, std::uint64_t start_time) {
  if (pid == 0) return false;
  if (std::optional<std::uint64_t> started = process_start_time(pid))
    return start_time == 0 || *started == start_time;
  // Without /proc only the id can be asked after; a process of another user still answers.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qdx::platform
