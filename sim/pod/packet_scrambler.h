// The interface firmware's side of scrambled update packets: the tables made from the packet key
// text, the payload a scrambled command carries turned back, and the reply scrambled under the
// command's key (positions counted from 0 in both).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qdx::sim {

class packet_scrambler {
 public:
  // The firmware's built-in key text.
  packet_scrambler();
  explicit packet_scrambler(std::string_view key);

  // The key byte of a packet's nonce.
  static std::uint8_t key_of(std::uint32_t nonce);
  void descramble(std::uint8_t key, std::span<std::uint8_t> payload) const;
  void scramble(std::uint8_t key, std::span<std::uint8_t> reply) const;

 private:
  std::array<std::uint8_t, 256> substitution_{};
  std::array<std::uint8_t, 256> inverse_{};
  std::array<std::uint8_t, 256> position_{};
};

}  // namespace qdx::sim
