#include "target/jtag_queue.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/connection_settings.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "platform/process.h"

namespace qdx {

namespace {

// Entry kinds.
constexpr std::uint8_t kCapture = 0;
constexpr std::uint8_t kNoCapture = 1;

constexpr std::uint8_t kMaxEntryBits = 16;

// Bit-banging: bits 2, 4, 5 and 6 of the data register stay high; the reset line keeps its state.
constexpr std::uint8_t kIdleInReset = 0xF4;
constexpr std::uint8_t kBaseInReset = 0x74;
constexpr std::uint8_t kIdleReleased = 0xFC;
constexpr std::uint8_t kBaseReleased = 0x7C;

// A packet carries the batch header (7, 5, count high, count low) before its records; each entry
// answers two bytes.
constexpr std::int32_t kBatchRecordRoom = 9;
constexpr std::int32_t kBatchReplyRoom = 2;

// Codes of the pods' shift-sequence table.
constexpr std::uint8_t kFirstWholeCode = 64;
constexpr std::uint8_t kFirstPatternCode = 80;
constexpr std::size_t kTableHalf = 8;
constexpr std::uint8_t kSequenceLoadEnd = 0;

struct sequence {
  std::uint8_t bits;
  std::uint16_t tms;
  std::uint16_t data;
};

// Codes 64-79: whole shifts (OnCE commands 0x04, 0x44 and 0x89, halves of data shifts carrying
// common instruction bytes, Shift-DR entry and exit, a 16-bit capture).
constexpr std::array<sequence, 16> kWholeSequences{{
    {16, 0x1802, 0x0040},
    {16, 0x1802, 0x0440},
    {12, 0x0002, 0x0FF0},
    {12, 0x0180, 0x0000},
    {12, 0x0180, 0x00E4},
    {12, 0x0180, 0x00FF},
    {12, 0x0002, 0x0000},
    {12, 0x0002, 0x01A0},
    {12, 0x0002, 0x0180},
    {4, 0x0001, 0x0000},
    {4, 0x0002, 0x0000},
    {16, 0x8000, 0x0000},
    {16, 0x1802, 0x0890},
    {12, 0x0180, 0x0085},
    {12, 0x0180, 0x0082},
    {12, 0x0002, 0x0160},
}};
// Codes 80-95: bit count and TMS only; the data word follows the code. 92-95 are free.
constexpr std::array<sequence, 16> kPatternSequences{{
    {16, 0x1802, 0},
    {12, 0x0002, 0},
    {12, 0x0180, 0},
    {4, 0x0001, 0},
    {4, 0x0002, 0},
    {16, 0x8000, 0},
    {4, 0x0003, 0},
    {2, 0x0001, 0},
    {4, 0x0008, 0},
    {8, 0x0080, 0},
    {16, 0x0000, 0},
    {11, 0x03FF, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
}};

struct queue_entry {
  std::uint8_t bits = 0;
  std::uint16_t data = 0;
  std::uint16_t tms = 0;
  std::uint8_t kind = kCapture;
  std::uint16_t result_mode = kResultNone;
  void* result = nullptr;
};

struct queue_state {
  // Fixed, never reallocated.
  std::array<queue_entry, kJtagQueueSize> entries{};
  std::int32_t count = 0;
  std::int32_t flushed_count = 0;
  std::int32_t last_unpacked = -1;
  std::uint16_t last_word = 0;
  std::int32_t core_result_value = 0;
  std::uint8_t pci_data_shadow = 0;
  std::uint8_t pci_control_shadow = 0;
  bool pci_data_valid = false;
  bool pci_control_valid = false;
  jtag_queue_counters totals;
};

constinit unit_state<queue_state> state;

queue_state& st() {
  return state.get();
}

bool reserved_address(std::uint16_t address) {
  return address <= kReservedPortAddressTop;
}

std::uint8_t reverse_bits(std::uint8_t x) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((x >> i) & 1) << (7 - i)));
  return r;
}

std::uint8_t high_byte(std::uint16_t w) {
  return static_cast<std::uint8_t>(w >> 8);
}
std::uint8_t low_byte(std::uint16_t w) {
  return static_cast<std::uint8_t>(w);
}

std::int32_t add_entry(std::uint8_t kind, std::uint16_t tms, std::uint16_t data, std::uint8_t bits,
                       std::uint16_t mode, void* result) {
  queue_state& s = st();
  if (s.count >= kJtagQueueSize) {
    status_line("Error : PPCIO TKINTERFACE 550011 Queue has been exceeded.");
    set_HS_ERROR(kLinkFailed);
    return -1;
  }
  queue_entry& e = s.entries[static_cast<std::size_t>(s.count)];
  e.bits = bits > kMaxEntryBits ? kMaxEntryBits : bits;
  e.data = data;
  e.tms = tms;
  e.kind = kind;
  e.result_mode = mode;
  e.result = result;
  return s.count++;
}

