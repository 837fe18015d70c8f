// How the simulated interfaces' firmware images describe themselves: a name of up to 8
// characters at +0x50 of the image's first byte and the version text ("M.mm", up to 8
// characters) at +0x58, each ended early by a 0 or an erased byte. A bootloader reports the
// version of what it starts from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qdx::sim {

inline constexpr std::size_t kImageNameOffset = 0x50;
inline constexpr std::size_t kImageVersionOffset = 0x58;
inline constexpr std::size_t kImageTextBytes = 8;

inline std::string image_text(std::span<const std::uint8_t> image, std::size_t offset) {
  std::string text;
  for (std::size_t i = offset; i < offset + kImageTextBytes && i < image.size(); ++i) {
    if (image[i] == 0 || image[i] == 0xFF) break;
    text += static_cast<char>(image[i]);
  }
  return text;
}

inline std::string image_name(std::span<const std::uint8_t> image) {
  return image_text(image, kImageNameOffset);
}

inline std::string image_version_text(std::span<const std::uint8_t> image) {
  return image_text(image, kImageVersionOffset);
}

// major x 100 + minor of a "M.mm" text; none when it is not one.
inline std::optional<std::uint32_t> version_number(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || text.size() - dot != 3) return std::nullopt;
  std::uint32_t major = 0;
  for (char c : text.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    major = major * 10 + static_cast<std::uint32_t>(c - '0');
  }
  const char t = text[dot + 1];
  const char u = text[dot + 2];
  if (t < '0' || t > '9' || u < '0' || u > '9') return std::nullopt;
  return major * 100 + static_cast<std::uint32_t>((t - '0') * 10 + (u - '0'));
}

inline std::string version_text(std::uint32_t number) {
  const std::uint32_t minor = number % 100;
  return std::to_string(number / 100) + "." + (minor < 10 ? "0" : "") + std::to_string(minor);
}

// Writes the name and the version text into an image.
inline void describe_image(std::span<std::uint8_t> image, std::string_view name,
                           std::string_view version) {
  for (std::size_t i = 0; i < kImageTextBytes; ++i) {
    if (kImageNameOffset + i < image.size())
      image[kImageNameOffset + i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0;
    if (kImageVersionOffset + i < image.size())
      image[kImageVersionOffset + i] =
          i < version.size() ? static_cast<std::uint8_t>(version[i]) : 0;
  }
}

}  // namespace qdx::sim
