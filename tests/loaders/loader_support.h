// What the loader tests share: an output that records everything a loader hands over, the
// fixture files the test build made, and the answers of the real readers on them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loaders/loader_output.h"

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
  void set_compiler_kind(std::uint8_t kind) override { compiler_kind = kind; }
  bool pc_to_entry_after_load() override { return pc_to_entry; }

  std::vector<std::string> status;
  std::vector<std::string> commands;
  std::vector<std::string> files;
  std::vector<recorded_row> rows;
  int compiler_kind = -1;
  bool pc_to_entry = true;
  bool refuse_files = false;
  std::size_t row_limit = SIZE_MAX;
};

// The status lines among the texts a host received ("U" and the text and a line feed).
inline std::vector<std::string> status_lines_of(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (!t.empty() && t[0] == 'U') out.push_back(t.substr(1, t.size() - 2));
  return out;
}

inline std::string fixture_path(const std::string& name) {
  return std::string(QDX_ELF_FIXTURE_DIR) + "/" + name + ".elf";
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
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

}  // namespace qdx::test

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

}  // namespace qdx::test
