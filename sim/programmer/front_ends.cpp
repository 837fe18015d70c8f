#include "programmer/front_ends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qdx::sim {

namespace {

constexpr std::uint16_t kTypeRequest = 3;
constexpr std::uint16_t kTypeAck = 4;
constexpr std::uint16_t kTypeNak = 6;
constexpr std::uint16_t kTypeTakeOver = 7;
constexpr std::uint16_t kTypeData = 3;
constexpr std::size_t kRequestHeader = 5;
constexpr std::uint8_t kDeviceChannel = 1;
constexpr std::uint8_t kGetInfo = 0x20;
constexpr std::size_t kDatagramLimit = 65536;
constexpr int kPollMs = 10;
constexpr std::uint8_t kLongLength = 0;
constexpr std::size_t kShortReplyMax = 255;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t block) {
  std::vector<std::uint8_t> out;
  put16(out, type);
  put16(out, block);
  return out;
}

int udp_socket_on(std::uint32_t address, std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

std::uint8_t programmer_crc8(const std::uint8_t* data, std::size_t n) {
  constexpr std::uint8_t kPolynomial = 0x07;
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ kPolynomial : crc << 1);
  }
  return crc;
}

// ---- UDP --------------------------------------------------------------------------------------

programmer_udp::programmer_udp(programmer& device, const std::string& address, std::uint16_t port)
    : device_(device) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return;
  fd_ = udp_socket_on(ntohl(a.s_addr), port, port_);
  std::uint16_t other = 0;
  if (fd_ >= 0) other_fd_ = udp_socket_on(ntohl(a.s_addr), 0, other);
  if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

programmer_udp::~programmer_udp() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

void programmer_udp::set_faults(const udp_faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

void programmer_udp::set_owner(const std::string& address, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  in_addr a{};
  ::inet_pton(AF_INET, address.c_str(), &a);
  owner_ = {ntohl(a.s_addr), port};
  owned_ = true;
}

void programmer_udp::serve() {
  std::vector<std::uint8_t> buffer(kDatagramLimit);
  while (!stop_) {
    bool babbling = false;
    {
      std::lock_guard lock(mutex_);
      babbling = faults_.babble && have_last_host_;
      if (babbling) babble_to(last_host_);
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, babbling ? 1 : kPollMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0) continue;
    host h{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    std::lock_guard lock(mutex_);
    handle(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), h);
  }
}

void programmer_udp::send(const host& to, const std::vector<std::uint8_t>& datagram, bool data) {
  std::vector<std::uint8_t> out = datagram;
  if (data && faults_.pad_data_to > out.size()) out.resize(faults_.pad_data_to, 0x55);
  if (data && faults_.cut_data_to >= 0 && static_cast<std::size_t>(faults_.cut_data_to) < out.size())
    out.resize(static_cast<std::size_t>(faults_.cut_data_to));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  a.sin_addr.s_addr = htonl(to.address);
  int fd = faults_.answer_from_other_port && other_fd_ >= 0 ? other_fd_ : fd_;
  ::sendto(fd, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void programmer_udp::babble_to(const host& to) {
  // Well-formed datagrams of blocks nobody asked for.
  ++babble_block_;
  std::uint16_t block = static_cast<std::uint16_t>(last_block_ + 1000 + (babble_block_ % 100));
  std::vector<std::uint8_t> ack = header(kTypeAck, block);
  std::vector<std::uint8_t> data = header(kTypeData, block);
  put16(data, 0);
  data.push_back(0x42);
  send(to, ack, false);
  send(to, data, false);
}

void programmer_udp::handle(const std::vector<std::uint8_t>& d, const host& from) {
  if (d.size() < kRequestHeader + 1) return;
  ++requests_;
  if (device_.rebooting()) return;
  const std::uint16_t type = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
  const std::uint16_t block = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  const std::uint8_t channel = d[4];
  if (type != kTypeRequest && type != kTypeTakeOver) return;
  std::span<const std::uint8_t> command(d.data() + kRequestHeader, d.size() - kRequestHeader);
  const bool info_request = channel == kDeviceChannel && command[0] == kGetInfo;
  const bool someone_else = owned_ && !(owner_ == from);
  if (faults_.nak_storm || (someone_else && type == kTypeRequest && !info_request)) {
    ++naks_;  // counted before it leaves, so that whoever it reaches sees the count
    send(from, header(kTypeNak, block), false);
    return;
  }
  if (!info_request) {
    owner_ = from;
    owned_ = true;
  }
  const bool repeat = have_last_host_ && last_host_ == from && last_block_ == block &&
                      !last_answer_.empty();
  bool silent = false;
  if (!repeat) {
    std::vector<std::uint8_t> reply = device_.run(channel, command);
    // A reset answers nothing; a reboot is answered before the device goes.
    silent = reply.empty() && device_.rebooting();
    last_answer_ = header(kTypeData, block);
    put16(last_answer_, 0);
    last_answer_.insert(last_answer_.end(), reply.begin(), reply.end());
    last_host_ = from;
    have_last_host_ = true;
    last_block_ = block;
  }
  // Acknowledged once the device has taken the command, so that a host that waits only for
  // the acknowledgement (a reset) finds it done.
  send(from, header(kTypeAck, block), false);
  if (silent) return;
  if (faults_.drop_data > 0) {
    --faults_.drop_data;
    return;
  }
  send(from, last_answer_, true);
}

// ---- Serial -----------------------------------------------------------------------------------

programmer_serial::programmer_serial(programmer& device) : device_(device) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    ::close(m);
    return;
  }
  char name[128] = {};
  if (::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return;
  }
  path_ = name;
  // Held open so that the line stays up while the host closes and reopens its end.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ >= 0) {
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  master_ = m;
  thread_ = std::thread([this] { serve(); });
}

programmer_serial::~programmer_serial() {
  hang_up();
}

void programmer_serial::hang_up() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = -1;
  master_ = -1;
}

