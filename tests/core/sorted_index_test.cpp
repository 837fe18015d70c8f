#include "core/sorted_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace qdx {
namespace {

// Wide keys and values, so that nodes hold few entries and a few thousand entries make a tree
// of four levels, whose inner nodes split too.
struct wide_key {
  std::uint32_t key = 0;
  std::uint8_t padding[60] = {};
  wide_key() = default;
  wide_key(std::uint32_t k) : key(k) {}  // NOLINT: stands for its number
};
struct key_less {
  bool operator()(const wide_key& a, const wide_key& b) const { return a.key < b.key; }
};
struct wide_value {
  std::uint32_t id = 0;
  std::uint8_t padding[60] = {};
};
using index_type = sorted_index<wide_key, wide_value, key_less>;

struct model_entry {
  std::uint32_t key;
  std::uint32_t id;
  bool operator==(const model_entry&) const = default;
};

std::vector<model_entry> forwards(index_type& index) {
  std::vector<model_entry> out;
  for (auto it = index.begin(); it != index.end(); ++it)
    out.push_back({it->first.key, it->second.id});
  return out;
}

std::vector<model_entry> backwards(index_type& index) {
  std::vector<model_entry> out;
  for (auto it = index.end(); it != index.begin();) {
    --it;
    out.push_back({it->first.key, it->second.id});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// How far from the start a place lies, by stepping to it.
std::size_t place_of(index_type& index, index_type::iterator at) {
  std::size_t n = 0;
  for (auto it = index.begin(); it != at; ++it) ++n;
  return n;
}

// Where an entry goes: a key, and its place among the entries of that key (0: before them all,
// 1: after them all, 2: anywhere among them).
struct placement {
  std::uint32_t key;
  int among_equals;
};
using placement_rule = std::function<placement(std::mt19937&, std::uint32_t n)>;

placement random_key(std::mt19937& random, std::uint32_t range) {
  return {std::uniform_int_distribution<std::uint32_t>(0, range)(random),
          std::uniform_int_distribution<int>(0, 2)(random)};
}

// Every place in the multimap's order: entries of equal keys stay in the order they were put, at
// the front, the back or the middle of their run; bounds land where the model's do, and the
// entries read the same stepping either way.
TEST(sorted_index, keeps_every_entry_where_it_was_placed) {
  struct row {
    const char* name;
    std::uint32_t count;
    placement_rule rule;
  };
  const row rows[] = {
      {"keys of 0..5, anywhere among equals", 6000,
       [](std::mt19937& r, std::uint32_t) { return random_key(r, 5); }},
      {"keys of 0..500", 6000, [](std::mt19937& r, std::uint32_t) { return random_key(r, 500); }},
      {"keys of any value", 6000,
       [](std::mt19937& r, std::uint32_t) { return random_key(r, 0xFFFFFFFFu); }},
      {"ascending, each after its equals", 8000,
       [](std::mt19937&, std::uint32_t n) {
         return placement{n / 3, 1};
       }},
      {"descending, each before its equals", 8000,
       [](std::mt19937&, std::uint32_t n) {
         return placement{100000 - n / 2, 0};
       }},
      {"one key, anywhere", 3000, [](std::mt19937& r, std::uint32_t) { return random_key(r, 0); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 random(7);
    index_type index;
    std::vector<model_entry> model;
    for (std::uint32_t n = 0; n < r.count; ++n) {
      const placement p = r.rule(random, n);
      auto [first, last] = index.equal_range(p.key);
      auto low = std::lower_bound(model.begin(), model.end(), p.key,
                                  [](const model_entry& e, std::uint32_t k) { return e.key < k; });
      auto high = std::upper_bound(model.begin(), model.end(), p.key,
                                   [](std::uint32_t k, const model_entry& e) { return k < e.key; });
      if (n % 13 == 0) {
        ASSERT_EQ(place_of(index, first), static_cast<std::size_t>(low - model.begin()));
        ASSERT_EQ(place_of(index, last), static_cast<std::size_t>(high - model.begin()));
      }
      auto hint = p.among_equals == 0 ? first : last;
      auto model_at = p.among_equals == 0 ? low : high;
      if (p.among_equals == 2 && low != high) {
        const auto steps = std::uniform_int_distribution<long>(0, high - low)(random);
        hint = first;
        for (long s = 0; s < steps; ++s) ++hint;
        model_at = low + steps;
      }
      const auto placed = index.emplace_hint(hint, p.key, wide_value{n});
      ASSERT_EQ(placed->second.id, n);
      model.insert(model_at, {p.key, n});
      if (n % 997 == 0) {
        ASSERT_EQ(forwards(index), model);
      }
    }
    EXPECT_EQ(index.size(), model.size());
    EXPECT_EQ(forwards(index), model);
    EXPECT_EQ(backwards(index), model);
    // Bounds of keys below, between and above the stored ones.
    for (std::uint32_t k : {0u, 1u, 3u, 250u, 5000u, 100000u, 0x80000000u, 0xFFFFFFFFu}) {
      auto low =
          std::lower_bound(model.begin(), model.end(), k,
                           [](const model_entry& e, std::uint32_t key) { return e.key < key; });
      EXPECT_EQ(place_of(index, index.lower_bound(k)),
                static_cast<std::size_t>(low - model.begin()))
          << k;
    }
    index_type moved(std::move(index));
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(forwards(moved), model);
    moved = index_type();
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(moved.begin() == moved.end());
  }
}

}  // namespace
}  // namespace qdx
