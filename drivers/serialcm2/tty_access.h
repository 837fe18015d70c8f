// The serial library's reach to a terminal device: its node and its modem lines. The library
// uses the system's calls; its tests put a model of Linux's tty layer in their place (a real
// pseudo-terminal for the bytes, modem lines that the open raises and a hang-up drops).
#pragma once

namespace qdx::serialcm2 {

struct tty_access {
  // A descriptor opened read-write, non-blocking, not as the controlling terminal; -1 fails.
  int (*open)(const char* path);
  void (*close)(int fd);
  // The TIOCM_* bits; false for a device without modem lines.
  bool (*get_modem)(int fd, int& bits);
  bool (*set_modem)(int fd, int bits, bool on);
};

// Null puts the system's calls back.
void set_tty_access(const tty_access* access);

}  // namespace qdx::serialcm2
