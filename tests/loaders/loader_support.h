// What the loader tests share: an output that records everything a loader hands over, the
// fixture files the test build made, and the answers of the real readers on them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "section_builder.h"
#include "loaders/loader_output.h"
#include "loaders/srec_loader.h"

namespace qdx::test {

struct recorded_row {
  std::uint32_t address;
  std::uint32_t file;
  std::uint32_t line;
  bool operator==(const recorded_row&) const = default;
};

class recording_output : public loader_output {
 public:
  void status_line(std::string_view text) override { status.emplace_back(text); }
  void execute_command_line(std::string_view line) override { commands.emplace_back(line); }
  std::uint32_t put_debug_file(std::string_view path, bool search) override {
    if (refuse_files) return 0;
    if (search) {
      for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i] == path) return static_cast<std::uint32_t>(i + 1);
    }
    files.emplace_back(path);
    return static_cast<std::uint32_t>(files.size());
  }
  bool put_debug_line(std::uint32_t address, std::uint32_t file, std::uint32_t line) override {
    if (rows.size() >= row_limit) return false;
    rows.push_back({address, file, line});
    return true;
  }
  bool put_debug_type(const debug_type_draft& type) override {
    if (refuse_types) return false;
    types.push_back(type);
    return true;
  }
  const debug_symbol_record* put_debug_symbol(const symbol_draft& symbol) override {
    if (symbols.size() >= symbol_limit) return nullptr;
    return &symbols.emplace_back(store_symbol(storage, symbol));
  }
  bool put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) override {
    addresses.push_back({address, symbol});
    return true;
  }
  void set_compiler_kind(std::uint8_t kind) override { compiler_kind = kind; }
  bool pc_to_entry_after_load() override { return pc_to_entry; }
  std::uint8_t small_pointer_size() override { return small_pointer; }
  std::uint8_t large_pointer_size() override { return large_pointer; }

  // The first recorded type or symbol of the number or name, or null.
  const debug_type_draft* type(std::int32_t number) const {
    for (const debug_type_draft& t : types)
      if (t.type_number == number) return &t;
    return nullptr;
  }
  const debug_symbol_record* symbol(std::string_view name) const {
    for (const debug_symbol_record& s : symbols)
      if (s.name == name) return &s;
    return nullptr;
  }

  std::vector<std::string> status;
  std::vector<std::string> commands;
  std::vector<std::string> files;
  std::vector<recorded_row> rows;
  std::vector<debug_type_draft> types;
  arena storage;  // the parts of the symbols
  std::deque<debug_symbol_record> symbols;
  std::vector<std::pair<std::uint32_t, const debug_symbol_record*>> addresses;
  int compiler_kind = -1;
  bool pc_to_entry = true;
  bool refuse_files = false;
  bool refuse_types = false;
  std::size_t row_limit = SIZE_MAX;
  std::size_t symbol_limit = SIZE_MAX;
  std::uint8_t small_pointer = 2;
  std::uint8_t large_pointer = 4;
};

// The status lines among the texts a host received ("U" and the text and a line feed).
inline std::vector<std::string> status_lines_of(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (!t.empty() && t[0] == 'U') out.push_back(t.substr(1, t.size() - 2));
  return out;
}

// Whether an operation, by the name a reader prints after "DW_OP_", is one that the stack
// machine or the run-time evaluator carries out; a location with any other is not available.
inline bool evaluated_dwarf_operation(const std::string& name) {
  static const std::regex evaluated(
      "addr|deref|deref_size|const[1248][us]|const[us]|dup|drop|over|pick|swap|rot|abs|and|div|minus|mod|mul|"
      "neg|not|or|plus|plus_uconst|shl|shr|shra|xor|bra|eq|ge|gt|le|lt|ne|skip|lit\\d+|reg\\d+|breg\\d+|regx|"
      "fbreg|bregx|nop|call_frame_cfa");
  return std::regex_match(name, evaluated);
}

inline std::string fixture_path(const std::string& name) {
  return std::string(QDX_ELF_FIXTURE_DIR) + "/" + name + ".elf";
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Standard output of a reference tool run on a file.
inline std::string tool_output(const std::string& tool, const std::string& args, const std::string& file) {
  std::string command = "'" + tool + "' " + args + " '" + file + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string text;
  if (!pipe) return text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, n);
  return text;
}

