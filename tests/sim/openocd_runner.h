// Running the independent peer: the remote_bitbang server on a free loopback port for a
// simulated chip, and OpenOCD (or any program) with a time limit and its output kept.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote_bitbang.h"

extern char** environ;

namespace simtest {

using qdx::sim::chip;
using qdx::sim::remote_bitbang_server;
namespace fs = std::filesystem;

inline constexpr auto openocd_time_limit = std::chrono::seconds(60);

// The server on a free loopback port, serving one client on its own thread.
class served_chip {
 public:
  explicit served_chip(chip& c) : server_(c) {
    listening_ = server_.listen(0, error_);
    if (listening_) {
      thread_ = std::thread([this] {
        server_.serve(true);
        served_.set_value();
      });
    }
  }
  ~served_chip() { finish(); }
  // Called once the client has gone: what it sent before it went is still in the socket, and
  // on a loaded machine the serving thread may lag far behind, so the server is stopped only
  // when it has not seen the client's end within a generous limit (a client that never came).
  void finish() {
    if (!thread_.joinable()) return;
    if (served_.get_future().wait_for(kClientEndLimit) != std::future_status::ready)
      server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  bool listening() const { return listening_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr auto kClientEndLimit = std::chrono::seconds(20);
  std::string error_;
  remote_bitbang_server server_;
  bool listening_ = false;
  std::promise<void> served_;
  std::thread thread_;
};

// On the PATH, or where the distribution puts it (a test runner may pass a short PATH).
inline std::string find_openocd() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/usr/local/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "openocd";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

struct run_result {
  bool finished = false;
  int status = -1;
  std::string output;
};

// Runs a program with a time limit; stdout and stderr go to one text.
inline run_result run_bounded(const std::vector<std::string>& argv, const fs::path& log) {
  run_result r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  auto deadline = std::chrono::steady_clock::now() + openocd_time_limit;
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.finished = true;
      r.status = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  return r;
}

// The TCK cycles of `body` in an OpenOCD session on the chip after its halt: a run with it less a
// run without it (both end with a read, which makes OpenOCD run whatever it still has queued).
// False when a run failed, or when the run with the body does not print `expect`.
inline bool openocd_body_tck(chip& c, const std::string& openocd, const std::string& body,
                             std::uint64_t& tck, const std::string& expect = "") {
  fs::path dir = fs::temp_directory_path() / ("qdx_openocd_tck_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::uint64_t counts[2] = {};
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    served_chip served(c);
    if (!served.listening()) break;
    std::uint64_t before = c.record().tck_cycles();
    fs::path script = dir / "session.tcl";
    std::ofstream(script) << "adapter driver remote_bitbang\nremote_bitbang port " << served.port()
                          << "\nremote_bitbang host 127.0.0.1\n"
                          << "source [find target/dsp568013.cfg]\ninit\nhalt\n"
                          << (i == 0 ? "" : body) << "read_memory 0x200000 16 1\nshutdown\n";
    run_result r = run_bounded({openocd, "-f", script.string()}, dir / "log");
    served.finish();
    ok = r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 &&
         (i == 0 || r.output.find(expect) != std::string::npos);
    counts[i] = c.record().tck_cycles() - before;
  }
  fs::remove_all(dir);
  tck = counts[1] - counts[0];
  return ok && counts[1] != 0;
}

}  // namespace simtest
