#include "remote_bitbang.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qdx::sim {
namespace {

constexpr char write_first = '0';
constexpr char write_last = '7';
constexpr unsigned pin_tck = 4, pin_tms = 2, pin_tdi = 1;
constexpr char reset_first = 'r';
constexpr char reset_last = 'u';
constexpr unsigned reset_trst = 2, reset_srst = 1;
constexpr char request_read = 'R';
constexpr char request_quit = 'Q';
constexpr char blink_on = 'B', blink_off = 'b';

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

remote_bitbang_server::remote_bitbang_server(chip& target) : chip_(target) {
  if (::pipe(wake_fds_) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

remote_bitbang_server::~remote_bitbang_server() {
  close_fd(listen_fd_);
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
}

bool remote_bitbang_server::listen(std::uint16_t port, std::string& error) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Loopback only: the simulated chip is for tools on this machine.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    error = std::string("bind/listen: ") + std::strerror(errno);
    close_fd(listen_fd_);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void remote_bitbang_server::stop() {
  stopping_ = true;
  if (wake_fds_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto r = ::write(wake_fds_[1], &c, 1);
  }
}

unsigned remote_bitbang_server::serve(bool once) {
  unsigned served = 0;
  while (!stopping_ && listen_fd_ >= 0) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++served;
    serve_client(fd);
    ::close(fd);
    if (client_end_) client_end_();
    if (once) break;
  }
  return served;
}

bool remote_bitbang_server::serve_client(int fd) {
  char in[4096];
  std::string out;
  bool tck = false, tms = false, tdi = false;
  while (!stopping_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return false;
    ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.clear();
    for (ssize_t i = 0; i < n; ++i) {
      char c = in[i];
      if (c >= write_first && c <= write_last) {
        unsigned bits = static_cast<unsigned>(c - write_first);
        tck = bits & pin_tck;
        tms = bits & pin_tms;
        tdi = bits & pin_tdi;
        chip_.set_pins(tck, tms, tdi);
      } else if (c == request_read) {
        out.push_back(chip_.tdo() ? '1' : '0');
      } else if (c >= reset_first && c <= reset_last) {
        unsigned bits = static_cast<unsigned>(c - reset_first);
        chip_.set_trst((bits & reset_trst) != 0);
        chip_.set_reset((bits & reset_srst) != 0);
      } else if (c == request_quit) {
        if (!out.empty()) write_all(fd, out.data(), out.size());
        return true;
      } else if (c == blink_on || c == blink_off || c == '\n' || c == '\r') {
        // no pins of ours
      } else {
        ++ignored_;
      }
    }
    if (!out.empty() && !write_all(fd, out.data(), out.size())) return false;
  }
  return false;
}

}  // namespace qdx::sim
