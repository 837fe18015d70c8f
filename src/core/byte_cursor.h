// The one bounds-checked reader and writer for every binary buffer from outside (replies,
// frames, files). A read past the end yields zero and records the first failing offset; every
// later access on the same cursor fails too, so a parser checks ok() once per record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qdx {

enum class byte_order { big, little };

class byte_reader {
 public:
  explicit byte_reader(std::span<const std::uint8_t> data, byte_order order = byte_order::big)
      : data_(data), order_(order) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(read_uint(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(read_uint(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read_uint(4)); }
  std::uint64_t u64() { return read_uint(8); }
  // An unsigned field of 1 to 8 bytes.
  std::uint64_t uint(std::size_t n) { return n >= 1 && n <= 8 ? read_uint(n) : 0; }

  // LEB128 numbers (DWARF). Bits beyond the 64th are dropped; a number whose last byte lies
  // past the end fails the reader.
  std::uint64_t uleb128() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;;) {
      std::uint8_t b = u8();
      if (!ok_) return 0;
      if (shift < 64) {
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        shift += 7;
      }
      if ((b & 0x80) == 0) return v;
    }
  }
  std::int64_t sleb128() {
    std::uint64_t v = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      b = u8();
      if (!ok_) return 0;
      if (shift < 64) {
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        shift += 7;
      }
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  // The characters up to a NUL, which is consumed; fails when no NUL comes before the end.
  std::string_view cstring() {
    if (!ok_) return {};
    for (std::size_t i = offset_; i < data_.size(); ++i) {
      if (data_[i] == 0) {
        std::string_view text(reinterpret_cast<const char*>(data_.data()) + offset_, i - offset_);
        offset_ = i + 1;
        return text;
      }
    }
    fail();
    return {};
  }

  // n bytes as a view into the buffer; empty (and failed) when fewer remain.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!take(n)) return {};
    return data_.subspan(offset_ - n, n);
  }
  // A length byte followed by that many characters.
  std::string short_text() {
    std::size_t n = u8();
    auto b = bytes(n);
    return std::string(b.begin(), b.end());
  }
  void skip(std::size_t n) { take(n); }
  void seek(std::size_t offset) {
    if (offset > data_.size())
      fail();
    else if (ok_)
      offset_ = offset;
  }

  bool ok() const { return ok_; }
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return ok_ ? data_.size() - offset_ : 0; }
  bool at_end() const { return remaining() == 0; }
  // Offset of the first failed access; meaningful only when !ok().
  std::size_t error_offset() const { return error_offset_; }
  byte_order order() const { return order_; }

 private:
  bool take(std::size_t n) {
    if (!ok_) return false;
    if (n > data_.size() - offset_) {
      fail();
      return false;
    }
    offset_ += n;
    return true;
  }
  void fail() {
    if (ok_) error_offset_ = offset_;
    ok_ = false;
  }
  static constexpr byte_order host_order() {
    return std::endian::native == std::endian::little ? byte_order::little : byte_order::big;
  }
  template <class T>
  static std::uint64_t load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::uint64_t read_uint(std::size_t n) {
    if (!take(n)) return 0;
    const std::uint8_t* p = data_.data() + offset_ - n;
    // A field in the host's own order is one load; the loaders read millions of them.
    if (n == 1) return p[0];
    if (order_ == host_order()) {
      if (n == 2) return load<std::uint16_t>(p);
      if (n == 4) return load<std::uint32_t>(p);
      if (n == 8) return load<std::uint64_t>(p);
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t k = order_ == byte_order::big ? i : n - 1 - i;
      v = (v << 8) | p[k];
    }
    return v;
  }

  std::span<const std::uint8_t> data_;
  byte_order order_;
  std::size_t offset_ = 0;
  std::size_t error_offset_ = 0;
  bool ok_ = true;
};

// Writes into a fixed buffer; a write that does not fit writes nothing and fails the writer.
class byte_writer {
 public:
  explicit byte_writer(std::span<std::uint8_t> buffer, byte_order order = byte_order::big)
      : buffer_(buffer), order_(order) {}

  void u8(std::uint8_t v) { write_uint(v, 1); }
  void u16(std::uint16_t v) { write_uint(v, 2); }
  void u32(std::uint32_t v) { write_uint(v, 4); }
  void u64(std::uint64_t v) { write_uint(v, 8); }
  void bytes(std::span<const std::uint8_t> b) {
    if (!room(b.size())) return;
    for (std::size_t i = 0; i < b.size(); ++i) buffer_[size_ + i] = b[i];
    size_ += b.size();
  }
  // A length byte and at most 255 characters of the text.
  void short_text(std::string_view text) {
    std::size_t n = text.size() > 255 ? 255 : text.size();
    if (!room(n + 1)) return;
    u8(static_cast<std::uint8_t>(n));
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
  }

  bool ok() const { return ok_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> written() const { return buffer_.first(size_); }

 private:
  bool room(std::size_t n) {
    if (ok_ && n <= buffer_.size() - size_) return true;
    ok_ = false;
    return false;
  }
  void write_uint(std::uint64_t v, std::size_t n) {
    if (!room(n)) return;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t shift = order_ == byte_order::big ? (n - 1 - i) * 8 : i * 8;
      buffer_[size_ + i] = static_cast<std::uint8_t>(v >> shift);
    }
    size_ += n;
  }

  std::span<std::uint8_t> buffer_;
  byte_order order_;
  std::size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace qdx