// ---- Bit-banged shifting ------------------------------------------------------------------------

void io_wait() {
  volatile std::uint32_t sink = 0;
  for (std::uint32_t i = 0; i < io_delay_count(); ++i) sink = i;
  (void)sink;
}

void cable_write_data(std::uint8_t b) {
  cable_port_write(static_cast<std::uint16_t>(lpt_base_address()), b);
  io_wait();
}

std::uint8_t clock_byte(std::uint8_t base, const queue_entry& e, int i) {
  std::uint8_t b = base;
  if ((e.tms >> i) & 1) b |= kCableTms;
  if ((e.data >> i) & 1) b |= kCableTdi;
  return b;
}

void lpt_shift(const queue_entry& e, bool capture) {
  queue_state& s = st();
  bool released = (cable_port_read(static_cast<std::uint16_t>(lpt_base_address())) &
                   kCableResetLine) != 0;
  std::uint8_t idle = released ? kIdleReleased : kIdleInReset;
  std::uint8_t base = released ? kBaseReleased : kBaseInReset;
  if (capture) s.last_word = 0;
  cable_write_data(idle);
  std::uint8_t current = clock_byte(base, e, 0);
  cable_write_data(current);
  for (int i = 0; i < e.bits; ++i) {
    cable_write_data(static_cast<std::uint8_t>(current | kCableTck));
    if (capture) {
      bool tdo = (cable_port_read(static_cast<std::uint16_t>(lpt_status_address())) &
                  kCableStatusTdo) != 0;
      s.last_word = static_cast<std::uint16_t>((s.last_word >> 1) | (tdo ? 0x8000 : 0));
      io_wait();
    }
    if (i + 1 < e.bits) current = clock_byte(base, e, i + 1);
    cable_write_data(static_cast<std::uint8_t>(current & ~kCableTck));
  }
}

void flush_parallel(std::int32_t n) {
  queue_state& s = st();
  for (std::int32_t i = 0; i < n; ++i) {
    queue_entry& e = s.entries[static_cast<std::size_t>(i)];
    lpt_shift(e, e.kind == kCapture);
    e.data = s.last_word;
  }
}

// ---- Interface batches ---------------------------------------------------------------------------

void encode_entry(const queue_entry& e, std::vector<std::uint8_t>& out) {
  if (jtag_sequences_supported()) {
    for (std::size_t c = 0; c < kWholeSequences.size(); ++c) {
      const sequence& q = kWholeSequences[c];
      if (q.bits == e.bits && q.tms == e.tms && q.data == e.data) {
        out.push_back(static_cast<std::uint8_t>(kFirstWholeCode + c));
        return;
      }
    }
    for (std::size_t c = 0; c < kPatternSequences.size(); ++c) {
      const sequence& q = kPatternSequences[c];
      if (q.bits != 0 && q.bits == e.bits && q.tms == e.tms) {
        out.push_back(static_cast<std::uint8_t>(kFirstPatternCode + c));
        out.push_back(high_byte(e.data));
        out.push_back(low_byte(e.data));
        return;
      }
    }
  }
  out.push_back(e.bits);
  if (interface_type() == kInterfaceHbx) {
    out.push_back(reverse_bits(high_byte(e.data)));
    out.push_back(reverse_bits(high_byte(e.tms)));
    out.push_back(reverse_bits(low_byte(e.data)));
    out.push_back(reverse_bits(low_byte(e.tms)));
  } else {
    out.push_back(high_byte(e.data));
    out.push_back(low_byte(e.data));
    out.push_back(high_byte(e.tms));
    out.push_back(low_byte(e.tms));
  }
}

std::uint16_t shift_word_from_reply(std::uint8_t first, std::uint8_t second, std::uint8_t bits) {
  if (interface_type() != kInterfaceHbx) return static_cast<std::uint16_t>(first << 8 | second);
  std::uint32_t r1 = reverse_bits(first);
  std::uint32_t r2 = reverse_bits(second);
  if (bits <= 8) return static_cast<std::uint16_t>(r2 << 8);
  std::uint32_t n = bits;
  return static_cast<std::uint16_t>(((r2 >> (16 - n)) << (24 - n)) | (r1 << (16 - n)));
}

