// A UDP client over the system's sockets, with the operations the network link needs: an active
// flag, a local binding, broadcast on and off, one datagram sent to an IPv4 address text and
// port, and one datagram received with a time-out (giving its sender).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qdx::platform {

struct udp_datagram_info {
  // Bytes copied into the caller's buffer; 0 on a time-out.
  std::size_t length = 0;
  // The datagram was longer than the buffer: its tail is lost.
  bool truncated = false;
  std::string sender_address;
  std::uint16_t sender_port = 0;
};

class udp_socket {
 public:
  udp_socket() = default;
  ~udp_socket() { close(); }
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  // Active: a socket exists (made and bound on the first use when not yet bound).
  bool active() const { return fd_ >= 0; }
  // Off closes the socket; on makes it and binds it to the last chosen local binding.
  bool set_active(bool on);
  // The local address ("" = any) and port (0 = any free one) of the next binding.
  void set_binding(std::string_view address, std::uint16_t port);
  // Makes the socket and binds it now; false (and inactive) when that fails.
  bool bind_now();
  std::uint16_t local_port() const;
  bool set_broadcast(bool on);
  // False when the address is not an IPv4 text or the send failed.
  bool send_to(std::string_view address, std::uint16_t port, std::span<const std::uint8_t> data);
  // Waits at most timeout_ms for one datagram.
  udp_datagram_info receive(std::span<std::uint8_t> into, std::int32_t timeout_ms);
  void close();

 private:
  int fd_ = -1;
  std::string bind_address_;
  std::uint16_t bind_port_ = 0;
};

// With the environment value QDX_UDP_LOOPBACK_ONLY set (every test program and the main job
// set it), datagrams go to 127.0.0.0/8 only: a send elsewhere, a broadcast included, fails as
// a lost datagram would. Tests that broadcast clear it inside a network namespace of their own.
bool udp_destination_allowed(std::uint32_t address_host_order);

// True for a dotted IPv4 address text.
bool parse_ipv4(std::string_view text, std::uint32_t& address_host_order);

}  // namespace qdx::platform
