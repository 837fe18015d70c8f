// The 56800E core: its registers and the execution of decoded instructions against the
// program and data buses.
#pragma once

#include <cstdint>

#include "chip/core_registers.h"
#include "chip/instruction_set.h"

namespace qdx::sim {

// The buses the core reaches: word-addressed program (21-bit) and data (24-bit) spaces.
class core_bus {
 public:
  virtual ~core_bus() = default;
  virtual std::uint16_t read_data(std::uint32_t address) = 0;
  virtual void write_data(std::uint32_t address, std::uint16_t value) = 0;
  virtual std::uint16_t read_program(std::uint32_t address) = 0;
  virtual void write_program(std::uint32_t address, std::uint16_t value) = 0;
};

struct execution_result {
  std::uint32_t next_pc = 0;
  bool debug_halt = false;  // a DEBUGHLT was executed
};

class core56800e {
 public:
  core_registers regs;

  // Executes one instruction located at `pc` (for injected instructions, the PC the core
  // holds in debug mode). The result's next_pc is where a program continues.
  execution_result execute(const instruction& in, std::uint32_t pc, core_bus& bus);

  // Exception processing: the return address and SR go onto the software stack (SP
  // pre-incremented; the stacked SR holds the PC's bits 20-16 in its P4-P0 field), the interrupt
  // mask rises to the exception's level and the program goes on at the vector.
  execution_result take_exception(std::uint32_t vector_address, std::uint32_t return_pc,
                                  std::uint16_t mask_level, core_bus& bus);

  // Reset: the registers with a defined reset value take it; the PC goes to the vector.
  void reset(std::uint32_t reset_vector);

 private:
  std::uint32_t read_reg(operand o, access_size size) const;
  void write_reg(operand o, access_size size, std::uint32_t value);
  std::uint32_t& address_reg(std::uint8_t rn);
  // The data address of an effective address (a byte address for byte moves); applies the
  // post-increment.
  std::uint32_t effective(const effective_address& ea, access_size size);
  std::uint16_t read_byte(core_bus& bus, std::uint32_t byte_address);
  void write_byte(core_bus& bus, std::uint32_t byte_address, std::uint8_t value);
};

}  // namespace qdx::sim