// A folder of the test's own, removed at its end.
class scratch_folder {
 public:
  scratch_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdxelf.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~scratch_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A map file as the map's writer lays it out.
class map_writer {
 public:
  explicit map_writer(std::uint8_t header = 0x1A) {
    for (char ch : kMapFileSignature) bytes_.push_back(static_cast<std::uint8_t>(ch));
    bytes_.push_back(header);
    bytes_.push_back(0x12);
    bytes_.push_back(0x34);
  }
  map_writer& files(std::initializer_list<std::string> names) {
    bytes_.push_back(static_cast<std::uint8_t>(names.size()));
    for (const std::string& n : names) text(n);
    return *this;
  }
  map_writer& record(std::uint32_t address, std::uint8_t file, std::uint16_t line,
                     const std::string& name) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    bytes_.push_back(file);
    bytes_.push_back(static_cast<std::uint8_t>(line >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(line));
    text(name);
    return *this;
  }
  map_writer& cut(std::size_t size) {
    bytes_.resize(size);
    return *this;
  }
  void write(const std::string& path) const { write_bytes(path, bytes_); }

 private:
  void text(const std::string& t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    bytes_.push_back(0);
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qdx::test

#include "loaders/dwarf_readers.h"

namespace qdx::test {

// Hand-made .debug_abbrev and .debug_info (32-bit DWARF of one version and address size, one
// abbreviation table shared by every unit), read by the real readers. A DIE's values follow
// die() in the order of its abbreviation; references are written unit-relative (ref4).
class dwarf_builder {
 public:
  explicit dwarf_builder(std::uint16_t version = 4, std::uint8_t address_size = 4)
      : version_(version), address_size_(address_size) {
    start_unit();
  }
  ~dwarf_builder() { dwarf_readers_clear(); }
  dwarf_builder(const dwarf_builder&) = delete;
  dwarf_builder& operator=(const dwarf_builder&) = delete;

  // An abbreviation of (attribute, form) pairs; its code.
  using attribute_list = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
  std::uint32_t abbrev(std::uint16_t tag, bool children, const attribute_list& attributes) {
    const std::uint32_t code = ++codes_;
    abbrev_.uleb(code).uleb(tag).u8(children ? 1 : 0);
    for (auto [name, form] : attributes) abbrev_.uleb(name).uleb(form);
    abbrev_.uleb(0).uleb(0);
    return code;
  }
  // Starts a DIE; its .debug_info offset.
  std::uint32_t die(std::uint32_t code) {
    const std::uint32_t at = here();
    info_.uleb(code);
    return at;
  }
  section_builder& values() { return info_; }
  dwarf_builder& ref4(std::uint32_t die_offset) {
    info_.u32(die_offset - unit_start_);
    return *this;
  }
  // A reference written once its DIE is made: its place, then patch.
  std::size_t ref4_later() {
    const std::size_t at = info_.size();
    info_.u32(0);
    return at;
  }
  void patch(std::size_t at, std::uint32_t die_offset) { info_.patch32(at, die_offset - unit_start_); }
  dwarf_builder& block(std::initializer_list<std::uint8_t> bytes) {
    info_.uleb(bytes.size()).raw(bytes);
    return *this;
  }
  void end_children() { info_.uleb(0); }
  void next_unit() {
    close_unit();
    start_unit();
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(info_.size()); }
  std::uint32_t unit_start() const { return unit_start_; }

  // Reads the sections into the readers' tables.
  void read() {
    close_unit();
    abbrev_.uleb(0);
    recording_output out;
    dwarf_section_places places;
    places.abbrev_size = static_cast<std::uint32_t>(abbrev_.size());
    ASSERT_EQ(read_debug_abbrev(abbrev_.bytes, byte_order::little, out), 0);
    ASSERT_EQ(read_debug_info(info_.bytes, byte_order::little, places, out), 0) << ::testing::PrintToString(out.status);
  }

 private:
  void start_unit() {
    unit_start_ = here();
    info_.u32(0).u16(version_).u32(0).u8(address_size_);
  }
  void close_unit() { info_.patch32(unit_start_, info_.size() - unit_start_ - 4); }

  std::uint16_t version_;
  std::uint8_t address_size_;
  std::uint32_t codes_ = 0;
  std::uint32_t unit_start_ = 0;
  section_builder abbrev_, info_;
};

}  // namespace qdx::test
