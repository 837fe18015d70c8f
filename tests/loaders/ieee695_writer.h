// An IEEE-695 encoder after the standard's record layout, for building whole object modules in
// tests: the number and string encodings, the records a module of an absolute program holds, and
// a module laid out from a plain description of the program (data with sections and repeated
// blocks, types, a module block with nested functions and variables, source files with line
// numbers, public symbols), with its part pointers and block lengths filled in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::test {

namespace ieee695_codes {
inline constexpr std::uint8_t MB = 0xE0, ME = 0xE1, AS = 0xE2, SB = 0xE5, NI = 0xE8, NX = 0xE9,
                              AD = 0xEC, LD = 0xED, NN = 0xF0, AT = 0xF1, TY = 0xF2, WX = 0xF4,
                              RE = 0xF7, BB = 0xF8, BE = 0xF9;
constexpr std::uint8_t letter(char c) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) | 0x80);
}
}  // namespace ieee695_codes

class ieee695_writer {
 public:
  // A number in its shortest form: a byte below 0x80, else 0x80 + n and n bytes, high first.
  ieee695_writer& number(std::uint32_t v) {
    if (v < 0x80) return byte(static_cast<std::uint8_t>(v));
    int n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
    byte(static_cast<std::uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Always five bytes, so that the value can be written later.
  std::size_t long_number(std::uint32_t v = 0) {
    std::size_t at = bytes.size();
    byte(0x84);
    for (int i = 3; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return at;
  }
  void patch_long(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + 1 + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
  }
  ieee695_writer& text(std::string_view s) {
    byte(static_cast<std::uint8_t>(s.size()));
    for (char c : s) byte(static_cast<std::uint8_t>(c));
    return *this;
  }
  ieee695_writer& byte(std::uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
  ieee695_writer& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  ieee695_writer& append(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  ieee695_writer& numbers(const std::vector<std::uint32_t>& values) {
    for (std::uint32_t v : values) number(v);
    return *this;
  }
  std::size_t size() const { return bytes.size(); }

  // Records.
  ieee695_writer& mb(std::string_view processor, std::string_view module) {
    return byte(ieee695_codes::MB).text(processor).text(module);
  }
  ieee695_writer& ad(std::uint32_t bits_per_mau, std::uint32_t maus_per_address, char order) {
    return byte(ieee695_codes::AD).number(bits_per_mau).number(maus_per_address)
        .byte(ieee695_codes::letter(order));
  }
  // ASW with a value written later; the offset of that value.
  std::size_t asw(std::uint32_t index) {
    byte(ieee695_codes::AS).byte(ieee695_codes::letter('W')).number(index);
    return long_number();
  }
  ieee695_writer& as(char letter, std::initializer_list<std::uint32_t> values) {
    byte(ieee695_codes::AS).byte(ieee695_codes::letter(letter));
    for (std::uint32_t v : values) number(v);
    return *this;
  }
  ieee695_writer& nn(std::uint32_t index, std::string_view name) {
    return byte(ieee695_codes::NN).number(index).text(name);
  }
  ieee695_writer& ni(std::uint32_t index, std::string_view name) {
    return byte(ieee695_codes::NI).number(index).text(name);
  }
  ieee695_writer& at(char letter, std::uint32_t index, std::uint32_t type, std::uint32_t attribute,
                     const std::vector<std::uint32_t>& values = {}) {
    return byte(ieee695_codes::AT).byte(ieee695_codes::letter(letter)).number(index).number(type)
        .number(attribute).numbers(values);
  }
  ieee695_writer& ty(std::uint32_t index, std::uint32_t name_index, char code,
                     const std::vector<std::uint8_t>& fields) {
    return byte(ieee695_codes::TY).number(index).byte(ieee695_codes::letter('N'))
        .number(name_index).number(static_cast<std::uint8_t>(code)).append(fields);
  }
  ieee695_writer& sb(std::uint32_t section) { return byte(ieee695_codes::SB).number(section); }
  // One LD record with one count-and-data chunk per piece.
  ieee695_writer& ld(const std::vector<std::vector<std::uint8_t>>& chunks) {
    byte(ieee695_codes::LD);
    for (const auto& c : chunks) {
      byte(static_cast<std::uint8_t>(c.size()));
      append(c);
    }
    return *this;
  }
  ieee695_writer& re(std::uint32_t count) { return byte(ieee695_codes::RE).number(count); }
  // A block begin with its length written by end_block; the offset of the block.
  std::size_t begin_block(std::uint32_t type, std::string_view name,
                          const std::vector<std::uint32_t>& fields = {}) {
    std::size_t at = bytes.size();
    byte(ieee695_codes::BB).number(type);
    length_at_ = long_number();
    lengths_.push_back({at, length_at_});
    text(name).numbers(fields);
    return at;
  }
  // The block end (with its end address where the block has one), and the block's length.
  ieee695_writer& end_block(const std::vector<std::uint32_t>& fields = {}) {
    byte(ieee695_codes::BE).numbers(fields);
    auto [start, length] = lengths_.back();
    lengths_.pop_back();
    patch_long(length, static_cast<std::uint32_t>(bytes.size() - start));
    return *this;
  }
  ieee695_writer& me() { return byte(ieee695_codes::ME); }

  std::vector<std::uint8_t> bytes;

 private:
  struct open_block {
    std::size_t start;
    std::size_t length;
  };
  std::vector<open_block> lengths_;
  std::size_t length_at_ = 0;
};

// What a test gives the encoder: a whole absolute module.
struct ieee695_variable {
  std::string name;
  std::uint32_t attribute;  // 1 automatic, 2 register, 10 locked register; else by ASN
  std::uint32_t type;
  std::uint32_t value;  // stack offset, register number or address
};

struct ieee695_block {
  std::uint32_t kind;  // 4 global function, 6 local function or nested block
  std::string name;
  std::uint32_t stack_size;
  std::uint32_t type;
  std::uint32_t start;
  std::uint32_t end;
  std::vector<ieee695_variable> variables;
  std::vector<ieee695_block> nested;
  // Variables after the nested blocks, back in this block.
  std::vector<ieee695_variable> variables_after;
};

struct ieee695_source {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;  // line, address
  std::vector<ieee695_source> included;
};

struct ieee695_type {
  std::string name;
  std::uint32_t index;
  char code;
  std::vector<std::uint8_t> fields;  // encoded numbers and strings
};

struct ieee695_run {
  std::uint32_t section;
  std::uint32_t address;
  std::vector<std::vector<std::uint8_t>> chunks;  // one LD record
  std::uint32_t repeat = 0;                        // RE before it: the first chunk repeated
};

// A run's bytes as the module places them from its address on: its chunks, the first once more
// per repetition.
inline std::vector<std::uint8_t> run_bytes(const ieee695_run& r) {
  std::vector<std::uint8_t> out;
  for (std::size_t c = 0; c < r.chunks.size(); ++c)
    for (std::uint32_t k = 0; k <= (c == 0 ? r.repeat : 0); ++k)
      out.insert(out.end(), r.chunks[c].begin(), r.chunks[c].end());
  return out;
}

struct ieee695_external {
  std::string name;
  std::uint32_t attribute;
  std::uint32_t type;
  std::uint32_t address;
  bool value_before_attribute = false;
};

struct ieee695_program {
  std::string processor = "56800E";
  std::string module = "app";
  std::uint32_t object_format = 1;  // 1 absolute
  std::vector<ieee695_type> types;
  std::vector<ieee695_variable> module_variables;
  std::vector<ieee695_block> functions;
  std::vector<ieee695_source> sources;
  std::vector<ieee695_external> externals;
  std::vector<ieee695_run> data;
  // Bytes of a debug block the module builder inserts before the module block (assembler
  // modules and the like).
  std::vector<std::uint8_t> extra_debug_blocks;
};

class ieee695_module_writer {
 public:
  // Where encode put the debug part and the extra debug blocks.
  std::size_t debug_part = 0;
  std::size_t extra_blocks = 0;

  std::vector<std::uint8_t> encode(const ieee695_program& p) {
    ieee695_writer w;
    w.mb(p.processor, p.module).ad(8, 1, 'M');
    std::vector<std::size_t> parts;
    for (std::uint32_t i = 0; i < 8; ++i) parts.push_back(w.asw(i));
    // AD extension part: the object format among other attributes.
    w.patch_long(parts[0], static_cast<std::uint32_t>(w.size()));
    w.nn(1, "version").at('N', 1, 0, 37, {4, 1});
    w.nn(2, "format").at('N', 2, 0, 38, {p.object_format});
    // External part.
    w.patch_long(parts[3], static_cast<std::uint32_t>(w.size()));
    std::uint32_t index = 32;
    for (const ieee695_external& e : p.externals) {
      w.ni(index, e.name);
      if (e.value_before_attribute) {
        w.as('I', {index, e.address}).at('I', index, e.type, e.attribute);
      } else {
        w.at('I', index, e.type, e.attribute).as('I', {index, e.address});
      }
      ++index;
    }
    // Debug part: types, the module block, the source files.
    w.patch_long(parts[4], static_cast<std::uint32_t>(w.size()));
    debug_part = w.size();
    if (!p.types.empty()) {
      w.begin_block(1, p.module);
      std::uint32_t n = 100;
      for (const ieee695_type& t : p.types) {
        w.nn(n, t.name).ty(t.index, n, t.code, t.fields);
        ++n;
      }
      w.end_block();
    }
    extra_blocks = w.size();
    w.append(p.extra_debug_blocks);
    w.begin_block(3, p.module);
    std::uint32_t name_index = 200;
    for (const ieee695_variable& v : p.module_variables) variable(w, v, name_index);
    for (const ieee695_block& b : p.functions) block(w, b, name_index);
    w.end_block();
    for (const ieee695_source& s : p.sources) source(w, s, true);
    // Data part.
    w.patch_long(parts[5], static_cast<std::uint32_t>(w.size()));
    for (const ieee695_run& r : p.data) {
      w.sb(r.section).as('P', {r.section, r.address});
      if (r.repeat != 0) w.re(r.repeat);
      w.ld(r.chunks);
    }
    // Trailer and module end.
    w.patch_long(parts[7], static_cast<std::uint32_t>(w.size()));
    w.me();
    return w.bytes;
  }

 private:
  static void variable(ieee695_writer& w, const ieee695_variable& v, std::uint32_t& index) {
    w.nn(index, v.name);
    if (v.attribute == 1 || v.attribute == 2 || v.attribute == 10) {
      w.at('N', index, v.type, v.attribute, {v.value});
    } else {
      w.at('N', index, v.type, v.attribute).as('N', {index, v.value});
    }
    ++index;
  }
  static void block(ieee695_writer& w, const ieee695_block& b, std::uint32_t& index) {
    w.begin_block(b.kind, b.name, {b.stack_size, b.type, b.start});
    for (const ieee695_variable& v : b.variables) variable(w, v, index);
    for (const ieee695_block& n : b.nested) block(w, n, index);
    for (const ieee695_variable& v : b.variables_after) variable(w, v, index);
    w.end_block({b.end});
  }
  static void source(ieee695_writer& w, const ieee695_source& s, bool dated) {
    // The date and time fields are optional; the outer block carries them.
    if (dated)
      w.begin_block(5, s.name, {2024, 5, 17, 12, 0, 0});
    else
      w.begin_block(5, s.name);
    std::uint32_t index = 0;
    for (auto [line, address] : s.lines) {
      w.at('N', index, 0, 7, {line, 1}).as('N', {index, address});
      ++index;
    }
    for (const ieee695_source& i : s.included) source(w, i, false);
    w.end_block();
  }
};

struct named_module {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Modules of a program with types whose debug part holds, after the types, an assembler-module
// block (type 10) whose length leads back: the reader finds the block after it at the debug
// part's start plus the lengths of the blocks so far, which these lengths wrap around 2^32 or
// keep short of the block's own header. The last one's length leads past the end of the file.
// A reader that goes back takes the first for a whole module and reads the middle two for ever.
inline std::vector<named_module> modules_whose_lengths_lead_back(ieee695_program p) {
  ieee695_writer block;
  block.byte(ieee695_codes::BB).number(10);
  const std::size_t length_at = block.long_number();
  block.text("loop").byte(0x2A).byte(ieee695_codes::BE);
  p.extra_debug_blocks = block.bytes;
  ieee695_module_writer w;
  const std::vector<std::uint8_t> base = w.encode(p);
  // The types block's length field follows its code and type (one byte each).
  const std::size_t types_length_at = w.debug_part + 2;
  const auto types_length = static_cast<std::uint32_t>(w.extra_blocks - w.debug_part);
  auto module = [&](std::string name, std::uint32_t types, std::uint32_t own) {
    ieee695_writer m;
    m.bytes = base;
    m.patch_long(types_length_at, types);
    m.patch_long(w.extra_blocks + length_at, own);
    return named_module{std::move(name), m.bytes};
  };
  return {
      module("loop-wraps-to-the-byte-before-it.695", types_length, 0xFFFFFFFF),
      module("loop-points-into-its-header.695", 0, types_length + 3),
      module("loop-wraps-to-the-types.695", types_length, 0u - types_length),
      module("loop-points-at-itself.695", 0, types_length),
      module("loop-points-past-the-end.695", types_length, 0x7FFFFFF0),
  };
}

}  // namespace qdx::test
