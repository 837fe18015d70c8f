// An ordered multimap of small entries in B+ tree nodes: a look-up reads a few nodes of many
// entries each instead of one node per entry, and an entry costs its own bytes and a share of a
// node. Entries of equal keys keep the order they were placed in. The part of std::multimap it
// offers is what sorted lists' samples need: bounds, equal ranges, an insertion right before a
// given position, and entries that can be stepped through either way. Entries are never erased
// one by one. Keys and values are small, default-constructible and copied freely. Running out
// of memory throws std::bad_alloc and leaves the index as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace qdx {

template <class K, class V, class Less = std::less<K>>
class sorted_index {
 public:
  struct entry {
    K first;
    V second;
  };

 private:
  // Nodes of half a kilobyte: a search in one touches a few cache lines, and a million small
  // entries make four levels.
  static constexpr std::size_t kNodeBytes = 512;
  static constexpr std::size_t kLeafRoom = std::max<std::size_t>(4, kNodeBytes / sizeof(entry));
  static constexpr std::size_t kInnerRoom =
      std::max<std::size_t>(4, kNodeBytes / (sizeof(K) + sizeof(void*)));
  static constexpr std::size_t kMaxHeight = 32;

  struct inner_node;
  struct node {
    inner_node* parent = nullptr;
    std::uint32_t count = 0;  // entries of a leaf, keys of an inner node
    bool leaf = true;
  };
  struct leaf_node : node {
    leaf_node* lower = nullptr;
    leaf_node* higher = nullptr;
    entry entries[kLeafRoom];
  };
  // keys[i] is the first key of the subtree children[i + 1], and no key of children[i] lies
  // above it; count keys, count + 1 children.
  struct inner_node : node {
    K keys[kInnerRoom];
    node* children[kInnerRoom + 1];
  };

 public:
  class iterator {
   public:
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = entry*;
    using reference = entry&;
    using iterator_category = std::bidirectional_iterator_tag;

    iterator() = default;
    entry& operator*() const { return leaf_->entries[at_]; }
    entry* operator->() const { return &leaf_->entries[at_]; }
    iterator& operator++() {
      if (++at_ == leaf_->count && leaf_->higher != nullptr) {
        leaf_ = leaf_->higher;
        at_ = 0;
      }
      return *this;
    }
    iterator& operator--() {
      if (at_ == 0) {
        leaf_ = leaf_->lower;
        at_ = leaf_->count;
      }
      --at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    iterator operator--(int) {
      iterator was = *this;
      --*this;
      return was;
    }
    bool operator==(const iterator& other) const {
      return leaf_ == other.leaf_ && at_ == other.at_;
    }

   private:
    friend class sorted_index;
    // A place past a leaf's last entry is the next leaf's first, so every place has one form.
    iterator(leaf_node* leaf, std::uint32_t at) : leaf_(leaf), at_(at) {
      if (leaf_ != nullptr && at_ == leaf_->count && leaf_->higher != nullptr) {
        leaf_ = leaf_->higher;
        at_ = 0;
      }
    }
    leaf_node* leaf_ = nullptr;
    std::uint32_t at_ = 0;
  };

