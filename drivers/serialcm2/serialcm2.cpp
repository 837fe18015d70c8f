// The serial-port library "tarvosk_serialcm2.dll" over POSIX termios: one COM port at a time,
// raw 8-bit mode, an output queue that the read, the process call and the drains push out,
// and the modem lines through TIOCMBIS / TIOCMBIC. A device without modem lines (a
// pseudo-terminal) keeps the levels asked for in the library, so they still read back.
//
// COM port n is the device the environment value QDX_COM<n> names, else /dev/ttyS<n-1>.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/serialcm2_api.h"

#define SERIAL_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

using qdx::platform::kSerialStatusGood;
using qdx::platform::kSerialStatusLineError;
using qdx::platform::kSerialStatusNotOpen;
using qdx::platform::kSerialStatusTimeout;
using qdx::platform::kSerialTickMs;

constexpr std::size_t kOutputQueueBytes = 65536;
constexpr int kHighestComPort = 255;
// How long a full output queue or a drain may wait for the line.
constexpr int kOutputWaitMs = 2000;
constexpr std::uint32_t kDefaultBaud = 115200;

// Plain data only: the library keeps no state that an exit handler would destroy.
struct port_state {
  int fd = -1;
  std::uint16_t com_number = 0;
  std::uint32_t baud = kDefaultBaud;
  std::uint16_t stop_bits = 1;
  std::int32_t async_status = kSerialStatusGood;
  bool has_modem_lines = false;
  bool rts = false;
  bool dtr = false;
  std::int32_t com_delay = 0;
  std::int32_t com_delay_enter = 0;
  std::int32_t response_multiply = 1;
  std::size_t out_head = 0;
  std::size_t out_count = 0;
  std::uint8_t out[kOutputQueueBytes];
};

port_state g_port;