void programmer_serial::set_faults(const serial_faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

void programmer_serial::serve() {
  std::uint8_t buffer[512];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    std::lock_guard lock(mutex_);
    // While it reboots the device hears nothing.
    if (device_.rebooting()) {
      state_ = rx::length;
      frame_.clear();
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) take(buffer[i]);
  }
}

void programmer_serial::take(std::uint8_t b) {
  switch (state_) {
    case rx::length:
      if (b == kLongLength) {
        state_ = rx::long_high;
      } else {
        expected_ = b;
        frame_.clear();
        state_ = rx::body;
      }
      return;
    case rx::long_high:
      expected_ = static_cast<std::size_t>(b) << 8;
      state_ = rx::long_low;
      return;
    case rx::long_low:
      // The long length counts its own two bytes.
      expected_ = (expected_ | b) >= 2 ? (expected_ | b) - 2 : 0;
      frame_.clear();
      state_ = expected_ == 0 ? rx::length : rx::body;
      return;
    case rx::body:
      frame_.push_back(b);
      if (frame_.size() < expected_) return;
      state_ = rx::length;
      ++frames_;
      // Channel, payload, CRC over the channel and the payload.
      if (frame_.size() < 2 || programmer_crc8(frame_.data(), frame_.size() - 1) != frame_.back()) {
        ++bad_frames_;
        return;
      }
      std::span<const std::uint8_t> payload(frame_.data() + 1, frame_.size() - 2);
      std::vector<std::uint8_t> reply = device_.run(frame_[0], payload);
      // A reset answers nothing; a reboot is answered before the device goes.
      if (!reply.empty() || !device_.rebooting()) answer(reply);
      return;
  }
}

void programmer_serial::answer(const std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> out;
  std::size_t n = faults_.announce_length != 0 ? faults_.announce_length : reply.size();
  if (n >= 1 && n <= kShortReplyMax) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(kLongLength);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  std::size_t body = faults_.silent_mid_frame ? reply.size() / 2 : reply.size();
  out.insert(out.end(), reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(body));
  write_all(out);
}

void programmer_serial::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (done < bytes.size() && std::chrono::steady_clock::now() < give_up) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
  }
}

}  // namespace qdx::sim
