// A cable pulled at a step of the test's choice, for the carriers and devices that reach a
// simulated interface in the update tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qdx::test {

// At the n-th payload that begins with these bytes, either before the interface takes it or once
// it has run it (its answer lost). From then on nothing reaches the interface, its carrier
// reports the device gone and it cannot be opened; its power went with the cable, so it starts
// afresh when plugged back.
struct cable_cut {
  std::vector<std::uint8_t> head;
  std::size_t occurrence = 1;
  bool after_run = false;
  std::size_t seen = 0;
  bool pulled = false;

  // Counts the payload; true when the cable goes at it.
  bool at(std::span<const std::uint8_t> payload) {
    if (pulled || head.empty() || payload.size() < head.size() ||
        !std::equal(head.begin(), head.end(), payload.begin()))
      return false;
    return ++seen == occurrence;
  }
  // Plugged back: nothing more is cut.
  void plug_back() { *this = cable_cut{}; }
};

}  // namespace qdx::test