speed_t speed_code(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

void sleep_milliseconds(std::uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool apply_line_settings(int fd, std::uint32_t baud, char parity, std::uint16_t data_bits,
                         std::uint16_t stop_bits) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  switch (data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  if (parity == 'e' || parity == 'E') t.c_cflag |= PARENB;
  if (parity == 'o' || parity == 'O') t.c_cflag |= PARENB | PARODD;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed_code(baud));
  cfsetospeed(&t, speed_code(baud));
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Writes what the line takes now, waiting at most wait_ms for it to take more.
void pump_output(int wait_ms) {
  port_state& p = g_port;
  while (p.fd >= 0 && p.out_count > 0) {
    std::size_t run = std::min(p.out_count, kOutputQueueBytes - p.out_head);
    ssize_t n = ::write(p.fd, p.out + p.out_head, run);
    if (n > 0) {
      p.out_head = (p.out_head + static_cast<std::size_t>(n)) % kOutputQueueBytes;
      p.out_count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      p.async_status = kSerialStatusLineError;
      p.out_count = 0;
      return;
    }
    if (wait_ms <= 0) return;
    pollfd w{p.fd, POLLOUT, 0};
    if (::poll(&w, 1, wait_ms) <= 0) return;
  }
}

bool set_modem_line(int line, bool on) {
  if (g_port.fd < 0) return false;
  int bits = line;
  return ::ioctl(g_port.fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

int modem_bits() {
  int bits = 0;
  if (g_port.fd < 0 || ::ioctl(g_port.fd, TIOCMGET, &bits) != 0) return 0;
  return bits;
}

void close_port() {
  if (g_port.fd >= 0) ::close(g_port.fd);
  g_port.fd = -1;
  g_port.out_count = 0;
  g_port.out_head = 0;
}

void open_port(std::uint16_t com, std::uint32_t baud, char parity, std::uint16_t data_bits,
               std::uint16_t stop_bits, bool set_lines) {
  close_port();
  g_port.async_status = kSerialStatusNotOpen;
  if (com < 1 || com > kHighestComPort) return;
  char name[32];
  std::snprintf(name, sizeof name, "QDX_COM%u", static_cast<unsigned>(com));
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "/dev/ttyS%u", static_cast<unsigned>(com - 1));
  const char* path = std::getenv(name);
  if (path == nullptr || *path == '\0') path = fallback;
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (!::isatty(fd) || !apply_line_settings(fd, baud, parity, data_bits, stop_bits)) {
    ::close(fd);
    return;
  }
  g_port.fd = fd;
  g_port.com_number = com;
  g_port.baud = baud;
  g_port.stop_bits = stop_bits;
  int bits = 0;
  g_port.has_modem_lines = ::ioctl(fd, TIOCMGET, &bits) == 0;
  if (g_port.has_modem_lines) {
    g_port.rts = (bits & TIOCM_RTS) != 0;
    g_port.dtr = (bits & TIOCM_DTR) != 0;
  }
  if (set_lines) {
    set_modem_line(TIOCM_RTS, true);
    set_modem_line(TIOCM_DTR, true);
    g_port.rts = true;
    g_port.dtr = true;
  }
  g_port.async_status = kSerialStatusGood;
}

// One byte within wait_ms; pending output goes out meanwhile.
bool read_byte(std::uint8_t& out, int wait_ms) {
  port_state& p = g_port;
  if (p.fd < 0) {
    p.async_status = kSerialStatusNotOpen;
    return false;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pump_output(0);
    ssize_t n = ::read(p.fd, &out, 1);
    if (n == 1) {
      p.async_status = kSerialStatusGood;
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      p.async_status = kSerialStatusLineError;
      return false;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    long left = wait_ms - elapsed;
    if (left <= 0) {
      p.async_status = kSerialStatusTimeout;
      return false;
    }
    pollfd w[1] = {{p.fd, static_cast<short>(POLLIN | (p.out_count > 0 ? POLLOUT : 0)), 0}};
    ::poll(w, 1, static_cast<int>(left));
    // A hung-up line (the other end closed) reads nothing: a time-out rather than a spin.
    if ((w[0].revents & (POLLHUP | POLLERR)) != 0 && (w[0].revents & POLLIN) == 0) {
      sleep_milliseconds(static_cast<std::uint32_t>(std::min(left, 10L)));
    }
  }
}

void put_byte(std::uint8_t b) {
  port_state& p = g_port;
  if (p.fd < 0) {
    p.async_status = kSerialStatusNotOpen;
    return;
  }
  if (p.out_count == kOutputQueueBytes) pump_output(kOutputWaitMs);
  if (p.out_count == kOutputQueueBytes) {
    p.async_status = kSerialStatusLineError;
    return;
  }
  p.out[(p.out_head + p.out_count) % kOutputQueueBytes] = b;
  ++p.out_count;
  pump_output(0);
  p.async_status = kSerialStatusGood;
}

int output_in_flight() {
  int queued = 0;
  if (g_port.fd >= 0 && ::ioctl(g_port.fd, TIOCOUTQ, &queued) != 0) queued = 0;
  return queued + static_cast<int>(g_port.out_count);
}

bool input_waiting() {
  if (g_port.fd < 0) return false;
  int n = 0;
  if (::ioctl(g_port.fd, FIONREAD, &n) == 0) return n > 0;
  pollfd r{g_port.fd, POLLIN, 0};
  return ::poll(&r, 1, 0) > 0 && (r.revents & POLLIN) != 0;
}

void drain_output() {
  pump_output(kOutputWaitMs);
  if (g_port.fd >= 0) tcdrain(g_port.fd);
}

}  // namespace

SERIAL_ENTRY void InitPort(std::uint16_t com, std::uint32_t baud, char parity,
                           std::uint16_t data_bits, std::uint16_t stop_bits, std::uint16_t,
                           std::uint16_t) {
  open_port(com, baud, parity, data_bits, stop_bits, true);
}
SERIAL_ENTRY void InitPortDontSetDTRRTS(std::uint16_t com, std::uint32_t baud, char parity,
                                        std::uint16_t data_bits, std::uint16_t stop_bits,
                                        std::uint16_t, std::uint16_t) {
  open_port(com, baud, parity, data_bits, stop_bits, false);
}
SERIAL_ENTRY void DonePort() { close_port(); }
// The library keeps no trace of its own.
SERIAL_ENTRY void InitTracing() {}
SERIAL_ENTRY void DumpTrace() {}
SERIAL_ENTRY void dump_encode_file(const char*) {}
SERIAL_ENTRY void addtraceentry(std::int32_t) {}
SERIAL_ENTRY void AddTracestring(const char*) {}
SERIAL_ENTRY void AddTracestringtime(const char*) {}
SERIAL_ENTRY void comtrace(std::int32_t) {}
SERIAL_ENTRY std::int32_t get_comport_tracing() { return 0; }

SERIAL_ENTRY std::int32_t Getchar() {
  std::uint8_t b = 0;
  return read_byte(b, kSerialTickMs) ? b : -1;
}
SERIAL_ENTRY void GetCharTimeout(std::uint8_t* out, std::uint16_t ticks) {
  std::uint8_t b = 0;
  bool got = read_byte(b, ticks * kSerialTickMs);
  if (out != nullptr) *out = got ? b : 0;
}
SERIAL_ENTRY std::int32_t GetBlockTimeout(std::uint8_t* into, std::int32_t count,
                                          std::uint16_t ticks) {
  std::int32_t got = 0;
  while (into != nullptr && got < count && read_byte(into[got], ticks * kSerialTickMs)) ++got;
  return got;
}
SERIAL_ENTRY std::int32_t GetStringTimeout(char* into, std::int32_t count, std::uint16_t ticks) {
  return GetBlockTimeout(reinterpret_cast<std::uint8_t*>(into), count, ticks);
}
SERIAL_ENTRY void Putchar(std::uint8_t b) { put_byte(b); }
SERIAL_ENTRY void putBlock(const std::uint8_t* bytes, std::int32_t count) {
  for (std::int32_t i = 0; bytes != nullptr && i < count; ++i) put_byte(bytes[i]);
}
SERIAL_ENTRY void Putstring(const char* text) {
  for (; text != nullptr && *text != '\0'; ++text) put_byte(static_cast<std::uint8_t>(*text));
}
SERIAL_ENTRY void delay(std::uint32_t ms) { sleep_milliseconds(ms); }
SERIAL_ENTRY void kdelay(std::uint32_t ms) { sleep_milliseconds(ms); }
SERIAL_ENTRY void Waitdelay(std::uint32_t ms) { sleep_milliseconds(ms); }
SERIAL_ENTRY void delay_in_microseconds_with_async(std::uint32_t us) {
  timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
SERIAL_ENTRY void change_baud_rate(std::uint32_t baud) {
  if (g_port.fd < 0) return;
  termios t{};
  if (tcgetattr(g_port.fd, &t) != 0) return;
  cfsetispeed(&t, speed_code(baud));
  cfsetospeed(&t, speed_code(baud));
  if (tcsetattr(g_port.fd, TCSADRAIN, &t) == 0) g_port.baud = baud;
}
SERIAL_ENTRY std::int32_t transmitter_empty() { return output_in_flight() == 0 ? 1 : 0; }
SERIAL_ENTRY std::int32_t CheckTE() { return transmitter_empty(); }
SERIAL_ENTRY std::int32_t charready() { return input_waiting() ? 1 : 0; }
SERIAL_ENTRY std::int32_t receiver_empty() { return input_waiting() ? 0 : 1; }
SERIAL_ENTRY void flushinbuffer() {
  if (g_port.fd >= 0) tcflush(g_port.fd, TCIFLUSH);
}
SERIAL_ENTRY void flushoutbuffer() {
  g_port.out_count = 0;
  g_port.out_head = 0;
  if (g_port.fd >= 0) tcflush(g_port.fd, TCOFLUSH);
}
SERIAL_ENTRY void bufferflush() {
  flushinbuffer();
  flushoutbuffer();
}
SERIAL_ENTRY void DrainoutBuffer() { drain_output(); }
SERIAL_ENTRY void wait_for_output_done() { drain_output(); }
SERIAL_ENTRY void DoProcessCommunications() { pump_output(1); }
SERIAL_ENTRY void Sendbreak() {
  if (g_port.fd >= 0) tcsendbreak(g_port.fd, 0);
}
#ifndef QDX_SERIALCM2_WITHOUT_SETBREAK
SERIAL_ENTRY void Setbreak(std::int32_t on) {
  if (g_port.fd >= 0) ::ioctl(g_port.fd, on != 0 ? TIOCSBRK : TIOCCBRK);
}
#endif
SERIAL_ENTRY void Setrts(std::int32_t on) {
  if (g_port.fd < 0) {
    g_port.async_status = kSerialStatusNotOpen;
    return;
  }
  if (g_port.has_modem_lines) set_modem_line(TIOCM_RTS, on != 0);
  g_port.rts = on != 0;
  g_port.async_status = kSerialStatusGood;
}
SERIAL_ENTRY void Setdtr(std::int32_t on) {
  if (g_port.fd < 0) {
    g_port.async_status = kSerialStatusNotOpen;
    return;
  }
  if (g_port.has_modem_lines) set_modem_line(TIOCM_DTR, on != 0);
  g_port.dtr = on != 0;
  g_port.async_status = kSerialStatusGood;
}
SERIAL_ENTRY std::int32_t checkrts() {
  return g_port.has_modem_lines ? (modem_bits() & TIOCM_RTS) != 0 : g_port.rts;
}
SERIAL_ENTRY std::int32_t checkdtr() {
  return g_port.has_modem_lines ? (modem_bits() & TIOCM_DTR) != 0 : g_port.dtr;
}
SERIAL_ENTRY std::int32_t checkdsr() { return (modem_bits() & TIOCM_DSR) != 0; }
SERIAL_ENTRY std::int32_t checkcts() { return (modem_bits() & TIOCM_CTS) != 0; }
SERIAL_ENTRY std::int32_t checklinebreak() { return 0; }
SERIAL_ENTRY std::int32_t breakdetected() { return 0; }
SERIAL_ENTRY std::int32_t getlineerror() { return g_port.async_status == kSerialStatusLineError; }
SERIAL_ENTRY std::int32_t IsComPortOpen() { return g_port.fd >= 0 ? 1 : 0; }
SERIAL_ENTRY std::int32_t get_comport_baud() { return static_cast<std::int32_t>(g_port.baud); }
SERIAL_ENTRY std::int32_t get_comport_outbuffused() { return output_in_flight(); }
SERIAL_ENTRY std::int32_t get_comport_stopbits() { return g_port.stop_bits; }
SERIAL_ENTRY std::int32_t get_comport_comnumber() { return g_port.com_number; }
SERIAL_ENTRY void set_comport_stopbits(std::uint16_t bits) { g_port.stop_bits = bits; }
SERIAL_ENTRY std::int32_t is_com_component_created() { return 1; }
SERIAL_ENTRY void set_comdelay(std::int32_t ms) { g_port.com_delay = ms; }
SERIAL_ENTRY void set_comdelayenter(std::int32_t ms) { g_port.com_delay_enter = ms; }
SERIAL_ENTRY void set_board_response_multiply(std::int32_t m) { g_port.response_multiply = m; }
SERIAL_ENTRY std::int32_t board_response_multiply() { return g_port.response_multiply; }
SERIAL_ENTRY std::int32_t AsyncStatus() { return g_port.async_status; }
SERIAL_ENTRY void clear_asyncstatus() { g_port.async_status = kSerialStatusGood; }
SERIAL_ENTRY void set_asyncstatus(std::int32_t status) { g_port.async_status = status; }
