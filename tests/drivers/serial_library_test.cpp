// The serial library over a model of Linux's tty layer: a real pseudo-terminal carries the bytes
// and hangs up when its other end closes; the model adds the modem lines as a serial port has
// them (every open raises DTR and RTS, the last close drops them while the kept settings carry
// HUPCL, and the settings outlive the close).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/serialcm2_api.h"
#include "tty_access.h"

extern "C" {
void InitPort(std::uint16_t, std::uint32_t, char, std::uint16_t, std::uint16_t, std::uint16_t,
              std::uint16_t);
void InitPortDontSetDTRRTS(std::uint16_t, std::uint32_t, char, std::uint16_t, std::uint16_t,
                           std::uint16_t, std::uint16_t);
void DonePort();
void GetCharTimeout(std::uint8_t*, std::uint16_t);
void Putchar(std::uint8_t);
void Setrts(std::int32_t);
void Setdtr(std::int32_t);
std::int32_t AsyncStatus();
std::int32_t IsComPortOpen();
}

namespace qdx::testing {
namespace {

constexpr std::uint16_t kCom = 5;

struct lines {
  bool dtr = false;
  bool rts = false;
  bool operator==(const lines&) const = default;
};

class model_tty {
 public:
  model_tty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      path_ = ::ptsname(master_);
    }
  }
  ~model_tty() {
    if (current_ == this) {
      serialcm2::set_tty_access(nullptr);
      current_ = nullptr;
    }
    hang_up();
  }
  model_tty(const model_tty&) = delete;
  model_tty& operator=(const model_tty&) = delete;
  // COM kCom is this port from now on.
  bool use() {
    if (path_.empty()) return false;
    current_ = this;
    ::setenv(("QDX_COM" + std::to_string(kCom)).c_str(), path_.c_str(), 1);
    serialcm2::set_tty_access(&kAccess);
    return true;
  }
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  lines now;
  bool kept_hupcl = true;

 private:
  static int open(const char* path) {
    model_tty& m = *current_;
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    termios t{};
    ::tcgetattr(fd, &t);
    t.c_cflag = m.kept_hupcl ? t.c_cflag | HUPCL : t.c_cflag & ~static_cast<tcflag_t>(HUPCL);
    ::tcsetattr(fd, TCSANOW, &t);
    ++m.opens_;
    m.now = {true, true};
    return fd;
  }
  static void close(int fd) {
    model_tty& m = *current_;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) m.kept_hupcl = (t.c_cflag & HUPCL) != 0;
    ::close(fd);
    if (--m.opens_ == 0 && m.kept_hupcl) m.now = {false, false};
  }
  static bool get_modem(int, int& bits) {
    model_tty& m = *current_;
    bits = (m.now.dtr ? TIOCM_DTR : 0) | (m.now.rts ? TIOCM_RTS : 0);
    return true;
  }
  static bool set_modem(int, int bits, bool on) {
    model_tty& m = *current_;
    if ((bits & TIOCM_DTR) != 0) m.now.dtr = on;
    if ((bits & TIOCM_RTS) != 0) m.now.rts = on;
    return true;
  }
  static constexpr serialcm2::tty_access kAccess = {open, close, get_modem, set_modem};
  static inline model_tty* current_ = nullptr;

  int master_ = -1;
  std::string path_;
  int opens_ = 0;
};

void open_port(bool raise_lines) {
  (raise_lines ? InitPort : InitPortDontSetDTRRTS)(kCom, 115200, 'n', 8, 1, 4096, 4096);
}

void set_lines(const lines& l) {
  Setdtr(l.dtr ? 1 : 0);
  Setrts(l.rts ? 1 : 0);
}

TEST(SerialLibrary, an_open_puts_the_lines_back_where_they_stood) {
  struct row {
    const char* name;
    bool hupcl;                            // kept by the port from its last close
    lines before;                          // the lines then
    std::optional<lines> left_by_library;  // the library opened, set these and closed first
    bool raise;                            // InitPort rather than InitPortDontSetDTRRTS
    lines after;
  };
  const row rows[] = {
      {"a port hung up at its last close keeps them off", true, {}, {}, false, {}},
      {"InitPort raises both", true, {}, {}, true, {true, true}},
      {"as the library left them on", true, {}, lines{true, true}, false, {true, true}},
      {"as the library left them apart", true, {}, lines{false, true}, false, {false, true}},
      {"as the library left them off", true, {}, lines{}, false, {}},
      // Nothing tells where another program's lines stood when it cleared HUPCL: they stay as
      // the open raised them.
      {"another program's, HUPCL cleared", false, {true, true}, {}, false, {true, true}},
  };
  // Each row on a port of its own: the ports stay until the end, so no row's device is named as
  // an earlier one was.
  std::vector<std::unique_ptr<model_tty>> ports;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    model_tty& tty = *ports.emplace_back(std::make_unique<model_tty>());
    ASSERT_TRUE(tty.use());
    tty.kept_hupcl = r.hupcl;
    tty.now = r.before;
    if (r.left_by_library) {
      open_port(false);
      set_lines(*r.left_by_library);
      DonePort();
      EXPECT_EQ(tty.now, *r.left_by_library) << "the close left the lines alone";
    }
    open_port(r.raise);
    ASSERT_EQ(IsComPortOpen(), 1);
    EXPECT_EQ(tty.now, r.after);
    DonePort();
  }
}

TEST(SerialLibrary, a_close_leaves_the_lines_and_off_lines_tell_the_next_open) {
  struct row {
    lines at_close;
    bool hupcl_after;
  };
  const row rows[] = {{{true, true}, false}, {{false, true}, false}, {{}, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "dtr " << r.at_close.dtr << " rts " << r.at_close.rts);
    model_tty tty;
    ASSERT_TRUE(tty.use());
    open_port(false);
    set_lines(r.at_close);
    DonePort();
    EXPECT_EQ(tty.now, r.at_close);
    EXPECT_EQ(tty.kept_hupcl, r.hupcl_after);
  }
}

TEST(SerialLibrary, a_hung_up_line_fails_every_read_and_write_at_once) {
  model_tty tty;
  ASSERT_TRUE(tty.use());
  open_port(false);
  ASSERT_EQ(IsComPortOpen(), 1);
  tty.hang_up();
  // Ticks far beyond the test's time: only the hang-up can end these reads.
  constexpr std::uint16_t kHourOfTicks = 65455;
  for (int i = 0; i < 2; ++i) {
    std::uint8_t b = 0xAA;
    GetCharTimeout(&b, kHourOfTicks);
    EXPECT_EQ(AsyncStatus(), platform::kSerialStatusHangUp);
    EXPECT_EQ(b, 0);
  }
  Putchar(0x55);
  EXPECT_EQ(AsyncStatus(), platform::kSerialStatusHangUp);
  DonePort();
  EXPECT_EQ(IsComPortOpen(), 0);
}

}  // namespace
}  // namespace qdx::testing
