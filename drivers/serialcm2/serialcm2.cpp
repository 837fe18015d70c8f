// The serial-port library "tarvosk_serialcm2.dll" over POSIX termios: one COM port at a time,
// raw 8-bit mode, an output queue that the read, the process call and the drains push out,
// and the modem lines through TIOCMBIS / TIOCMBIC. A device without modem lines (a
// pseudo-terminal) keeps the levels asked for in the library, so they still read back.
//
// Linux raises DTR and RTS at every open of a tty and, with HUPCL, drops them at the last
// close. The library clears HUPCL, so closing leaves the lines as the program set them, and
// after an open puts them back where they stood before it, as far as that can be known: as
// this library left them at its last close of the same device, else off when the settings the
// tty kept still carry HUPCL (the last close hung the line up). A port whose lines were both
// off at the close gets HUPCL back, which changes nothing then and tells the next open, in any
// process, that they were off. Otherwise they stay as the open raised them.
//
// A line that hangs up (the device went away, the other end of a pseudo-terminal closed) ends
// every later read and write at once with kSerialStatusHangUp until the port is opened again.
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
#include "tty_access.h"

#define SERIAL_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

using qdx::platform::kSerialStatusGood;
using qdx::platform::kSerialStatusHangUp;
using qdx::platform::kSerialStatusLineError;
using qdx::platform::kSerialStatusNotOpen;
using qdx::platform::kSerialStatusTimeout;
using qdx::platform::kSerialTickMs;
using qdx::serialcm2::tty_access;

constexpr std::size_t kOutputQueueBytes = 65536;
constexpr int kHighestComPort = 255;
// How long a full output queue or a drain may wait for the line.
constexpr int kOutputWaitMs = 2000;
constexpr std::uint32_t kDefaultBaud = 115200;
constexpr std::size_t kPathBytes = 256;

const tty_access kSystemTty = {
    [](const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); },
    [](int fd) { ::close(fd); },
    [](int fd, int& bits) { return ::ioctl(fd, TIOCMGET, &bits) == 0; },
    [](int fd, int bits, bool on) { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0; },
};
const tty_access* g_tty = &kSystemTty;

struct line_levels {
  bool rts = false;
  bool dtr = false;
};

