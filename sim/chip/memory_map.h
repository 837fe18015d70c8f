// The chip's two word-addressed spaces and the regions they are made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdx::sim {

enum class mem_space : std::uint8_t { program, data };

enum class region_kind : std::uint8_t {
  ram,        // reads and writes
  flash,      // reads; changed only through the flash controller
  registers,  // peripheral registers the model keeps as plain storage
};

struct region {
  mem_space space;
  std::uint32_t first;
  std::uint32_t last;
  region_kind kind;
  std::string name;
  std::uint16_t fill = 0;  // content at power-up (0xFFFF for erased flash)
  // The name of an earlier region of the same size whose cells this one is: one RAM seen at
  // two addresses (or in both spaces); its fill is then the other's. Empty for a region of
  // its own.
  std::string same_cells_as{};
};

class memory_map {
 public:
  explicit memory_map(std::vector<region> regions);

  // The region holding the address, or nullptr when it is unmapped.
  const region* find(mem_space s, std::uint32_t address) const;
  // Raw content, bypassing flash semantics; unmapped addresses read 0 and ignore writes.
  std::uint16_t peek(mem_space s, std::uint32_t address) const;
  void poke(mem_space s, std::uint32_t address, std::uint16_t value);
  const std::vector<region>& regions() const { return regions_; }

 private:
  int index_of(mem_space s, std::uint32_t address) const;
  std::uint16_t& cell(std::size_t region_index, std::uint32_t address);
  std::vector<region> regions_;
  std::vector<std::vector<std::uint16_t>> contents_;
  std::vector<std::size_t> storage_;  // per region: its index in contents_
};

}  // namespace qdx::sim
