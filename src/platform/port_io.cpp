#include "platform/port_io.h"

#include "core/unit_state.h"
#include "platform/ppdev_port_io.h"

namespace qdx::platform {

namespace {

constexpr std::int32_t kRegion1 = 1;
constexpr std::int32_t kRegion3 = 3;
constexpr std::int32_t kRegion4 = 4;

struct port_io_state {
  std::unique_ptr<port_io_backend> own = make_ppdev_backend();
  std::int32_t status = 0;
  bool open = false;
  tkdrv_regions regions;
  bool lpt_table_read = false;
  std::array<std::uint16_t, kLptTablePorts> lpt_table{};
};

constinit unit_state<port_io_state> state;
// A test's backend outlives restarts of the library; a plain pointer, never destroyed.
constinit port_io_backend* installed = nullptr;

port_io_state& st() {
  return state.get();
}

port_io_backend& backend() {
  return installed ? *installed : *st().own;
}

std::uint32_t read_window(std::int32_t region) {
  const tkdrv_regions& r = st().regions;
  if (!r.mapped[static_cast<std::size_t>(region - 1)]) return 0;
  return backend().read_region(r.device, region);
}

void write_window(std::int32_t region, std::uint32_t word) {
  const tkdrv_regions& r = st().regions;
  if (!r.mapped[static_cast<std::size_t>(region - 1)]) return;
  backend().write_region(r.device, region, word);
}

}  // namespace

void set_port_io_backend(port_io_backend* b) {
  installed = b;
}

std::int32_t tkdrv_status() {
  return st().status;
}

std::int32_t tkdrv_open(std::int32_t n) {
  port_io_state& s = st();
  if (!backend().open_device(n)) return kTkdrvOpenFailed;
  s.regions = tkdrv_regions{};
  s.regions.device = n;
  tkdrv_map_regions();
  s.open = true;
  return kTkdrvSuccess;
}

std::int32_t tkdrv_map_regions() {
  port_io_state& s = st();
  if (!backend().map_regions()) {
    s.regions.mapped = {};
    s.status = kTkdrvMapFailed;
    return s.status;
  }
  s.regions.mapped = {true, true, true, true};
  s.status = kTkdrvSuccess;
  // The driver expects each window read once after the map.
  ReadRegion1();
  ReadRegion3();
  ReadRegion4();
  return s.status;
}

std::int32_t tkdrv_control() {
  if (!st().open) return kTkdrvNotOpen;
  return backend().control() ? kTkdrvSuccess : kTkdrvRequestFailed;
}

std::int32_t tkdrv_lpt_base(std::uint16_t& base, std::int32_t n) {
  port_io_state& s = st();
  if (!s.open) return kTkdrvNotOpen;
  if (n < 1 || n > kLptTablePorts) return kTkdrvRequestFailed;
  if (!s.lpt_table_read) {
    if (!backend().read_lpt_table(s.lpt_table)) return kTkdrvMapFailed;
    s.lpt_table_read = true;
  }
  base = s.lpt_table[static_cast<std::size_t>(n - 1)];
  return kTkdrvSuccess;
}

tkdrv_regions tkdrv_current_regions() {
  return st().regions;
}

void tkdrv_select_regions(const tkdrv_regions& regions) {
  st().regions = regions;
}

std::uint32_t ReadRegion1() {
  return read_window(kRegion1);
}
std::uint32_t ReadRegion3() {
  return read_window(kRegion3);
}
std::uint32_t ReadRegion4() {
  return read_window(kRegion4);
}
void WriteRegion3(std::uint32_t word) {
  write_window(kRegion3, word);
}
void WriteRegion4(std::uint32_t word) {
  write_window(kRegion4, word);
}

std::uint8_t port_io_read(std::uint16_t address) {
  return backend().io_read(address);
}

void port_io_write(std::uint16_t address, std::uint8_t b) {
  backend().io_write(address, b);
}

bool giveio_load() {
  return true;
}

bool vichw_find_lpt_bases() {
  return false;
}

void vichw_close() {}

void port_io_init() {
  state.create();
}

void port_io_fini() {
  state.release();
}

}  // namespace qdx::platform
