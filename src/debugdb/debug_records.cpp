#include "debugdb/debug_records.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/byte_cursor.h"
#include "core/interned_texts.h"
#include "core/record_region.h"

namespace qdx {

namespace {

constexpr std::uint8_t kLongNumberMark = 0x80;
constexpr std::uint8_t kMaxNumberBytes = 8;
constexpr std::uint8_t kStringLengthLimit = 0x80;
constexpr std::size_t kNameMax = 255;

// A block with its bytes right behind it.
template <class Block>
Block* store_with_bytes(arena& storage, const Block& head, std::span<const std::uint8_t> bytes) {
  void* at = storage.allocate(sizeof(Block) + bytes.size(), std::max(alignof(Block), kRegionStepBytes));
  auto* block = ::new (at) Block(head);
  if (!bytes.empty()) std::memcpy(static_cast<std::uint8_t*>(at) + sizeof(Block), bytes.data(), bytes.size());
  return block;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

template <class Block, std::size_t N, class Same>
const Block* recent_match(const std::array<const Block*, N>& blocks, Same same) {
  for (const Block* b : blocks)
    if (b != nullptr && same(*b)) return b;
  return nullptr;
}

bool same_entry(const location_list_type& a, const location_list_type& b) {
  return a.low_pc == b.low_pc && a.high_pc == b.high_pc && a.value == b.value && a.kind == b.kind &&
         a.location_word == b.location_word && a.register_or_offset == b.register_or_offset &&
         same_bytes(a.expression, b.expression) && same_bytes(a.frame_base_expression, b.frame_base_expression);
}

// A multiply-and-fold hash over a list's fields and bytes, eight bytes a step, each byte array
// after its length: a load hashes every list it stores, and the index compares what a tag
// finds in full.
class list_hash {
 public:
  void words(std::uint32_t low, std::uint32_t high) { step(low | static_cast<std::uint64_t>(high) << 32); }
  void bytes(std::span<const std::uint8_t> b) {
    step(b.size());
    std::size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      step(w);
    }
    if (i < b.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, b.data() + i, b.size() - i);
      step(w);
    }
  }
  std::uint32_t folded() const { return static_cast<std::uint32_t>(h_ ^ (h_ >> 32)); }

 private:
  static constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  void step(std::uint64_t w) {
    h_ = (h_ ^ w) * kMultiplier;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_ = kOffsetBasis;
};

constexpr std::size_t kFirstListSlots = 64;

std::span<const location_list_type> copied_list(arena& storage, std::span<const location_list_type> list) {
  auto* entries = static_cast<location_list_type*>(storage.allocate(list.size_bytes(), alignof(location_list_type)));
  for (std::size_t i = 0; i < list.size(); ++i) {
    location_list_type e = list[i];
    e.expression = storage.copy(e.expression);
    e.frame_base_expression = storage.copy(e.frame_base_expression);
    ::new (&entries[i]) location_list_type(e);
  }
  return {entries, list.size()};
}

template <class Block, std::size_t N>
void remember(std::array<const Block*, N>& blocks, std::size_t& next, std::type_identity_t<const Block*> b) {
  blocks[next] = b;
  next = (next + 1) % N;
}

}  // namespace

record_name store_name(arena& storage, std::string_view name) {
  const std::size_t n = std::min(name.size(), kNameMax);
  if (n == 0) return {};
  auto* at = static_cast<std::uint8_t*>(storage.allocate(n + 1, kRegionStepBytes));
  at[0] = static_cast<std::uint8_t>(n);
  std::memcpy(at + 1, name.data(), n);
  return record_name(at);
}

std::string_view kept_name(std::string_view name) { return name.substr(0, std::min(name.size(), kNameMax)); }

std::uint32_t symbol_name_tag(std::string_view name) { return static_cast<std::uint32_t>(text_hash(kept_name(name))); }

debug_symbol_record store_symbol(arena& storage, const symbol_draft& symbol, recent_blocks* recent,
                                 const record_name* stored_name, location_list_index* lists) {
  debug_symbol_record r;
  r.attribute = symbol.attribute;
  r.flags = symbol.flags;
  r.type_number = symbol.type_number;
  r.scope_start = symbol.scope_start;
  r.scope_end = symbol.scope_end;
  r.address = symbol.address;
  r.name = stored_name != nullptr ? *stored_name : store_name(storage, symbol.name);
  if (symbol.more) {
    const symbol_more_data& m = *symbol.more;
    symbol_more_block head;
    head.more_length = m.more_length;
    head.more_flag = m.more_flag;
    std::span<const std::uint8_t> bytes = m.bytes.first(std::min<std::size_t>(m.more_length, m.bytes.size()));
    head.byte_count = static_cast<std::uint16_t>(bytes.size());
    if (recent != nullptr)
      r.more = recent_match(recent->more, [&](const symbol_more_block& b) {
        return b.more_length == head.more_length && b.more_flag == head.more_flag && same_bytes(b.bytes(), bytes);
      });
    if (r.more == nullptr) {
      r.more = store_with_bytes(storage, head, bytes);
      if (recent != nullptr) remember(recent->more, recent->next_more, r.more);
    }
  }
  const bool one_record = symbol.extra_info.size() == 1;
  if (recent != nullptr && one_record) {
    const extra_info_data& e = symbol.extra_info.front();
    const std::span<const std::uint8_t> data = e.data.first(std::min<std::size_t>(e.data.size(), 0xFFFF));
    r.extra_info = recent_match(recent->extra_info, [&](const extra_info_record& b) {
      return b.next == nullptr && b.kind == e.kind && same_bytes(b.data(), data);
    });
  }
  if (r.extra_info == nullptr && !symbol.extra_info.empty()) {
    // The chain is built from its end, so each record can name the one after it.
    const extra_info_record* next = nullptr;
    for (auto it = symbol.extra_info.rbegin(); it != symbol.extra_info.rend(); ++it) {
      extra_info_record head;
      head.kind = it->kind;
      std::span<const std::uint8_t> data = it->data.first(std::min<std::size_t>(it->data.size(), 0xFFFF));
      head.length = static_cast<std::uint16_t>(data.size());
      head.next = next;
      next = store_with_bytes(storage, head, data);
    }
    r.extra_info = next;
    if (recent != nullptr && one_record) remember(recent->extra_info, recent->next_extra_info, next);
  }
  if (!symbol.location_list.empty()) {
    const std::span<const location_list_type> list = symbol.location_list;
    const std::uint32_t tag = lists != nullptr ? location_list_tag(list) : 0;
    std::span<const location_list_type> stored;
    if (lists != nullptr) stored = lists->find(list, tag);
    if (stored.empty()) {
      stored = copied_list(storage, list);
      if (lists != nullptr) lists->add(stored, tag);
    }
    r.set_location_list(stored);
  }
  return r;
}

std::uint32_t location_list_tag(std::span<const location_list_type> entries) {
  list_hash h;
  for (const location_list_type& e : entries) {
    h.words(e.low_pc, e.high_pc);
    h.words(e.value, e.kind);
    h.words(e.location_word, e.register_or_offset);
    h.bytes(e.expression);
    h.bytes(e.frame_base_expression);
  }
  return h.folded();
}

std::size_t location_list_index::slot_of(std::span<const location_list_type> entries, std::uint32_t tag) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.entries == nullptr) return i;
    if (s.tag == tag && std::ranges::equal(std::span(s.entries.get(), s.count), entries, same_entry)) return i;
  }
}

