#include "link/parallel_driver.h"

#include <array>

#include "core/unit_state.h"
#include "link/port_driver.h"
#include "platform/port_io.h"

namespace qdx {

namespace {

namespace p = platform;

constexpr std::int32_t kCards = 6;
constexpr std::int32_t kFirstLpt = 1;

class port_io_source final : public parallel_source {
 public:
  // The driver for port 1 is opened and asked for the table when the scan asks for LPT1.
  std::int32_t lpt_base(std::int32_t n) override {
    if (n == kFirstLpt) {
      p::giveio_load();
      if (p::tkdrv_open(kFirstLpt) == p::kTkdrvSuccess) p::tkdrv_control();
      none_found_ = true;
    }
    std::uint16_t base = 0;
    if (p::tkdrv_lpt_base(base, n) != p::kTkdrvSuccess) base = 0;
    if (base != 0) none_found_ = false;
    if (n == p::kLptTablePorts && none_found_) {
      p::vichw_find_lpt_bases();
      p::vichw_close();
    }
    return base;
  }

  // A card counts as found when its driver instance opened and mapped its register windows.
  bool open_pci_card(std::int32_t card) override {
    if (card < 1 || card > kCards) return false;
    auto& kept = cards_[static_cast<std::size_t>(card - 1)];
    kept = p::tkdrv_regions{};
    if (p::tkdrv_open(card) != p::kTkdrvSuccess) return false;
    kept = p::tkdrv_current_regions();
    return kept.any();
  }

  bool select_pci_card(std::int32_t card) override {
    if (card < 1 || card > kCards) return false;
    const auto& kept = cards_[static_cast<std::size_t>(card - 1)];
    if (!kept.any()) return false;
    p::tkdrv_select_regions(kept);
    return true;
  }

  std::uint8_t io_read(std::uint16_t address) override { return p::port_io_read(address); }
  void io_write(std::uint16_t address, std::uint8_t b) override { p::port_io_write(address, b); }
  std::uint32_t read_region4() override { return p::ReadRegion4(); }
  void write_region4(std::uint32_t word) override { p::WriteRegion4(word); }
  void write_region3(std::uint32_t word) override { p::WriteRegion3(word); }
  // The driver stays open for the life of the library.
  void close() override {}

 private:
  std::array<p::tkdrv_regions, kCards> cards_{};
  bool none_found_ = true;
};

struct parallel_driver_state {
  port_io_source source;
};

constinit unit_state<parallel_driver_state> state;

}  // namespace

void parallel_driver_init() {
  set_parallel_source(&state.create().source);
}

void parallel_driver_fini() {
  if (get_parallel_source() == &state.get().source) set_parallel_source(nullptr);
  state.release();
}

}  // namespace qdx
