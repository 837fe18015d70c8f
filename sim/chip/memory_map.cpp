#include "chip/memory_map.h"

namespace qdx::sim {

memory_map::memory_map(std::vector<region> regions) : regions_(std::move(regions)) {
  for (const auto& r : regions_) contents_.emplace_back(r.last - r.first + 1, r.fill);
}

int memory_map::index_of(mem_space s, std::uint32_t address) const {
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const auto& r = regions_[i];
    if (r.space == s && address >= r.first && address <= r.last) return static_cast<int>(i);
  }
  return -1;
}

const region* memory_map::find(mem_space s, std::uint32_t address) const {
  int i = index_of(s, address);
  return i < 0 ? nullptr : &regions_[static_cast<std::size_t>(i)];
}

std::uint16_t memory_map::peek(mem_space s, std::uint32_t address) const {
  int i = index_of(s, address);
  if (i < 0) return 0;
  auto k = static_cast<std::size_t>(i);
  return contents_[k][address - regions_[k].first];
}

void memory_map::poke(mem_space s, std::uint32_t address, std::uint16_t value) {
  int i = index_of(s, address);
  if (i < 0) return;
  auto k = static_cast<std::size_t>(i);
  contents_[k][address - regions_[k].first] = value;
}

}  // namespace qdx::sim
