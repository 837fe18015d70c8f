// A server for OpenOCD's remote_bitbang protocol on a loopback TCP port, driving the pins of
// a simulated chip. One client at a time; each byte is one request:
//   '0'-'7'  set TCK (4), TMS (2), TDI (1)
//   'R'      read TDO, answered with '0' or '1'
//   'r'-'u'  TRST (2) and SRST (1), asserted when set
//   'B' 'b'  blink on/off (ignored)    'Q' quit (the client closes)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "chip/chip.h"

namespace qdx::sim {

class remote_bitbang_server {
 public:
  explicit remote_bitbang_server(chip& target);
  ~remote_bitbang_server();
  remote_bitbang_server(const remote_bitbang_server&) = delete;
  remote_bitbang_server& operator=(const remote_bitbang_server&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free one. False with a reason on failure.
  bool listen(std::uint16_t port, std::string& error);
  std::uint16_t port() const { return port_; }

  // Serves clients one after the other until stop() or, with once, the first client's end.
  // Returns the count of clients served.
  unsigned serve(bool once);
  // Safe from another thread or a signal handler.
  void stop();

  // Requests of a kind the protocol has but the chip has no use for (SWD, sleep).
  std::uint64_t ignored_requests() const { return ignored_; }
  // Called on the serving thread after each client has gone (quit or closed).
  void on_client_end(std::function<void()> f) { client_end_ = std::move(f); }

 private:
  bool serve_client(int fd);
  chip& chip_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::uint64_t ignored_ = 0;
  std::function<void()> client_end_;
};

}  // namespace qdx::sim
