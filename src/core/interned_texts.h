// Texts kept once each, numbered in the order they first arrive. A text's number and the view of
// its characters stay valid until the table is cleared: the characters live in an arena, whose
// blocks never move. Lookups hash the text (open addressing over the numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/arena.h"

namespace qdx {

// The hash the table uses (64-bit FNV-1a), for other tables keyed by text.
std::uint64_t text_hash(std::string_view text);

class interned_texts {
 public:
  // The text's number, stored when it is new. Throws std::bad_alloc when it finds no room.
  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::string_view text(std::uint32_t number) const { return texts_[number]; }
  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  void clear() noexcept;

 private:
  std::size_t slot_of(std::string_view text, std::uint64_t hash) const;
  void grow();

  arena characters_;
  std::vector<std::string_view> texts_;
  // Number + 1 of the text in each slot, 0 for none, beside the high half of its hash; a power
  // of two in size.
  struct slot {
    std::uint32_t number = 0;
    std::uint32_t tag = 0;
  };
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::vector<slot> slots_;
};

}  // namespace qdx
