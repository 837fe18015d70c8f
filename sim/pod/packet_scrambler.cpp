/*
 * Derives three 256-byte tables from a key text and uses them to scramble and descramble bytes in
 * place. The constructor fills the tables and the other methods only read them, so each call
 * depends on nothing but its key byte and data. The two directions undo each other when key and
 * byte positions agree.
 */
#include "pod/packet_scrambler.h"

#include <numeric>
#include <utility>

#include "fwupdate/update_packet_format.h"

namespace qdx::sim {

namespace {

namespace image = qdx::update_image;
namespace packet = qdx::update_packet;

// The key stream: FNV-1a of the key text as the seed, then xorshift32.
class key_stream {
 public:
  explicit key_stream(std::string_view key) {
    std::uint32_t h = image::kFnvOffsetBasis;
    for (unsigned char c : key) h = (h ^ c) * image::kFnvPrime;
    // Xorshift never leaves a zero state, so a zero hash needs another seed.
    x_ = h == 0 ? image::kZeroSeedReplacement : h;
  }
  std::uint32_t next() {
    x_ ^= x_ << image::kXorshiftA;
    x_ ^= x_ >> image::kXorshiftB;
    x_ ^= x_ << image::kXorshiftC;
    return x_;
  }

 private:
  std::uint32_t x_ = 0;
};

}  // namespace

packet_scrambler::packet_scrambler() : packet_scrambler(packet::kDefaultPacketKey) {}

packet_scrambler::packet_scrambler(std::string_view key) {
  key_stream s(key);
  std::iota(substitution_.begin(), substitution_.end(), 0);
  // A Fisher-Yates shuffle from the top down; its 255 draws come before the 256 for position_, and
  // reordering them would change the tables.
  for (unsigned i = 255; i > 0; --i) std::swap(substitution_[i], substitution_[s.next() % (i + 1)]);
  for (unsigned i = 0; i < 256; ++i) inverse_[substitution_[i]] = static_cast<std::uint8_t>(i);
  for (std::uint8_t& p : position_) p = static_cast<std::uint8_t>(s.next());
}

std::uint8_t packet_scrambler::key_of(std::uint32_t nonce) {
  return static_cast<std::uint8_t>(nonce >> packet::kKeyByteShift);
}

void packet_scrambler::descramble(std::uint8_t key, std::span<std::uint8_t> payload) const {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Both steps wrap at 256: key 250 at i = 10 uses position_[4].
    payload[i] = static_cast<std::uint8_t>(inverse_[payload[i]] -
                                           position_[static_cast<std::uint8_t>(key + i)]);
  }
}

void packet_scrambler::scramble(std::uint8_t key, std::span<std::uint8_t> reply) const {
  for (std::size_t i = 0; i < reply.size(); ++i) {
    reply[i] = substitution_[static_cast<std::uint8_t>(
        reply[i] + position_[static_cast<std::uint8_t>(key + i)])];
  }
}

}  // namespace qdx::sim
