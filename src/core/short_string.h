// Bounded 8-bit texts. The system keeps names, paths and messages as length-prefixed strings of
// at most 255 characters; a longer text stored into one is cut, never grown.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdx {

template <std::size_t N>
class bounded_string {
  static_assert(N >= 1 && N <= 255, "a length byte holds at most 255");

 public:
  static constexpr std::size_t capacity = N;

  bounded_string() = default;
  bounded_string(std::string_view text) { assign(text); }  // NOLINT: implicit on purpose
  bounded_string(const char* text) : bounded_string(std::string_view(text)) {}
  bounded_string(const std::string& text) : bounded_string(std::string_view(text)) {}

  template <std::size_t M>
  bounded_string(const bounded_string<M>& other) : bounded_string(other.view()) {}

  void assign(std::string_view text) {
    length_ = static_cast<std::uint8_t>(std::min(text.size(), N));
    std::copy_n(text.data(), length_, chars_.data());
  }

  // Appends what still fits; the rest is cut.
  bounded_string& operator+=(std::string_view text) {
    std::size_t room = N - length_;
    std::size_t take = std::min(room, text.size());
    std::copy_n(text.data(), take, chars_.data() + length_);
    length_ = static_cast<std::uint8_t>(length_ + take);
    return *this;
  }
  bounded_string& operator+=(char c) { return *this += std::string_view(&c, 1); }

  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  void clear() { length_ = 0; }
  char operator[](std::size_t i) const { return chars_[i]; }
  std::string_view view() const { return std::string_view(chars_.data(), length_); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose

  friend bool operator==(const bounded_string& a, const bounded_string& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const bounded_string& a, std::string_view b) { return a.view() == b; }

 private:
  std::uint8_t length_ = 0;
  std::array<char, N> chars_{};
};

using short_string = bounded_string<255>;

template <std::size_t N>
bounded_string<N> operator+(bounded_string<N> a, std::string_view b) {
  a += b;
  return a;
}

}  // namespace qdx