std::span<const location_list_type> location_list_index::find(std::span<const location_list_type> entries,
                                                              std::uint32_t tag) const {
  if (slots_.empty()) return {};
  const slot& s = slots_[slot_of(entries, tag)];
  return {s.entries.get(), s.count};
}

void location_list_index::add(std::span<const location_list_type> stored, std::uint32_t tag) noexcept {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<slot> kept;
    try {
      kept = table_with_pages<slot>(std::max(kFirstListSlots, slots_.size() * 2));
    } catch (const std::bad_alloc&) {
      return;
    }
    kept.swap(slots_);
    // The lists in the table differ from one another, so each finds a free slot of its own.
    for (const slot& s : kept)
      if (s.entries != nullptr) slots_[slot_of({s.entries.get(), s.count}, s.tag)] = s;
  }
  slots_[slot_of(stored, tag)] = {stored.data(), static_cast<std::uint32_t>(stored.size()), tag};
  ++used_;
}

void location_list_index::clear() noexcept {
  std::vector<slot>().swap(slots_);
  used_ = 0;
}

void debug_more_draft::clear() {
  more_length = 0;
  more_flag = 0;
  target_type = 0;
  enum_values.clear();
  names.clear();
  element_type = 0;
  size = 0;
  total_size = 0;
  dims_or_members.clear();
  dim_flags.clear();
  member_table.clear();
  return_type = 0;
  more_bytes.clear();
}

void debug_type_draft::clear() {
  type_number = 0;
  type_code = 0;
  more.clear();
  name.clear();
}

bool more_reader::read_number(std::uint32_t& value) {
  if (cursor_ >= bytes_.size()) return false;
  byte_reader in(bytes_);
  in.seek(cursor_);
  std::uint8_t first = in.u8();
  std::uint32_t v = first;
  if (first >= kLongNumberMark) {
    std::uint8_t n = first - kLongNumberMark;
    if (n > kMaxNumberBytes) return false;
    v = 0;
    // Only the last four bytes stay in 32 bits.
    for (std::uint8_t i = 0; i < n; ++i) v = (v << 8) | in.u8();
  }
  if (!in.ok()) return false;
  value = v;
  cursor_ = in.offset();
  return true;
}

bool more_reader::read_string(std::string& text) {
  if (cursor_ >= bytes_.size()) return false;
  byte_reader in(bytes_);
  in.seek(cursor_);
  std::uint8_t n = in.u8();
  if (n >= kStringLengthLimit) return false;
  auto chars = in.bytes(n);
  if (!in.ok()) return false;
  text.assign(chars.begin(), chars.end());
  cursor_ = in.offset();
  return true;
}

}  // namespace qdx
