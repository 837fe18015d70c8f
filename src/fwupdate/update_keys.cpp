#include "fwupdate/update_keys.h"

#include <numeric>
#include <string>
#include <utility>

#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "fwupdate/update_image_format.h"

namespace qdx {

namespace {

namespace fmt = update_image;

// The key stream of the image format, also used for the packet tables.
class key_stream {
 public:
  explicit key_stream(std::string_view key) {
    std::uint32_t h = fmt::kFnvOffsetBasis;
    for (char c : key) {
      h ^= static_cast<std::uint8_t>(c);
      h *= fmt::kFnvPrime;
    }
    state_ = h != 0 ? h : fmt::kZeroSeedReplacement;
  }
  std::uint32_t next() {
    state_ ^= state_ << fmt::kXorshiftA;
    state_ ^= state_ >> fmt::kXorshiftB;
    state_ ^= state_ << fmt::kXorshiftC;
    return state_;
  }
  byte_table permutation() {
    byte_table t{};
    std::iota(t.begin(), t.end(), std::uint8_t{0});
    for (std::size_t i = t.size() - 1; i >= 1; --i) std::swap(t[i], t[next() % (i + 1)]);
    return t;
  }

 private:
  std::uint32_t state_ = 0;
};

byte_table inverse_of(const byte_table& t) {
  byte_table inverse{};
  for (std::size_t i = 0; i < t.size(); ++i) inverse[t[i]] = static_cast<std::uint8_t>(i);
  return inverse;
}

struct update_keys_state {
  bool image_made = false;
  std::string image_key;
  image_descrambler_tables image;
  bool packet_made = false;
  std::string packet_key;
  packet_scrambler_tables packet;
};

constinit unit_state<update_keys_state> state;

short_string setting(std::string_view key, std::string_view default_value) {
  return GET_INI_SECRET(settings_file_name().view(), kUpdateKeysSection, key, default_value);
}

}  // namespace

short_string image_file_signature() {
  short_string text = setting(kImageSignatureSetting, fmt::kDefaultSignature);
  return pad_right(text.view().substr(0, fmt::kHeaderBytes), static_cast<int>(fmt::kHeaderBytes));
}

const image_descrambler_tables& image_descrambler() {
  update_keys_state& s = *state;
  short_string key = setting(kImageKeySetting, fmt::kDefaultImageKey);
  if (!s.image_made || key.view() != s.image_key) {
    key_stream stream(key.view());
    byte_table substitution = stream.permutation();
    byte_table keyed = stream.permutation();
    s.image.descramble = inverse_of(substitution);
    s.image.unkey = inverse_of(keyed);
    s.image.start_a = static_cast<std::uint8_t>(stream.next());
    s.image.start_b = static_cast<std::uint8_t>(stream.next() >> 8);
    s.image_key = key.view();
    s.image_made = true;
  }
  return s.image;
}

const packet_scrambler_tables& packet_scrambler() {
  update_keys_state& s = *state;
  short_string key = setting(kPacketKeySetting, kDefaultPacketKey);
  if (!s.packet_made || key.view() != s.packet_key) {
    key_stream stream(key.view());
    s.packet.substitution = stream.permutation();
    s.packet.inverse = inverse_of(s.packet.substitution);
    for (std::uint8_t& p : s.packet.position) p = static_cast<std::uint8_t>(stream.next());
    s.packet_key = key.view();
    s.packet_made = true;
  }
  return s.packet;
}

void update_keys_init() {
  state.create();
}

void update_keys_fini() {
  state.release();
}

}  // namespace qdx
