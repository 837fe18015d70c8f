// The simulated programmer's front ends, each serving the device on a thread of its own.
//
// programmer_udp: UDP datagrams. A request (type 3) or take-over request (type 7) carries a
// block number and a channel; the device acknowledges (type 4) once it has taken the command
// and answers DATA (type 3, the block number, two spare bytes, the reply; none after a reset). A
// repeated block number from the same host is not run again: the device sends its kept answer. The
// device belongs to the host it served last; a plain request from another host is refused with a
// NAK (type 6) until that host takes it over. The info request (channel 1, 0x20) is answered to
// anyone, which is what discovery relies on.
//
// programmer_serial: CRC-8 frames on a pseudo-terminal (length, channel, payload, CRC; a length
// of 0 introduces a 16-bit length), answered with a length (0 and 16 bits beyond 255) and the
// reply. A frame with a bad CRC is dropped unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programmer/programmer.h"

namespace qdx::sim {

// Faults a front end can show, all off by default.
struct udp_faults {
  // Answers from a second socket (another port) of the same machine.
  bool answer_from_other_port = false;
  // While on, stray datagrams (ACKs and DATA of another block) stream to the last host.
  bool babble = false;
  // Refuses every request with a NAK, take-overs included.
  bool nak_storm = false;
  // Sends only this many bytes of each DATA datagram; negative = all.
  std::int32_t cut_data_to = -1;
  // Drops this many DATA datagrams before it sends one (the host then asks again).
  std::uint32_t drop_data = 0;
  // Pads DATA datagrams to this many bytes when larger than their reply; 0 = off.
  std::size_t pad_data_to = 0;
};

struct serial_faults {
  // Sends the length and half the reply, then nothing more of it.
  bool silent_mid_frame = false;
  // Announces this length (long form) in place of the reply's own; 0 = off.
  std::uint16_t announce_length = 0;
};

class programmer_udp {
 public:
  // Binds address:port (port 0: any free one).
  programmer_udp(programmer& device, const std::string& address = "127.0.0.1",
                 std::uint16_t port = 0);
  ~programmer_udp();
  programmer_udp(const programmer_udp&) = delete;
  programmer_udp& operator=(const programmer_udp&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  void set_faults(const udp_faults& faults);
  // Makes another host the device's owner, so that requests from here are refused.
  void set_owner(const std::string& address, std::uint16_t port);
  std::uint32_t naks_sent() const { return naks_.load(); }
  std::uint32_t requests_seen() const { return requests_.load(); }

 private:
  struct host {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const host&) const = default;
  };
  void serve();
  void handle(const std::vector<std::uint8_t>& datagram, const host& from);
  void send(const host& to, const std::vector<std::uint8_t>& datagram, bool data);
  void babble_to(const host& to);

  programmer& device_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  udp_faults faults_;
  host owner_;
  bool owned_ = false;
  host last_host_;
  bool have_last_host_ = false;
  std::uint16_t last_block_ = 0;
  std::vector<std::uint8_t> last_answer_;
  std::uint16_t babble_block_ = 0;
  std::atomic<std::uint32_t> naks_{0};
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class programmer_serial {
 public:
  explicit programmer_serial(programmer& device);
  ~programmer_serial();
  programmer_serial(const programmer_serial&) = delete;
  programmer_serial& operator=(const programmer_serial&) = delete;

  bool ok() const { return master_ >= 0; }
  // The pseudo-terminal's device the host opens.
  const std::string& device_path() const { return path_; }
  void set_faults(const serial_faults& faults);
  // The device goes away: its end of the line closes, which hangs the line up for the host.
  void hang_up();
  std::uint32_t frames_seen() const { return frames_.load(); }
  std::uint32_t bad_frames() const { return bad_frames_.load(); }

 private:
  void serve();
  void take(std::uint8_t b);
  void answer(const std::vector<std::uint8_t>& reply);
  void write_all(const std::vector<std::uint8_t>& bytes);

  programmer& device_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::mutex mutex_;
  serial_faults faults_;
  std::vector<std::uint8_t> frame_;
  std::size_t expected_ = 0;
  enum class rx { length, long_high, long_low, body } state_ = rx::length;
  std::atomic<std::uint32_t> frames_{0};
  std::atomic<std::uint32_t> bad_frames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CRC-8, polynomial 0x07, most significant bit first, from 0.
std::uint8_t programmer_crc8(const std::uint8_t* data, std::size_t n);

}  // namespace qdx::sim
