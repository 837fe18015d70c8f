// Hand-made DWARF sections for the readers' tests: bytes in either byte order, abbreviation
// tables and compile units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qdx::test {

// Bytes of a hand-made section in either byte order.
class section_builder {
 public:
  explicit section_builder(bool big_endian = false) : big_(big_endian) {}
  section_builder& u8(std::uint64_t v) { return put(v, 1); }
  section_builder& u16(std::uint64_t v) { return put(v, 2); }
  section_builder& u32(std::uint64_t v) { return put(v, 4); }
  section_builder& u64(std::uint64_t v) { return put(v, 8); }
  section_builder& uleb(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      bytes.push_back(static_cast<std::uint8_t>(b | (v != 0 ? 0x80 : 0)));
    } while (v != 0);
    return *this;
  }
  section_builder& sleb(std::int64_t v) {
    for (;;) {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      bool done = (v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0);
      bytes.push_back(static_cast<std::uint8_t>(b | (done ? 0 : 0x80)));
      if (done) return *this;
    }
  }
  section_builder& text(std::string_view t) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    bytes.push_back(0);
    return *this;
  }
  section_builder& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // Writes a 4-byte value over an earlier one (a length known only at the end).
  void patch32(std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 4; ++i)
      bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * (big_ ? 3 - i : i)));
  }
  std::size_t size() const { return bytes.size(); }
  std::vector<std::uint8_t> bytes;

 private:
  section_builder& put(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (big_ ? n - 1 - i : i))));
    return *this;
  }
  bool big_;
};


struct attribute_spec {
  std::uint16_t name;
  std::uint16_t form;
};

// One abbreviation table of the given entries; each entry: code, tag, children, attributes.
struct entry_spec {
  std::uint32_t code;
  std::uint16_t tag;
  bool children;
  std::vector<attribute_spec> attributes;
};

inline section_builder abbreviation_table(const std::vector<entry_spec>& entries) {
  section_builder b;
  for (const entry_spec& e : entries) {
    b.uleb(e.code).uleb(e.tag).u8(e.children ? 1 : 0);
    for (const attribute_spec& a : e.attributes) b.uleb(a.name).uleb(a.form);
    b.uleb(0).uleb(0);
  }
  b.uleb(0);
  return b;
}

// A unit header and its DIE bytes, with the unit length filled in.
struct unit_spec {
  std::uint16_t version = 4;
  bool dwarf64 = false;
  std::uint64_t abbrev_offset = 0;
  std::uint8_t address_size = 8;
  bool big_endian = false;
};

inline void append_unit(section_builder& info, const unit_spec& u, const std::vector<std::uint8_t>& dies) {
  section_builder body(u.big_endian);
  body.u16(u.version);
  if (u.dwarf64)
    body.u64(u.abbrev_offset);
  else
    body.u32(u.abbrev_offset);
  body.u8(u.address_size);
  body.bytes.insert(body.bytes.end(), dies.begin(), dies.end());
  if (u.dwarf64)
    info.u32(0xffffffff).u64(body.size());
  else
    info.u32(body.size());
  info.bytes.insert(info.bytes.end(), body.bytes.begin(), body.bytes.end());
}

}  // namespace qdx::test
