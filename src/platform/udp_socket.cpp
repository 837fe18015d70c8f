#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qdx::platform {

bool udp_destination_allowed(std::uint32_t address_host_order) {
  constexpr std::uint32_t kLoopbackNet = 0x7F000000;
  constexpr std::uint32_t kLoopbackMask = 0xFF000000;
  const char* only = std::getenv("QDX_UDP_LOOPBACK_ONLY");
  if (only == nullptr || *only == '\0') return true;
  return (address_host_order & kLoopbackMask) == kLoopbackNet;
}

bool parse_ipv4(std::string_view text, std::uint32_t& address_host_order) {
  std::string s(text);
  in_addr a{};
  if (s.empty() || ::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  address_host_order = ntohl(a.s_addr);
  return true;
}

void udp_socket::set_binding(std::string_view address, std::uint16_t port) {
  bind_address_ = std::string(address);
  bind_port_ = port;
}

bool udp_socket::bind_now() {
  close();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(bind_port_);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bind_address_.empty()) {
    std::uint32_t a = 0;
    if (!parse_ipv4(bind_address_, a)) return false;
    local.sin_addr.s_addr = htonl(a);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool udp_socket::set_active(bool on) {
  if (!on) {
    close();
    return true;
  }
  return active() || bind_now();
}

std::uint16_t udp_socket::local_port() const {
  if (fd_ < 0) return 0;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

bool udp_socket::set_broadcast(bool on) {
  if (fd_ < 0) return false;
  int value = on ? 1 : 0;
  return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool udp_socket::send_to(std::string_view address, std::uint16_t port,
                         std::span<const std::uint8_t> data) {
  if (!set_active(true)) return false;
  std::uint32_t a = 0;
  if (!parse_ipv4(address, a) || !udp_destination_allowed(a)) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(a);
  ssize_t sent = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent == static_cast<ssize_t>(data.size());
}

udp_datagram_info udp_socket::receive(std::span<std::uint8_t> into, std::int32_t timeout_ms) {
  udp_datagram_info info;
  if (fd_ < 0) return info;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready <= 0 || (p.revents & POLLIN) == 0) return info;
  sockaddr_in from{};
  iovec v{into.data(), into.size()};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
  if (n < 0) return info;
  info.length = static_cast<std::size_t>(n);
  info.truncated = (m.msg_flags & MSG_TRUNC) != 0;
  char text[INET_ADDRSTRLEN] = {};
  if (m.msg_namelen >= sizeof from && ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text))
    info.sender_address = text;
  info.sender_port = ntohs(from.sin_port);
  return info;
}

void udp_socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qdx::platform
