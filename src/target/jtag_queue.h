// The bottom of the 56800E access layer: one queue of JTAG shifts, whatever debug interface is
// open. Entries are queued, a flush shifts them all (bit-banged on a parallel cable, as batches
// of interface packets on a pod or programmer) and delivers each entry's result where the caller
// asked. The queue, its flush points and its result delivery live here alone, so the cost of an
// access (packets, clocks) is visible in one place.
//
// Also the cable's three port registers and its target-reset line, and the loading of the
// predefined shift sequences into USB pods.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdx {

// Result modes of a queue entry.
inline constexpr std::uint16_t kResultNone = 0;
inline constexpr std::uint16_t kResult32 = 0x10;  // this entry's 16 bits, the next entry's above
inline constexpr std::uint16_t kResult16 = 0x20;
inline constexpr std::uint16_t kResult8 = 0x40;

inline constexpr std::int32_t kJtagQueueSize = 40000;
inline constexpr std::int32_t kJtagQueueNearlyFull = 32000;
// Passed to jtag_queue_flush: unpack every entry.
inline constexpr std::int32_t kFlushAll = 40001;

// Cable data register bits while shifting.
inline constexpr std::uint8_t kCableTdi = 0x01;
inline constexpr std::uint8_t kCableTck = 0x02;
inline constexpr std::uint8_t kCableResetLine = 0x08;  // 0 holds the target in reset
inline constexpr std::uint8_t kCableTms = 0x80;
inline constexpr std::uint8_t kCableStatusTdo = 0x80;

// ---- Cable registers --------------------------------------------------------------------------

// Addresses of 64 or below are never touched (a read answers 0xFF).
std::uint8_t cable_port_read(std::uint16_t address);
void cable_port_write(std::uint16_t address, std::uint8_t b);
void cable_reset_assert();
// Then waits reset_delay milliseconds.
void cable_reset_release();
// The PCI card's data and control shadows forgotten (the link-state reset).
void cable_forget_pci_shadows();

// ---- The queue --------------------------------------------------------------------------------

// TDI and TMS for clock i are bit i. `result` receives the entry's result on unpacking: 16 bits
// (mode 0x20), the low byte (0x40) or 32 bits (0x10), stored byte-wise, so any address will do.
// Returns the entry's index; -1 when the queue is full.
std::int32_t jtag_queue_add(std::uint16_t tms, std::uint16_t data, std::uint8_t bits,
                            std::uint16_t result_mode = kResultNone, void* result = nullptr);
// As above, without capturing TDO (only the parallel cable tells them apart); 0 when full.
std::int32_t jtag_queue_add_nocapture(std::uint16_t tms, std::uint16_t data, std::uint8_t bits,
                                      std::uint16_t result_mode = kResultNone,
                                      void* result = nullptr);
// Shifts every queued entry, empties the queue, and unpacks the results of entries 0 up to
// `highest` (never beyond the last one flushed). An empty queue returns at once.
void jtag_queue_flush(std::int32_t highest = kFlushAll);
bool jtag_queue_nearly_full();
void jtag_queue_flush_if_full();
std::int32_t jtag_queue_count();
// One capturing 16-bit-result entry, flushed; returns core_result_value.
std::int32_t jtag_shift_and_flush(std::uint16_t tms, std::uint16_t data, std::uint8_t bits);
void jtag_shift_and_flush_nocapture(std::uint16_t tms, std::uint16_t data, std::uint8_t bits);

// The last entry's shift word (captured bits in the top n, the first lowest).
std::uint16_t jtag_last_word();
// The result of the last entry unpacked with a mode; the access layer's last value read.
std::int32_t core_result_value();
void set_core_result_value(std::int32_t value);

// ---- Predefined sequences ---------------------------------------------------------------------

// WinDriver and OSBDM pods keep the table of codes 64-95.
bool jtag_sequences_supported();
void jtag_load_sequences();

// ---- Cost of the last flushes, for benchmarks -------------------------------------------------

struct jtag_queue_counters {
  std::uint64_t flushes = 0;
  std::uint64_t entries = 0;
  std::uint64_t packets = 0;
  std::uint64_t clocks = 0;
};
jtag_queue_counters jtag_queue_totals();
void jtag_queue_reset_totals();

void jtag_queue_init();
void jtag_queue_fini();

}  // namespace qdx