void flush_interface(std::int32_t n) {
  queue_state& s = st();
  const std::int32_t payload = max_packet_payload();
  std::vector<std::uint8_t> records;
  records.reserve(static_cast<std::size_t>(payload));
  std::int32_t next = 0;
  while (next < n) {
    records.clear();
    std::int32_t first = next;
    std::int32_t in_packet = 0;
    for (;;) {
      encode_entry(s.entries[static_cast<std::size_t>(next)], records);
      ++next;
      ++in_packet;
      if (static_cast<std::int32_t>(records.size()) > payload - kBatchRecordRoom ||
          2 * in_packet > payload - kBatchReplyRoom || next == n)
        break;
    }
    link_send_byte(kLinkExtendedCommand);
    link_send_byte(kLinkShiftBatch);
    link_send_word(static_cast<std::uint16_t>(in_packet));
    for (std::size_t i = 0; i + 1 < records.size(); ++i) link_send_byte(records[i]);
    link_execute(records.back());
    ++s.totals.packets;
    for (std::int32_t i = first; i < next; ++i) {
      queue_entry& e = s.entries[static_cast<std::size_t>(i)];
      std::uint8_t b1 = link_recv_byte();
      std::uint8_t b2 = link_recv_byte();
      e.data = shift_word_from_reply(b1, b2, e.bits);
    }
  }
}

void store_result(void* where, std::uint32_t value, std::size_t bytes) {
  if (where == nullptr) return;
  if (bytes == 1) {
    auto b = static_cast<std::uint8_t>(value);
    std::memcpy(where, &b, 1);
  } else if (bytes == 2) {
    auto w = static_cast<std::uint16_t>(value);
    std::memcpy(where, &w, 2);
  } else {
    std::memcpy(where, &value, 4);
  }
}

void unpack_results(std::int32_t highest) {
  queue_state& s = st();
  std::int32_t last = highest < s.flushed_count ? highest : s.flushed_count - 1;
  for (std::int32_t i = s.last_unpacked + 1; i <= last; ++i) {
    const queue_entry& e = s.entries[static_cast<std::size_t>(i)];
    s.last_word = e.data;
    std::uint32_t value = static_cast<std::uint32_t>(e.data) >> (16 - e.bits);
    switch (e.result_mode) {
      case kResult16:
        store_result(e.result, value, 2);
        break;
      case kResult8:
        store_result(e.result, value, 1);
        break;
      case kResult32: {
        value = e.data;
        // The next entry's bits continue above this one's 16; without one there is nothing more.
        if (i + 1 < s.flushed_count) {
          const queue_entry& high = s.entries[static_cast<std::size_t>(i + 1)];
          value |= (static_cast<std::uint32_t>(high.data) << high.bits) & 0xFFFF0000u;
        }
        store_result(e.result, value, 4);
        break;
      }
      default:
        s.last_unpacked = i;
        continue;
    }
    s.core_result_value = static_cast<std::int32_t>(value);
    s.last_unpacked = i;
  }
}

}  // namespace

// ---- Cable registers -----------------------------------------------------------------------------

std::uint8_t cable_port_read(std::uint16_t address) {
  if (reserved_address(address)) return 0xFF;
  if (interface_type() != kInterfaceParallel) return cable_register_read(address);
  if (port_driver_kind() == kDriverPci) {
    queue_state& s = st();
    if (address == lpt_base_address()) return s.pci_data_valid ? s.pci_data_shadow : 0xFF;
    if (address == lpt_control_address())
      return s.pci_control_valid ? s.pci_control_shadow : 0xFF;
    if (address == lpt_status_address())
      return static_cast<std::uint8_t>(port_in(address) ^ kCableStatusTdo);
    return 0xFF;
  }
  return port_in(address);
}

void cable_port_write(std::uint16_t address, std::uint8_t b) {
  if (reserved_address(address)) return;
  if (interface_type() != kInterfaceParallel) {
    cable_register_write(address, b);
    return;
  }
  if (port_driver_kind() == kDriverPci) {
    queue_state& s = st();
    if (address == lpt_base_address()) {
      s.pci_data_shadow = b;
      s.pci_data_valid = true;
    } else if (address == lpt_control_address()) {
      s.pci_control_shadow = b;
      s.pci_control_valid = true;
    } else {
      return;
    }
  }
  port_out(address, b);
}

void cable_reset_assert() {
  auto base = static_cast<std::uint16_t>(lpt_base_address());
  cable_port_write(base, static_cast<std::uint8_t>(cable_port_read(base) & ~kCableResetLine));
}

void cable_reset_release() {
  auto base = static_cast<std::uint16_t>(lpt_base_address());
  cable_port_write(base, static_cast<std::uint8_t>(cable_port_read(base) | kCableResetLine));
  if (reset_delay() != 0) platform::sleep_ms(reset_delay());
}

