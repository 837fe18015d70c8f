// The running page write: one flash page erased and programmed through the device's flash
// controller by injected core instructions, while the debugger holds the core (breakpoints
// placed in flash). Three controller designs, chosen by the host's variant number.
#pragma once

#include <cstdint>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::uint32_t kPageWriteVariantHfm = 1;       // word programming, status at FC
inline constexpr std::uint32_t kPageWriteVariantLongword = 2;  // FTFx longwords
inline constexpr std::uint32_t kPageWriteVariantPhrase = 3;    // FTFx phrases, pod fast path

// What the host passes, field by field in its order.
struct flash_page_record {
  std::uint32_t page_address = 0;     // word address of the page's first word
  std::uint32_t length = 0;           // bytes
  std::uint32_t controller_base = 0;  // data word address of the controller's registers (FC)
  std::uint32_t unused = 0;
  std::uint32_t variant = 0;     // 1, 2 or 3; written back as 3 when promoted
  std::uint32_t space_flag = 0;  // 1: the page is stored with data-space moves
  const std::uint8_t* bytes = nullptr;  // each word high byte first
};

// The host's part number names a part with the second FTFx clock gate (kept and put back by
// the longword variant).
bool flash_controller_family();

// Why the host's part cannot take the record as one flash page (empty when it can): the part's
// flash layout is unknown, the page address is not the first word of one of its flash pages (or
// lies outside its flash, or an HFM record asks for data-space moves where the part has no data
// flash), the length is 0 or runs past that page, or the bytes are missing. Reads nothing on the
// target.
short_string page_write_refusal(const flash_page_record& record);

// True when the page was erased and every program command completed without an error bit (and,
// while tracing, the page reads back equal). False for a refused record (traced, nothing touched),
// an HFM without its clock divider (nothing is erased then: the divider fits the part's clock,
// which only whoever set the part up knows), an erase error, an erase or a command that never
// completed, a failed link or a variant the system has no sequence for. However it ends, what it
// changed on the part is put back and target_memory_changed() is told.
bool flash_page_write(flash_page_record& record);

}  // namespace qdx