  sorted_index() = default;
  sorted_index(const sorted_index&) = delete;
  sorted_index& operator=(const sorted_index&) = delete;
  sorted_index(sorted_index&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        first_(std::exchange(other.first_, nullptr)),
        last_(std::exchange(other.last_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  sorted_index& operator=(sorted_index&& other) noexcept {
    if (this != &other) {
      clear();
      root_ = std::exchange(other.root_, nullptr);
      first_ = std::exchange(other.first_, nullptr);
      last_ = std::exchange(other.last_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~sorted_index() { clear(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Less key_comp() const { return Less(); }
  iterator begin() { return {first_, 0}; }
  iterator end() { return {last_, last_ == nullptr ? 0 : last_->count}; }

  // The first entry whose key is not below k, which may be of any type the order compares with
  // the keys.
  template <class Key>
  iterator lower_bound(const Key& k) {
    return bound(k, [](const K& a, const Key& b) { return Less()(a, b); });
  }
  // The first entry whose key is above k.
  template <class Key>
  iterator upper_bound(const Key& k) {
    return bound(k, [](const K& a, const Key& b) { return !Less()(b, a); });
  }
  template <class Key>
  std::pair<iterator, iterator> equal_range(const Key& k) {
    return {lower_bound(k), upper_bound(k)};
  }

  // Places the entry right before `hint`, which must be where its key belongs: not below the
  // key before it, not above the one at hint.
  iterator emplace_hint(iterator hint, const K& key, const V& value) {
    if (root_ == nullptr) {
      auto* leaf = new leaf_node;
      leaf->entries[0] = {key, value};
      leaf->count = 1;
      root_ = first_ = last_ = leaf;
      size_ = 1;
      return begin();
    }
    leaf_node* leaf = hint.leaf_;
    std::uint32_t at = hint.at_;
    // Before a leaf's first entry is after the lower leaf's last: a subtree's first key, which
    // the separators above it hold, never changes.
    if (at == 0 && leaf->lower != nullptr) {
      leaf = leaf->lower;
      at = leaf->count;
    }
    // Every node that splits gets its new sibling first, and a new root when the root splits,
    // so that a failed allocation changes nothing.
    if (leaf->count == kLeafRoom) {
      spare_nodes spare;
      spare.leaf = std::make_unique<leaf_node>();
      inner_node* p = leaf->parent;
      while (p != nullptr && p->count == kInnerRoom) {
        spare.inner[spare.made++] = std::make_unique<inner_node>();
        p = p->parent;
      }
      if (p == nullptr) spare.inner[spare.made++] = std::make_unique<inner_node>();
      leaf_node* right = spare.leaf.release();
      // An entry past the last leaf's end starts a leaf of its own, and so do the inner nodes
      // above it, so that entries coming in key order fill their nodes.
      const bool appending = at == kLeafRoom && leaf == last_;
      const std::uint32_t keep = appending ? kLeafRoom : kLeafRoom / 2;
      std::copy(leaf->entries + keep, leaf->entries + kLeafRoom, right->entries);
      right->count = static_cast<std::uint32_t>(kLeafRoom - keep);
      leaf->count = keep;
      right->lower = leaf;
      right->higher = leaf->higher;
      if (leaf->higher != nullptr)
        leaf->higher->lower = right;
      else
        last_ = right;
      leaf->higher = right;
      add_child(leaf, appending ? key : right->entries[0].first, right, spare, appending);
      // At the split itself the entry ends the left leaf: the right one's first key is taken.
      if (at > keep || appending) {
        leaf = right;
        at -= keep;
      }
    }
    std::copy_backward(leaf->entries + at, leaf->entries + leaf->count,
                       leaf->entries + leaf->count + 1);
    leaf->entries[at] = {key, value};
    ++leaf->count;
    ++size_;
    return {leaf, at};
  }

  void clear() noexcept {
    free_node(root_);
    root_ = nullptr;
    first_ = last_ = nullptr;
    size_ = 0;
  }

 private:
  // Descends by the first child whose keys may hold the place: before it, `before` holds for
  // every separator.
  template <class Key, class Before>
  iterator bound(const Key& k, Before before) {
    if (root_ == nullptr) return end();
    node* n = root_;
    while (!n->leaf) {
      auto* inner = static_cast<inner_node*>(n);
      const K* at = std::partition_point(inner->keys, inner->keys + inner->count,
                                         [&](const K& s) { return before(s, k); });
      n = inner->children[at - inner->keys];
    }
    auto* leaf = static_cast<leaf_node*>(n);
    const entry* at = std::partition_point(leaf->entries, leaf->entries + leaf->count,
                                           [&](const entry& e) { return before(e.first, k); });
    return {leaf, static_cast<std::uint32_t>(at - leaf->entries)};
  }

  struct spare_nodes {
    std::unique_ptr<leaf_node> leaf;
    std::unique_ptr<inner_node> inner[kMaxHeight];
    std::size_t made = 0;
    std::size_t used = 0;
    inner_node* take() {
      inner_node* n = inner[used++].release();
      n->leaf = false;
      return n;
    }
  };

  // `right`, whose first key is `separator`, goes right after `left` in left's parent; a full
  // parent splits first, with a node from `spare`.
  void add_child(node* left, const K& separator, node* right, spare_nodes& spare, bool appending) {
    inner_node* p = left->parent;
    if (p == nullptr) {
      p = spare.take();
      p->children[0] = left;
      left->parent = p;
      root_ = p;
    }
    std::uint32_t slot = 0;
    while (p->children[slot] != left) ++slot;
    if (p->count == kInnerRoom) {
      inner_node* sibling = spare.take();
      // Keys 0..keep-1 and children 0..keep stay; key `keep` goes up; the rest move.
      const std::uint32_t keep = appending ? kInnerRoom - 1 : kInnerRoom / 2;
      const K up = p->keys[keep];
      std::copy(p->keys + keep + 1, p->keys + p->count, sibling->keys);
      std::copy(p->children + keep + 1, p->children + p->count + 1, sibling->children);
      sibling->count = p->count - keep - 1;
      for (std::uint32_t i = 0; i <= sibling->count; ++i) sibling->children[i]->parent = sibling;
      p->count = keep;
      add_child(p, up, sibling, spare, appending);
      if (slot > keep) {
        slot -= keep + 1;
        p = sibling;
      }
    }
    std::copy_backward(p->keys + slot, p->keys + p->count, p->keys + p->count + 1);
    std::copy_backward(p->children + slot + 1, p->children + p->count + 1,
                       p->children + p->count + 2);
    p->keys[slot] = separator;
    p->children[slot + 1] = right;
    right->parent = p;
    ++p->count;
  }

  static void free_node(node* n) noexcept {
    if (n == nullptr) return;
    if (n->leaf) {
      delete static_cast<leaf_node*>(n);
      return;
    }
    auto* inner = static_cast<inner_node*>(n);
    for (std::uint32_t i = 0; i <= inner->count; ++i) free_node(inner->children[i]);
    delete inner;
  }

  node* root_ = nullptr;
  leaf_node* first_ = nullptr;
  leaf_node* last_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qdx
