// Port I/O for parallel-port cables and the PCI debug card: the driver requests and statuses the
// port scan and the port opening use, over a backend. The system's own backend drives a real
// parallel port through Linux's ppdev (platform/ppdev_port_io); it installs no kernel driver,
// starts no service and writes no system registry. Tests install a simulated cable and card.
//
// A 64-bit build of this system refuses nothing here: the refusal belonged to a 32-bit driver
// that a 64-bit Windows could not load, and ppdev has no such limit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace qdx::platform {

// tkdrv_status values.
inline constexpr std::int32_t kTkdrvSuccess = 1;
inline constexpr std::int32_t kTkdrvMapFailed = 33;      // map or BIOS-table request failed
inline constexpr std::int32_t kTkdrvRequestFailed = 36;  // the control request failed
inline constexpr std::int32_t kTkdrvNotOpen = 38;
inline constexpr std::int32_t kTkdrvOpenFailed = 39;

inline constexpr std::int32_t kLptTablePorts = 3;
inline constexpr std::int32_t kRegionCount = 4;

// What a backend offers: the driver's numbered devices (n = 1 the parallel-port driver, n the
// PCI card of that number), their four 32-bit register windows, the machine's table of
// parallel-port bases, and byte I/O on a parallel port's three registers.
class port_io_backend {
 public:
  virtual ~port_io_backend() = default;
  virtual bool open_device(std::int32_t n) = 0;
  // Maps the open device's register windows; false when it has none.
  virtual bool map_regions() = 0;
  virtual bool control() = 0;
  virtual bool read_lpt_table(std::array<std::uint16_t, kLptTablePorts>& bases) = 0;
  // Region 1..4 of device n.
  virtual std::uint32_t read_region(std::int32_t device, std::int32_t region) = 0;
  virtual void write_region(std::int32_t device, std::int32_t region, std::uint32_t word) = 0;
  virtual std::uint8_t io_read(std::uint16_t address) = 0;
  virtual void io_write(std::uint16_t address, std::uint8_t b) = 0;
};

// Null puts the system's own backend back. Not owned: whoever installs one removes it first.
void set_port_io_backend(port_io_backend* backend);

// The register windows one device mapped; the port scan keeps each card's and the port
// opening puts them back.
struct tkdrv_regions {
  std::int32_t device = 0;
  std::array<bool, kRegionCount> mapped{};
  bool any() const { return mapped[0] || mapped[1] || mapped[2] || mapped[3]; }
};

std::int32_t tkdrv_status();
// 1 when the device opened (also when its windows could not be mapped: they are then absent),
// 39 when it did not.
std::int32_t tkdrv_open(std::int32_t n);
std::int32_t tkdrv_map_regions();
std::int32_t tkdrv_control();
// n = 1..3; the table is read at the first successful request and kept.
std::int32_t tkdrv_lpt_base(std::uint16_t& base, std::int32_t n);
tkdrv_regions tkdrv_current_regions();
void tkdrv_select_regions(const tkdrv_regions& regions);
// An absent window reads 0 and ignores writes.
std::uint32_t ReadRegion1();
std::uint32_t ReadRegion3();
std::uint32_t ReadRegion4();
void WriteRegion3(std::uint32_t word);
void WriteRegion4(std::uint32_t word);

// Byte I/O on a parallel port's registers.
std::uint8_t port_io_read(std::uint16_t address);
void port_io_write(std::uint16_t address, std::uint8_t b);

// The Windows-only helpers keep their answers for the scan: no grant is needed (ppdev's device
// permissions grant it), and no component kit exists to find more ports.
bool giveio_load();
bool vichw_find_lpt_bases();
void vichw_close();

void port_io_init();
void port_io_fini();

}  // namespace qdx::platform
