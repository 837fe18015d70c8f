// A forked child process for tests of what processes share: the child runs a body with the
// library state it inherited and talks to the parent through two pipes of 64-bit words. A
// child never returns into the test program: it ends with _exit.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

class child_channel {
 public:
  child_channel(int in, int out) : in_(in), out_(out) {}
  void say(std::uint64_t word) const {
    if (::write(out_, &word, sizeof word) != sizeof word) ::_exit(101);
  }
  // Blocks until the parent sends a word; ends the child when the parent is gone.
  std::uint64_t hear() const {
    std::uint64_t word = 0;
    if (::read(in_, &word, sizeof word) != sizeof word) ::_exit(102);
    return word;
  }

 private:
  int in_;
  int out_;
};

class child_process {
 public:
  // Words a child commonly says.
  static constexpr std::uint64_t kReady = 0x5245'4144'59ull;

  explicit child_process(const std::function<void(const child_channel&)>& body) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      body(child_channel(down[0], up[1]));
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
  }
  ~child_process() {
    kill();
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(std::uint64_t word) const {
    [[maybe_unused]] auto n = ::write(to_child_, &word, sizeof word);
  }
  // The child's next word, or nothing when it ended or stayed silent for the time-out.
  std::optional<std::uint64_t> next(int timeout_ms = 10'000) const {
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::uint64_t word = 0;
    if (::read(from_child_, &word, sizeof word) != sizeof word) return std::nullopt;
    return word;
  }
  bool alive() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Waits for the child to end by itself; its exit code, or -1.
  int join() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends the child at once, as a crash would, and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};
