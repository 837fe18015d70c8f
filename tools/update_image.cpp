// qdx_update_image: makes an interface update image from an S-record file, as the update image
// loader reads it: the 50-byte header, then the S-record text scrambled byte by byte. It shares
// only the format's constants with the library (src/fwupdate/update_image_format.h) and
// scrambles with its own code, so that an image it makes checks the library's reader.
//
//   qdx_update_image [--keyed] [--alternative] [--key TEXT] [--signature TEXT] [--header TEXT]
//                    INPUT OUTPUT
//
// --keyed writes the signature as the header and adds the keyed substitution; --alternative
// writes the record mark and the digits of S-record lines in the format's own alphabet; --key
// and --signature stand for the settings IMAGE_KEY and IMAGE_SIGNATURE when those differ from
// the built-in values; --header is the header of an unkeyed image (blanks by default). Texts are
// cut or filled with blanks to the header's length. The exit status is 0 when the image was
// written, 1 when a file could not be read or written, 2 for a usage error.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fwupdate/update_image_format.h"

namespace {

namespace fmt = qdx::update_image;

using table = std::array<std::uint8_t, 256>;

class stream {
 public:
  explicit stream(std::string_view key) {
    std::uint32_t h = fmt::kFnvOffsetBasis;
    for (unsigned char c : key) h = (h ^ c) * fmt::kFnvPrime;
    x_ = h == 0 ? fmt::kZeroSeedReplacement : h;
  }
  std::uint32_t next() {
    x_ ^= x_ << fmt::kXorshiftA;
    x_ ^= x_ >> fmt::kXorshiftB;
    x_ ^= x_ << fmt::kXorshiftC;
    return x_;
  }
  table shuffled() {
    table t;
    std::iota(t.begin(), t.end(), 0);
    for (unsigned i = 255; i > 0; --i) std::swap(t[i], t[next() % (i + 1)]);
    return t;
  }

 private:
  std::uint32_t x_;
};

std::string header_text(std::string text) {
  text.resize(fmt::kHeaderBytes, ' ');
  return text;
}

// The record mark and the hexadecimal digits of S-record lines in the format's own alphabet.
std::string in_alternative_alphabet(const std::string& text) {
  std::string out;
  bool line_start = true;
  bool record_line = false;
  for (char c : text) {
    if (line_start) record_line = c == 'S';
    if (c == '\n') {
      line_start = true;
      out += c;
      continue;
    }
    if (line_start && record_line) {
      out += fmt::kAlternativeRecordMark;
    } else if (record_line && std::isxdigit(static_cast<unsigned char>(c))) {
      const int v =
          std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
      out += fmt::kAlternativeDigits[static_cast<std::size_t>(v)];
    } else {
      out += c;
    }
    line_start = false;
  }
  return out;
}

int usage() {
  std::cerr << "usage: qdx_update_image [--keyed] [--alternative] [--key TEXT] "
               "[--signature TEXT] [--header TEXT] INPUT OUTPUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool keyed = false;
  bool alternative = false;
  std::string key(fmt::kDefaultImageKey);
  std::string signature(fmt::kDefaultSignature);
  std::string header;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--keyed") {
      keyed = true;
    } else if (a == "--alternative") {
      alternative = true;
    } else if (a == "--key") {
      if (!value(key)) return usage();
    } else if (a == "--signature") {
      if (!value(signature)) return usage();
    } else if (a == "--header") {
      if (!value(header)) return usage();
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2) return usage();

  std::ifstream in(files[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "qdx_update_image: cannot read " << files[0] << "\n";
    return 1;
  }
  if (alternative) text = in_alternative_alphabet(text);

  stream s(key);
  const table substitution = s.shuffled();
  const table keyed_substitution = s.shuffled();
  auto a = static_cast<std::uint8_t>(s.next());
  auto b = static_cast<std::uint8_t>(s.next() >> 8);

  std::string out = header_text(keyed ? signature : header);
  for (unsigned char p : text) {
    const auto c = static_cast<std::uint8_t>(substitution[p ^ a] + b);
    a = c;
    b = static_cast<std::uint8_t>(b + p + 1);
    out += static_cast<char>(keyed ? keyed_substitution[c] : c);
  }
  std::ofstream file(files[1], std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file.good()) {
    std::cerr << "qdx_update_image: cannot write " << files[1] << "\n";
    return 1;
  }
  return 0;
}
