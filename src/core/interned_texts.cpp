#include "core/interned_texts.h"

namespace qdx {

namespace {

constexpr std::size_t kFirstSlotCount = 64;
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = kFnvOffset;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return h;
}

std::size_t interned_texts::slot_of(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    // The tag spares most probes a visit to another text's characters.
    if (s.number == 0 || (s.tag == tag && texts_[s.number - 1] == text)) return i;
  }
}

void interned_texts::grow() {
  std::vector<slot> slots(slots_.empty() ? kFirstSlotCount : slots_.size() * 2);
  slots.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const slot& old : slots) {
    if (old.number == 0) continue;
    const std::uint64_t hash = text_hash(texts_[old.number - 1]);
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i].number != 0) i = (i + 1) & mask;
    slots_[i] = old;
  }
}

std::uint32_t interned_texts::intern(std::string_view text) {
  // At most half the slots are taken, so a probe always ends.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = text_hash(text);
  const std::size_t at = slot_of(text, hash);
  if (slots_[at].number != 0) return slots_[at].number - 1;
  texts_.push_back(characters_.copy(text));
  const auto number = static_cast<std::uint32_t>(texts_.size() - 1);
  slots_[at] = {number + 1, tag_of(hash)};
  return number;
}

std::optional<std::uint32_t> interned_texts::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t n = slots_[slot_of(text, text_hash(text))].number;
  if (n == 0) return std::nullopt;
  return n - 1;
}

void interned_texts::clear() noexcept {
  characters_.release();
  std::vector<std::string_view>().swap(texts_);
  std::vector<slot>().swap(slots_);
}

}  // namespace qdx
