// The secrets the update shares with the interfaces' firmware and with the tool that makes update
// images: the signature text of keyed images, the image scrambler's key and the update
// channel's packet key. Each is a setting of the host's profile (section FIRMWARE_UPDATE) whose
// default is the built-in value; the 256-entry tables are made from the key text
// (update_image_format.h says how). None of them is ever written to a trace, a dump or the
// status output.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/short_string.h"
#include "fwupdate/update_packet_format.h"

namespace qdx {

inline constexpr std::string_view kUpdateKeysSection = "FIRMWARE_UPDATE";
inline constexpr std::string_view kImageSignatureSetting = "IMAGE_SIGNATURE";
inline constexpr std::string_view kImageKeySetting = "IMAGE_KEY";
inline constexpr std::string_view kPacketKeySetting = "PACKET_KEY";
inline constexpr std::string_view kDefaultPacketKey = update_packet::kDefaultPacketKey;

using byte_table = std::array<std::uint8_t, 256>;

// What undoes the image scrambler: the inverse of its substitution, the inverse of the keyed
// substitution and the state it starts from.
struct image_descrambler_tables {
  byte_table descramble{};
  byte_table unkey{};
  std::uint8_t start_a = 0;
  std::uint8_t start_b = 0;
};

// The packet scrambler: byte i of a payload under key k becomes
// substitution[(byte + position[(k + i) mod 256]) mod 256]; inverse undoes the substitution.
struct packet_scrambler_tables {
  byte_table substitution{};
  byte_table inverse{};
  byte_table position{};
};

// Each reads its setting at every call; the tables are made again only when the key changed.
// The signature is cut or filled with blanks to the header's 50 characters.
short_string image_file_signature();
const image_descrambler_tables& image_descrambler();
const packet_scrambler_tables& packet_scrambler();

void update_keys_init();
void update_keys_fini();

}  // namespace qdx
