#include "debugdb/debug_records.h"

#include "core/byte_cursor.h"

namespace qdx {

namespace {

constexpr std::uint8_t kLongNumberMark = 0x80;
constexpr std::uint8_t kMaxNumberBytes = 8;
constexpr std::uint8_t kStringLengthLimit = 0x80;

}  // namespace

bool more_reader::read_number(std::uint32_t& value) {
  if (cursor_ >= bytes_.size()) return false;
  byte_reader in(bytes_);
  in.seek(cursor_);
  std::uint8_t first = in.u8();
  std::uint32_t v = first;
  if (first >= kLongNumberMark) {
    std::uint8_t n = first - kLongNumberMark;
    if (n > kMaxNumberBytes) return false;
    v = 0;
    // Only the last four bytes stay in 32 bits.
    for (std::uint8_t i = 0; i < n; ++i) v = (v << 8) | in.u8();
  }
  if (!in.ok()) return false;
  value = v;
  cursor_ = in.offset();
  return true;
}

bool more_reader::read_string(std::string& text) {
  if (cursor_ >= bytes_.size()) return false;
  byte_reader in(bytes_);
  in.seek(cursor_);
  std::uint8_t n = in.u8();
  if (n >= kStringLengthLimit) return false;
  auto chars = in.bytes(n);
  if (!in.ok()) return false;
  text.assign(chars.begin(), chars.end());
  cursor_ = in.offset();
  return true;
}

}  // namespace qdx
