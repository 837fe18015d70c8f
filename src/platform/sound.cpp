#include "platform/sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace qdx::platform {

namespace {

constexpr char kBell = '\a';

struct sound_state {
  std::atomic<bool> double_installed{false};
  std::atomic<std::uint32_t> double_count{0};
};

sound_state state;

}  // namespace

void message_beep() {
  if (state.double_installed) {
    ++state.double_count;
    return;
  }
  // The host owns stdout and stderr; the bell goes to the terminal itself, if any.
  int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, &kBell, 1);
  ::close(fd);
}

void beep_double_install() {
  state.double_count = 0;
  state.double_installed = true;
}

std::uint32_t beep_double_count() {
  return state.double_count;
}

void beep_double_remove() {
  state.double_installed = false;
}

}  // namespace qdx::platform