// Plain data only: the library keeps no state that an exit handler would destroy.
struct port_state {
  int fd = -1;
  char path[kPathBytes] = {};
  std::uint16_t com_number = 0;
  std::uint32_t baud = kDefaultBaud;
  std::uint16_t stop_bits = 1;
  std::int32_t async_status = kSerialStatusGood;
  bool hung_up = false;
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

// The lines as this library left a device at its last close.
struct closed_port {
  bool known = false;
  char path[kPathBytes] = {};
  line_levels lines;
};
closed_port g_last_closed;

bool same_path(const char* a, const char* b) {
  return std::strncmp(a, b, kPathBytes) == 0;
}

void hang_up() {
  g_port.hung_up = true;
  g_port.async_status = kSerialStatusHangUp;
}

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
  // Closing must not drop the modem lines the program set.
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  // With VMIN 1 a read of a non-blocking descriptor answers EAGAIN when no byte waits, so 0 can
  // only mean a hung-up line.
  t.c_cc[VMIN] = 1;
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
    if (n < 0 && errno == EIO) {
      hang_up();
      p.out_count = 0;
      return;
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
  return g_tty->set_modem(g_port.fd, line, on);
}

int modem_bits() {
  int bits = 0;
  if (g_port.fd < 0 || !g_tty->get_modem(g_port.fd, bits)) return 0;
  return bits;
}

// The lines as they stand: the device's, or the levels kept for a device without them.
bool current_lines(line_levels& lines) {
  port_state& p = g_port;
  if (!p.has_modem_lines) {
    lines = {p.rts, p.dtr};
    return true;
  }
  int bits = 0;
  if (!g_tty->get_modem(p.fd, bits)) return false;
  lines = {(bits & TIOCM_RTS) != 0, (bits & TIOCM_DTR) != 0};
  return true;
}

void close_port() {
  port_state& p = g_port;
  if (p.fd >= 0) {
    line_levels lines;
    g_last_closed.known = !p.hung_up && current_lines(lines);
    if (g_last_closed.known) {
      std::memcpy(g_last_closed.path, p.path, kPathBytes);
      g_last_closed.lines = lines;
    }
    termios t{};
    if (g_last_closed.known && p.has_modem_lines && !lines.rts && !lines.dtr &&
        tcgetattr(p.fd, &t) == 0) {
      t.c_cflag |= HUPCL;
      tcsetattr(p.fd, TCSANOW, &t);
    }
    g_tty->close(p.fd);
  }
  p.fd = -1;
  p.hung_up = false;
  p.out_count = 0;
  p.out_head = 0;
}

// Where the lines stood before an open of `path` whose kept settings were `found`; false when
// that cannot be known.
bool lines_before_open(const char* path, const termios& found, line_levels& lines) {
  if (g_last_closed.known && same_path(g_last_closed.path, path)) {
    lines = g_last_closed.lines;
    return true;
  }
  if ((found.c_cflag & HUPCL) != 0) {
    lines = {false, false};
    return true;
  }
  return false;
}

void put_lines(const line_levels& lines) {
  port_state& p = g_port;
  if (p.has_modem_lines) {
    set_modem_line(TIOCM_RTS, lines.rts);
    set_modem_line(TIOCM_DTR, lines.dtr);
  }
  p.rts = lines.rts;
  p.dtr = lines.dtr;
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
  if (std::strlen(path) >= kPathBytes) return;
  int fd = g_tty->open(path);
  if (fd < 0) return;
  termios found{};
  if (!::isatty(fd) || tcgetattr(fd, &found) != 0 ||
      !apply_line_settings(fd, baud, parity, data_bits, stop_bits)) {
    g_tty->close(fd);
    return;
  }
  port_state& p = g_port;
  p.fd = fd;
  std::snprintf(p.path, kPathBytes, "%s", path);
  p.com_number = com;
  p.baud = baud;
  p.stop_bits = stop_bits;
  p.hung_up = false;
  int bits = 0;
  p.has_modem_lines = g_tty->get_modem(fd, bits);
  line_levels lines;
  if (set_lines) {
    lines = {true, true};
  } else if (!lines_before_open(path, found, lines)) {
    // Nothing tells where they stood: they stay as the open left them (a device without modem
    // lines has none raised).
    lines = {(bits & TIOCM_RTS) != 0, (bits & TIOCM_DTR) != 0};
  }
  put_lines(lines);
  p.async_status = kSerialStatusGood;
}

// One byte within wait_ms; pending output goes out meanwhile.
bool read_byte(std::uint8_t& out, int wait_ms) {
  port_state& p = g_port;
  if (p.fd < 0) {
    p.async_status = kSerialStatusNotOpen;
    return false;
  }
  if (p.hung_up) {
    p.async_status = kSerialStatusHangUp;
    return false;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool line_down = false;
  for (;;) {
    pump_output(0);
    if (p.hung_up) return false;
    ssize_t n = ::read(p.fd, &out, 1);
    if (n == 1) {
      p.async_status = kSerialStatusGood;
      return true;
    }
    bool nothing_yet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    // End of file, EIO, or a poll that saw the hang-up with no byte to follow it.
    if (n == 0 || (n < 0 && errno == EIO) || (nothing_yet && line_down)) {
      hang_up();
      return false;
    }
    if (!nothing_yet) {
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
    line_down = (w[0].revents & (POLLHUP | POLLERR)) != 0;
  }
}

void put_byte(std::uint8_t b) {
  port_state& p = g_port;
  if (p.fd < 0) {
    p.async_status = kSerialStatusNotOpen;
    return;
  }
  if (p.hung_up) {
    p.async_status = kSerialStatusHangUp;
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
  if (!p.hung_up) p.async_status = kSerialStatusGood;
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

namespace qdx::serialcm2 {

void set_tty_access(const tty_access* access) {
  g_tty = access != nullptr ? access : &kSystemTty;
}

}  // namespace qdx::serialcm2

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
