#include "loaders/text_file.h"

#include <cstdio>
#include <memory>

#include "core/status.h"
#include "core/strkit.h"
#include "platform/paths.h"

namespace qdx {

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr std::size_t kReadChunk = 65536;

bool read_all(std::string_view system_path, std::string& text) {
  text.clear();
  std::unique_ptr<std::FILE, file_closer> f(
      std::fopen(platform::native_path(system_path).c_str(), "rb"));
  if (!f) return false;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    text.append(chunk.data(), n);
    if (n < chunk.size()) break;
  }
  if (std::ferror(f.get()) != 0) {
    text.clear();
    return false;
  }
  return true;
}

}  // namespace

bool read_text_lines(std::string_view system_path, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  if (!read_all(system_path, text)) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  return true;
}

bool read_file_bytes(std::string_view system_path, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::string text;
  if (!read_all(system_path, text)) return false;
  bytes.assign(text.begin(), text.end());
  return true;
}

std::string with_extension(std::string_view name, std::string_view extension) {
  const std::size_t cut = name.find_last_of("\\/");
  const std::size_t file = cut == std::string_view::npos ? 0 : cut + 1;
  std::string out(name.substr(0, file));
  out += force_extension(name.substr(file), extension).view();
  return out;
}

int hex_digit_value(char c) {
  constexpr int kTen = 10;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + kTen;
  if (c >= 'a' && c <= 'f') return c - 'a' + kTen;
  return -1;
}

bool decode_hex_pairs(std::string_view text, std::size_t from, std::size_t count,
                      std::vector<std::uint8_t>& out) {
  constexpr int kNibble = 16;
  out.clear();
  if (from > text.size() || (text.size() - from) / 2 < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const int high = hex_digit_value(text[from + 2 * i]);
    const int low = hex_digit_value(text[from + 2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high * kNibble + low));
  }
  return true;
}

bool load_file_exists(std::string_view system_path) {
  return file_exists_no_wildcards(system_path);
}

}  // namespace qdx
