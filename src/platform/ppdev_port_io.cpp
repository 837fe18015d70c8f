#include "platform/ppdev_port_io.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <utility>

namespace qdx::platform {

namespace {

// The three byte registers from a port's base.
constexpr std::uint16_t kDataRegister = 0;
constexpr std::uint16_t kStatusRegister = 1;
constexpr std::uint16_t kControlRegister = 2;
constexpr std::uint16_t kRegisterSpan = 3;
constexpr std::uint8_t kFloatingBus = 0xFF;
// Where the kernel does not report a base: the conventional bases of LPT1-LPT3, only to tell the
// ports' registers apart.
constexpr std::array<std::uint16_t, kLptTablePorts> kConventionalBases{0x378, 0x278, 0x3BC};

// One claimed ppdev port, released and closed with the object.
class claimed_port {
 public:
  claimed_port() = default;
  explicit claimed_port(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0 && ::ioctl(fd_, PPCLAIM) != 0) close();
  }
  ~claimed_port() { close(); }
  claimed_port(claimed_port&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  claimed_port& operator=(claimed_port&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  bool usable() const { return fd_ >= 0; }
  std::uint8_t read(unsigned long request) const {
    unsigned char b = kFloatingBus;
    if (fd_ < 0 || ::ioctl(fd_, request, &b) != 0) return kFloatingBus;
    return b;
  }
  void write(unsigned long request, std::uint8_t value) const {
    unsigned char b = value;
    if (fd_ >= 0) ::ioctl(fd_, request, &b);
  }

 private:
  void close() {
    if (fd_ < 0) return;
    ::ioctl(fd_, PPRELEASE);
    ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

class ppdev_backend final : public port_io_backend {
 public:
  ppdev_backend(std::string dev_root, std::string proc_root)
      : dev_root_(std::move(dev_root)), proc_root_(std::move(proc_root)) {}

  bool open_device(std::int32_t n) override {
    return n >= 1 && ::access(device_path(n - 1).c_str(), F_OK) == 0;
  }
  bool map_regions() override { return false; }
  bool control() override { return true; }

  bool read_lpt_table(std::array<std::uint16_t, kLptTablePorts>& bases) override {
    for (std::size_t k = 0; k < bases.size(); ++k) {
      bases[k] = 0;
      if (::access(device_path(static_cast<std::int32_t>(k)).c_str(), F_OK) != 0) continue;
      std::ifstream in(proc_root_ + "/parport" + std::to_string(k) + "/base-addr");
      unsigned long base = 0;
      if (!(in >> base) || base == 0 || base > 0xFFFF - kRegisterSpan) base = kConventionalBases[k];
      bases[k] = static_cast<std::uint16_t>(base);
    }
    bases_ = bases;
    return true;
  }

  std::uint32_t read_region(std::int32_t, std::int32_t) override { return 0; }
  void write_region(std::int32_t, std::int32_t, std::uint32_t) override {}

  std::uint8_t io_read(std::uint16_t address) override {
    std::uint16_t reg = 0;
    const claimed_port* port = port_at(address, reg);
    if (!port) return kFloatingBus;
    switch (reg) {
      case kDataRegister:
        return port->read(PPRDATA);
      case kStatusRegister:
        return port->read(PPRSTATUS);
      default:
        return port->read(PPRCONTROL);
    }
  }

  void io_write(std::uint16_t address, std::uint8_t b) override {
    std::uint16_t reg = 0;
    const claimed_port* port = port_at(address, reg);
    if (!port) return;
    if (reg == kDataRegister) port->write(PPWDATA, b);
    if (reg == kControlRegister) port->write(PPWCONTROL, b);
  }

 private:
  std::string device_path(std::int32_t k) const {
    return dev_root_ + "/parport" + std::to_string(k);
  }
  // The port whose registers hold the address, claimed on first use.
  const claimed_port* port_at(std::uint16_t address, std::uint16_t& reg) {
    for (std::size_t k = 0; k < bases_.size(); ++k) {
      if (bases_[k] == 0 || address < bases_[k] || address >= bases_[k] + kRegisterSpan) continue;
      reg = static_cast<std::uint16_t>(address - bases_[k]);
      if (!ports_[k].usable()) ports_[k] = claimed_port(device_path(static_cast<std::int32_t>(k)));
      return ports_[k].usable() ? &ports_[k] : nullptr;
    }
    return nullptr;
  }

  std::string dev_root_;
  std::string proc_root_;
  std::array<std::uint16_t, kLptTablePorts> bases_{};
  std::array<claimed_port, kLptTablePorts> ports_{};
};

}  // namespace

std::unique_ptr<port_io_backend> make_ppdev_backend(std::string dev_root, std::string proc_root) {
  return std::make_unique<ppdev_backend>(std::move(dev_root), std::move(proc_root));
}

}  // namespace qdx::platform