void cable_forget_pci_shadows() {
  queue_state& s = st();
  s.pci_data_valid = false;
  s.pci_control_valid = false;
}

// ---- The queue -----------------------------------------------------------------------------------

std::int32_t jtag_queue_add(std::uint16_t tms, std::uint16_t data, std::uint8_t bits,
                            std::uint16_t result_mode, void* result) {
  return add_entry(kCapture, tms, data, bits, result_mode, result);
}

std::int32_t jtag_queue_add_nocapture(std::uint16_t tms, std::uint16_t data, std::uint8_t bits,
                                      std::uint16_t result_mode, void* result) {
  std::int32_t i = add_entry(kNoCapture, tms, data, bits, result_mode, result);
  return i < 0 ? 0 : i;
}

void jtag_queue_flush(std::int32_t highest) {
  queue_state& s = st();
  std::int32_t n = s.count;
  if (n == 0) return;
  ++s.totals.flushes;
  s.totals.entries += static_cast<std::uint64_t>(n);
  for (std::int32_t i = 0; i < n; ++i) s.totals.clocks += s.entries[static_cast<std::size_t>(i)].bits;
  std::uint8_t kind = interface_type();
  if (kind == kInterfaceUsbPod || kind == kInterfaceHbx)
    flush_interface(n);
  else
    flush_parallel(n);
  // Emptied even when the link failed; the results of this flush stay readable until the next.
  s.count = 0;
  s.flushed_count = n;
  s.last_unpacked = -1;
  unpack_results(highest);
}

bool jtag_queue_nearly_full() {
  return st().count >= kJtagQueueNearlyFull;
}

void jtag_queue_flush_if_full() {
  if (jtag_queue_nearly_full()) jtag_queue_flush(kFlushAll);
}

std::int32_t jtag_queue_count() {
  return st().count;
}

std::int32_t jtag_shift_and_flush(std::uint16_t tms, std::uint16_t data, std::uint8_t bits) {
  jtag_queue_add(tms, data, bits, kResult16, nullptr);
  jtag_queue_flush(kFlushAll);
  return st().core_result_value;
}

void jtag_shift_and_flush_nocapture(std::uint16_t tms, std::uint16_t data, std::uint8_t bits) {
  jtag_queue_add_nocapture(tms, data, bits);
  jtag_queue_flush(kFlushAll);
}

std::uint16_t jtag_last_word() {
  return st().last_word;
}

std::int32_t core_result_value() {
  return st().core_result_value;
}

void set_core_result_value(std::int32_t value) {
  st().core_result_value = value;
}

// ---- Predefined sequences ------------------------------------------------------------------------

bool jtag_sequences_supported() {
  return interface_type() == kInterfaceUsbPod &&
         (usb_pod_driver() == kPodWinDriver || usb_pod_driver() == kPodOsbdm);
}

void jtag_load_sequences() {
  if (!jtag_sequences_supported()) return;
  for (std::size_t half = 0; half < 2; ++half) {
    link_send_byte(kLinkExtendedCommand);
    link_send_byte(kLinkLoadWholeSequences);
    link_send_byte(static_cast<std::uint8_t>(half * kTableHalf));
    for (std::size_t i = 0; i < kTableHalf; ++i) {
      const sequence& q = kWholeSequences[half * kTableHalf + i];
      link_send_word(q.data);
      link_send_word(q.tms);
      link_send_byte(q.bits);
    }
    link_execute_fast(kSequenceLoadEnd);
  }
  for (std::size_t half = 0; half < 2; ++half) {
    link_send_byte(kLinkExtendedCommand);
    link_send_byte(kLinkLoadPatternSequences);
    link_send_byte(static_cast<std::uint8_t>(half * kTableHalf));
    for (std::size_t i = 0; i < kTableHalf; ++i) {
      const sequence& q = kPatternSequences[half * kTableHalf + i];
      link_send_word(q.tms);
      link_send_byte(q.bits);
    }
    link_execute_fast(kSequenceLoadEnd);
  }
}

jtag_queue_counters jtag_queue_totals() {
  return st().totals;
}

void jtag_queue_reset_totals() {
  st().totals = {};
}

void jtag_queue_init() {
  state.create();
  // Every cable reset loads the pod's shift tables through the queue.
  set_shift_sequence_loader(jtag_load_sequences);
}

void jtag_queue_fini() {
  trace_line("jtag_queue finalized");
  set_shift_sequence_loader(nullptr);
  state.release();
}

}  // namespace qdx
