// The form of a scrambled update packet, shared with the interfaces' firmware (the simulated
// interfaces in sim/ scramble with code of their own from these constants alone).
//
// A scrambled command is 7, the command byte, a 32-bit nonce in the clear (most significant byte
// first), then the payload. The nonce's bits 8-15 are the packet's key k; payload byte i becomes
// S[(byte + P[(k + i) mod 256]) mod 256]. The reply to such a packet is scrambled the same way
// under the same key, positions counted from 0.
//
// The tables come from a key text through the key stream of the image format
// (update_image_format.h): S is the stream's first permutation, then P[i] = next() AND 0xFF for
// i = 0..255.
#pragma once

#include <string_view>

#include "fwupdate/update_image_format.h"

namespace qdx::update_packet {

inline constexpr std::string_view kDefaultPacketKey = "qdxdsc-channel-1";
inline constexpr unsigned kKeyByteShift = 8;

}  // namespace qdx::update_packet
