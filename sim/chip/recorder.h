// What the simulated chip saw and did: every completed scan, every executed instruction,
// every protocol error and the notable events, in order, so tests can compare a host's
// behaviour with what it should have done; and the count of TCK cycles, so benchmarks can
// compare what hosts spend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qdx::sim {

// "0x" and upper-case hexadecimal digits, as event and error texts show values.
inline std::string hex_text(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

enum class scan_kind : std::uint8_t { ir, dr };
enum class tap_id : std::uint8_t { chip, core };

struct scan_record {
  tap_id tap;
  scan_kind kind;
  unsigned bits;       // clocks spent in the Shift state
  std::uint64_t tdi;   // first 64 bits shifted in, bit 0 first
  std::uint64_t tdo;   // first 64 bits shifted out
  std::string target;  // the register the scan reached, e.g. "IDCODE", "EOnCE OTX"
};

enum class instruction_source : std::uint8_t { injected, program };

struct instruction_record {
  instruction_source source;
  std::uint32_t pc;  // program counter when it executed
  std::vector<std::uint16_t> words;
  std::string text;  // assembler form
};

enum class protocol_error_kind : std::uint8_t {
  unknown_instruction,  // an injected word the model does not decode
  instruction_length,   // words given do not match the instruction's length
  dr_length,            // a data scan whose length differs from the register's width
  no_such_register,     // an EOnCE register select the model does not have
  not_in_debug_mode,    // an instruction injected while the core runs
  unmodelled_value,     // a write whose value the model gives no meaning
};

struct protocol_error {
  protocol_error_kind kind;
  std::string text;
};

struct event_record {
  std::string text;  // "debug mode entered at P:0x0042", "flash page erase P:0x0100", ...
};

class recorder {
 public:
  // Past this many entries of a kind the oldest are kept and later ones only counted.
  static constexpr std::size_t max_entries = 200000;

  void scan(scan_record r) { push(scans_, std::move(r)); }
  void instruction(instruction_record r) { push(instructions_, std::move(r)); }
  void error(protocol_error_kind k, std::string text) {
    push(errors_, protocol_error{k, std::move(text)});
  }
  void event(std::string text) { push(events_, event_record{std::move(text)}); }
  // One rising edge of TCK, whatever the TAP does with it.
  void tck() { ++tck_cycles_; }

  const std::vector<scan_record>& scans() const { return scans_; }
  const std::vector<instruction_record>& instructions() const { return instructions_; }
  const std::vector<protocol_error>& errors() const { return errors_; }
  const std::vector<event_record>& events() const { return events_; }
  std::size_t dropped() const { return dropped_; }
  // TCK rising edges since construction or the last clear(); never capped.
  std::uint64_t tck_cycles() const { return tck_cycles_; }

  void clear() {
    scans_.clear();
    instructions_.clear();
    errors_.clear();
    events_.clear();
    dropped_ = 0;
    tck_cycles_ = 0;
  }

 private:
  template <class T>
  void push(std::vector<T>& v, T r) {
    if (v.size() >= max_entries) {
      ++dropped_;
      return;
    }
    v.push_back(std::move(r));
  }
  std::vector<scan_record> scans_;
  std::vector<instruction_record> instructions_;
  std::vector<protocol_error> errors_;
  std::vector<event_record> events_;
  std::size_t dropped_ = 0;
  std::uint64_t tck_cycles_ = 0;
};

}  // namespace qdx::sim
