#include "chip/memory_map.h"

#include <stdexcept>

namespace qdx::sim {

memory_map::memory_map(std::vector<region> regions) : regions_(std::move(regions)) {
  for (const auto& r : regions_) {
    std::uint32_t size = r.last - r.first + 1;
    std::size_t shared = contents_.size();
    if (!r.same_cells_as.empty()) {
      for (std::size_t k = 0; k < storage_.size(); ++k)
        if (regions_[k].name == r.same_cells_as && contents_[storage_[k]].size() == size)
          shared = storage_[k];
      if (shared == contents_.size())
        throw std::invalid_argument("region " + r.name + ": no earlier region " + r.same_cells_as +
                                    " of its size");
    }
    if (shared == contents_.size()) contents_.emplace_back(size, r.fill);
    storage_.push_back(shared);
  }
}

std::uint16_t& memory_map::cell(std::size_t k, std::uint32_t address) {
  return contents_[storage_[k]][address - regions_[k].first];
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
  return contents_[storage_[k]][address - regions_[k].first];
}

void memory_map::poke(mem_space s, std::uint32_t address, std::uint16_t value) {
  int i = index_of(s, address);
  if (i < 0) return;
  cell(static_cast<std::size_t>(i), address) = value;
}

}  // namespace qdx::sim
