/*
 * Turns port and register accesses into levels on JTAG pins, and TDO into a status bit. There are
 * two independent routes: io_read and io_write serve the cable at LPT1, while read_region and
 * write_region serve the card, and both kinds of data write end in drive. Opening a device sets
 * the number that map_regions and read_lpt_table test; the register accesses check only that their
 * pins exist and, for the card, that the device number matches.
 */
#include "parallel/parallel_port.h"

namespace qdx::sim {

namespace {

constexpr std::uint8_t kDataTdi = 0x01;
constexpr std::uint8_t kDataTck = 0x02;
constexpr std::uint8_t kDataReset = 0x08;
constexpr std::uint8_t kDataTms = 0x80;

// Status register of a PC port: BUSY in bit 7 reads inverted; ACK, PE, SELECT and ERROR (bits
// 6-3) read as their lines, which idle high.
constexpr std::uint8_t kStatusBusy = 0x80;
constexpr std::uint8_t kStatusIdleLines = 0x78;
constexpr std::uint16_t kStatusOffset = 1;
constexpr std::uint16_t kControlOffset = 2;

// The card's port register.
constexpr std::uint32_t kCardBusyLine = 1u << 31;
constexpr std::uint32_t kCardAckPeSelectLines = 7u << 28;
constexpr std::uint32_t kCardErrorLine = 1u << 21;
constexpr std::uint32_t kCardDataMask = 0xFF;
constexpr std::int32_t kCardIdRegion = 1;
constexpr std::int32_t kCardIdleRegion = 3;
constexpr std::int32_t kCardPortRegion = 4;
constexpr std::uint32_t kCardId = 0x4B455331;  // what the card's first window shows

}  // namespace

parallel_port_bench::parallel_port_bench(jtag_pins* cable, jtag_pins* card,
                                         std::int32_t card_number)
    : cable_(cable), card_(card), card_number_(card_number) {}

// Device 1 is the parallel-port driver (and card 1 when that is the card's number).
bool parallel_port_bench::open_device(std::int32_t n) {
  bool there = n == 1 || (card_ && n == card_number_);
  // A refused number stores 0, so an earlier open does not outlive a failed one.
  open_ = there ? n : 0;
  return there;
}

bool parallel_port_bench::map_regions() {
  return card_ && open_ == card_number_;
}

bool parallel_port_bench::read_lpt_table(
    std::array<std::uint16_t, qdx::platform::kLptTablePorts>& bases) {
  // A base of 0 marks an absent port. Without a cable the table is all zeros, yet the call still
  // succeeds while a device is open.
  bases = {cable_ ? kLpt1Base : std::uint16_t{0}, 0, 0};
  return open_ != 0;
}

std::uint32_t parallel_port_bench::read_region(std::int32_t device, std::int32_t region) {
  if (!card_ || device != card_number_) return 0;
  switch (region) {
    case kCardIdRegion:
      return kCardId;
    case kCardIdleRegion:
      return card_idle_;
    case kCardPortRegion: {
      // The cable drives BUSY with TDO inverted; the card reports line levels.
      std::uint32_t word = kCardAckPeSelectLines | kCardErrorLine | (card_port_ & 0xFFFF);
      // With card_port_ at its initial 0xFFFF, this reads 0xF020FFFF while TDO is low and
      // 0x7020FFFF while it is high.
      if (!card_->tdo()) word |= kCardBusyLine;
      return word;
    }
    default:
      return 0;
  }
}

void parallel_port_bench::write_region(std::int32_t device, std::int32_t region,
                                       std::uint32_t word) {
  if (!card_ || device != card_number_) return;
  if (region == kCardIdleRegion) card_idle_ = word;
  if (region != kCardPortRegion) return;
  // The whole word is kept so that bits 8-15 read back, although only the low byte reaches the
  // pins.
  card_port_ = word;
  drive(*card_, static_cast<std::uint8_t>(word & kCardDataMask));
}

std::uint8_t parallel_port_bench::io_read(std::uint16_t address) {
  if (!cable_) return 0xFF;
  if (address == kLpt1Base) return data_;
  if (address == kLpt1Base + kStatusOffset) {
    bool busy_line = !cable_->tdo();
    // TDO high pulls BUSY low, which the inverted bit shows as 1: the result is 0xF8, against 0x78
    // for TDO low.
    return static_cast<std::uint8_t>(kStatusIdleLines | (busy_line ? 0 : kStatusBusy));
  }
  if (address == kLpt1Base + kControlOffset) return control_;
  return 0xFF;
}

void parallel_port_bench::io_write(std::uint16_t address, std::uint8_t b) {
  if (!cable_) return;
  if (address == kLpt1Base) {
    data_ = b;
    drive(*cable_, b);
  } else if (address == kLpt1Base + kControlOffset) {
    control_ = b;
  }
}

// TCK, TMS and TDI change in one call, so a clock edge with steady data takes two writes: 0x89
// sets TMS and TDI with TCK low, then 0x8B raises TCK.
void parallel_port_bench::drive(jtag_pins& pins, std::uint8_t data) {
  pins.set_reset((data & kDataReset) == 0);
  pins.set_pins((data & kDataTck) != 0, (data & kDataTms) != 0, (data & kDataTdi) != 0);
}

}  // namespace qdx::sim
