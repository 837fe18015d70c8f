// Read hooks over registers and memory a test sets, for the DWARF evaluators (the library's own
// hooks read every register as 0).
#pragma once

#include <cstdint>
#include <map>

#include "debugdb/read_hooks.h"

namespace qdx::test {

class target_stand_in {
 public:
  target_stand_in() { clear(); }
  ~target_stand_in() { clear(); }
  target_stand_in(const target_stand_in&) = delete;
  target_stand_in& operator=(const target_stand_in&) = delete;

  // Unset registers and memory read as 0.
  static std::map<std::uint32_t, std::uint32_t>& registers() {
    static std::map<std::uint32_t, std::uint32_t> r;
    return r;
  }
  static std::map<std::uint32_t, std::uint16_t>& bytes() {
    static std::map<std::uint32_t, std::uint16_t> m;
    return m;
  }
  static std::map<std::uint32_t, std::uint16_t>& words() {
    static std::map<std::uint32_t, std::uint16_t> m;
    return m;
  }
  static std::map<std::uint32_t, std::uint32_t>& longs() {
    static std::map<std::uint32_t, std::uint32_t> m;
    return m;
  }
  static std::uint32_t& pc() {
    static std::uint32_t value = 0;
    return value;
  }

  const read_hooks& hooks() const { return hooks_; }

 private:
  template <class M>
  static typename M::mapped_type at(const M& m, std::uint32_t key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  static void clear() {
    registers().clear();
    bytes().clear();
    words().clear();
    longs().clear();
    pc() = 0;
  }

  read_hooks hooks_{[](std::uint32_t n) { return at(registers(), n); },
                    [](std::uint32_t a) { return at(bytes(), a); }, [](std::uint32_t a) { return at(words(), a); },
                    [](std::uint32_t a) { return at(longs(), a); }, [] { return pc(); }};
};

}  // namespace qdx::test
