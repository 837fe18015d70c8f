// The form of an update image file, shared with the tool that makes such files
// (tools/update_image.cpp). Only these constants are shared; the tool scrambles with code of its
// own, so that each side checks the other.
//
// A file is a 50-byte header followed by S-record text put through a byte-wise scrambler: S1, S2
// and S3 data records closed by a terminating record (S7, S8 or S9) or a count record (S5, S6)
// that counts the data records before it, no data after a terminating record, S0 records and
// empty lines anywhere, and every record's checksum holding. A keyed file's header is the signature
// text, and each of its scrambled bytes goes through one more substitution. The record mark and
// the hexadecimal digits may also be written in an alphabet of the format's own.
//
// Tables from a key text: the seed is the 32-bit FNV-1a hash of the key's bytes (a seed of 0
// becomes kZeroSeedReplacement); the stream is xorshift32 with the shifts 13, 17 and 5, each
// step giving the new state. A table is a permutation of 0..255: start from the identity and,
// for i from 255 down to 1, swap entries i and (next() mod (i + 1)). An image key gives, in this
// order, the substitution T, the keyed substitution K and the two start bytes of the state:
// a = next() AND 0xFF, then b = (next() >> 8) AND 0xFF.
//
// Scrambling the plain byte p in state (a, b): c = (T[p XOR a] + b) mod 256, then a = c and
// b = (b + p + 1) mod 256. An unkeyed file stores c, a keyed one K[c]. The state starts afresh
// after the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qdx::update_image {

inline constexpr std::size_t kHeaderBytes = 50;
inline constexpr std::string_view kDefaultSignature =
    "QDXDSC INTERFACE UPDATE IMAGE, SCRAMBLED S-RECORDS";
static_assert(kDefaultSignature.size() == kHeaderBytes);
inline constexpr std::string_view kDefaultImageKey = "qdxdsc-image-1";

inline constexpr std::uint32_t kFnvOffsetBasis = 2166136261u;
inline constexpr std::uint32_t kFnvPrime = 16777619u;
inline constexpr std::uint32_t kZeroSeedReplacement = 0x9E3779B9u;
inline constexpr unsigned kXorshiftA = 13;
inline constexpr unsigned kXorshiftB = 17;
inline constexpr unsigned kXorshiftC = 5;

// The digits 0..F and the record mark 'S' in the format's own alphabet.
inline constexpr std::string_view kAlternativeDigits = "ghijklmnopqrstuv";
inline constexpr char kAlternativeRecordMark = 'Z';
static_assert(kAlternativeDigits.size() == 16);

}  // namespace qdx::update_image
