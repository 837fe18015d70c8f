// The call-frame information of the loaded ELF file and the run-time object that holds it: the
// CIEs and FDEs of .debug_frame (both DWARF formats) in one object per core, the CFA rule of each
// row of their programs, and the canonical frame address at a PC from the target's registers.
// The same object keeps, for each function name, its formal-parameter names, which the DIE
// conversion records. Only the CFA rule is tracked: register rules are read over and never
// stored, and DW_CFA_remember_state / DW_CFA_restore_state keep no state, so after a restore the
// CFA rule stays the one in force before it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_cursor.h"
#include "core/interned_texts.h"
#include "core/record_pool.h"
#include "debugdb/read_hooks.h"
#include "loaders/loader_output.h"

namespace qdx {

class kept_reading;  // dwarf_damage.h

// The cores that have a run-time object.
inline constexpr std::uint8_t kFirstRuntimeCore = 1;
inline constexpr std::uint8_t kLastRuntimeCore = 15;

// How a row computes the CFA.
inline constexpr std::uint8_t kCfaRuleNone = 0;
inline constexpr std::uint8_t kCfaRuleRegisterOffset = 1;
inline constexpr std::uint8_t kCfaRuleExpression = 2;

// One row of the call-frame table; only its CFA rule is kept.
struct frame_register_result_array_type {
  std::uint64_t row_location = 0;
  std::int64_t cfa_offset = 0;
  std::uint32_t cfa_register = 0;
  std::uint8_t cfa_rule = kCfaRuleNone;
};

// One CIE or FDE. The fields a CIE gives its FDEs (version, augmentation, sizes, alignment
// factors, return register) are kept once, in the CIE's frame_CIE_fields, and an FDE reads them
// through its cie_index.
struct frame_CIE_FDE_type {
  std::uint8_t is_fde = 0;
  std::uint8_t dwarf64 = 0;
  std::uint8_t row_done = 0;
  std::uint8_t row_has_expression = 0;
  std::uint32_t cie_index = 0;  // a CIE's own index in cie_table; an FDE's CIE
  std::uint32_t entry_length = 0;
  std::uint32_t entry_offset = 0;  // from the start of .debug_frame
  // An FDE's code: address_range bytes from initial_location; 0 in a CIE.
  std::uint32_t address_range = 0;
  // Its instructions: this many bytes of the object's instruction_bytes from this start.
  std::uint32_t instructions_start = 0;
  std::uint32_t instructions_size = 0;
  std::uint64_t initial_location = 0;
  frame_register_result_array_type row;  // computed by the last run_cfa_program
};

struct frame_CIE_fields {
  std::uint8_t cfi_version = 0;
  std::uint8_t cfi_address_size = 0;
  std::uint8_t segment_size = 0;
  std::string augmentation;  // not interpreted
  std::uint64_t code_alignment_factor = 0;
  std::int64_t data_alignment_factor = 0;
  std::uint32_t return_address_register = 0;  // read, not used
};

struct TformalParameterObject {
  std::vector<std::string> parameter_names;  // first-recorded order, no duplicates
};

// Function name -> its parameters' names (case-sensitive, each once, in first-recorded order).
// A load adds the parameters of one function after another: each such run is kept as it comes,
// and runs of one name are merged the first time the table is asked about its functions, so a
// load pays for no lookup by name. A parameter name is kept once, however many bear it.
class formal_parameter_table {
 public:
  void add(std::string_view function_name, std::string_view parameter_name);
  void clear() noexcept;
  std::size_t size() const;
  bool empty() const { return functions_.empty(); }
  bool contains(std::string_view function_name) const;
  // The function's parameters; throws std::out_of_range for a function never recorded.
  TformalParameterObject at(std::string_view function_name) const;
  // Every function with its parameters, in the order of their names.
  std::map<std::string, TformalParameterObject, std::less<>> lists() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct function_entry {
    std::string_view name;  // in function_names_
    std::uint32_t first = kNone;  // into parameters_
    std::uint32_t last = kNone;
  };
  struct parameter_entry {
    std::uint32_t name = 0;  // in parameter_names_
    std::uint32_t next = kNone;
  };
  static void append(record_pool<parameter_entry>& parameters, function_entry& f, std::uint32_t name);
  // The parameter name's number: the few names met last are known without hashing, as most
  // functions of a program share a handful of parameter names.
  std::uint32_t parameter_number(std::string_view name);
  // Merges the runs added since the last merge into the functions before them.
  void merge() const;
  arena function_names_;
  interned_texts parameter_names_;
  struct recent_name {
    std::string_view text;  // in parameter_names_
    std::uint32_t number = 0;
  };
  static constexpr std::size_t kRecentNames = 4;
  std::array<recent_name, kRecentNames> recent_names_{};
  std::size_t recent_count_ = 0;  // entries of recent_names_ in use, then the next one replaced
  // The functions merged, each name once in first-recorded order, then the runs added since.
  // Pools grow without copies or spare room, and take pages a load has just given back.
  mutable record_pool<function_entry> functions_;
  mutable record_pool<parameter_entry> parameters_;
  mutable interned_texts merged_names_;  // number n: functions_[n]
  mutable std::size_t merged_ = 0;
};

class TElf_Dwarf_Runtime_Infomation_Class {
 public:
  // Section order; every entry is valid.
  std::vector<frame_CIE_FDE_type> cie_table;
  std::vector<frame_CIE_FDE_type> fde_table;
  std::vector<frame_CIE_fields> cie_fields;  // one per CIE, by its index
  std::vector<std::uint8_t> instruction_bytes;  // every entry's instructions, in section order
  // While .debug_frame is read, one entry per 8 bytes of it: kCieLookupMark + the index of the
  // CIE that starts in those bytes, else 0. Empty once the reading is done.
  std::vector<std::uint32_t> cie_lookup;
  // The byte order of the file the tables were read from (the programs' 2- and 4-byte operands).
  byte_order order = byte_order::little;
  formal_parameter_table formal_parameter_lists;
};

inline constexpr std::uint32_t kCieLookupMark = 0x5A000000;

// The object of a core, or null when the core lies outside 1-15 or has none yet.
TElf_Dwarf_Runtime_Infomation_Class* runtime_information(std::uint8_t core);
// The same, made when absent (the first ELF debug load for that core); null outside 1-15.
TElf_Dwarf_Runtime_Infomation_Class* make_runtime_information(std::uint8_t core);

void clear_frame_tables(TElf_Dwarf_Runtime_Infomation_Class& object);
void clear_formal_parameters(TElf_Dwarf_Runtime_Infomation_Class& object);

// Reads .debug_frame into the object's tables. unit_address_size is the address size of the
// first compile unit (4 when none was read): CIEs before version 4 take it. An FDE whose CIE
// pointer leads to no CIE read before writes "Warning - mismatch in Frame Base Table 11." (the
// pointer lies past the section) or "... 22." (no CIE starts there) and leaves no call-frame
// information at all. An entry whose length runs past the section's end is reported damaged
// (report_damaged_section, kept in kept for a reading whose lines are written later) and read up
// to that end; an entry too short for its own fields is passed over.
// A set stop ends the reading early, its tables left unfinished (for a reading no one will take).
void read_debug_frame(TElf_Dwarf_Runtime_Infomation_Class& object,
                      std::span<const std::uint8_t> section, byte_order order,
                      std::uint8_t unit_address_size, loader_output& out,
                      const std::atomic<bool>* stop = nullptr, kept_reading* kept = nullptr);
// The call-frame tables (and their byte order) of from move to into; into's formal parameters stay.
void take_frame_tables(TElf_Dwarf_Runtime_Infomation_Class& into, TElf_Dwarf_Runtime_Infomation_Class& from);

// Runs an entry's program (an FDE's after its CIE's) up to the row that holds target and
// stores that row in the entry.
void run_cfa_program(TElf_Dwarf_Runtime_Infomation_Class& object, frame_CIE_FDE_type& entry,
                     std::uint64_t target);
// The CIE fields an entry's program reads: a CIE's own, an FDE's CIE's.
const frame_CIE_fields& cie_fields_of(const TElf_Dwarf_Runtime_Infomation_Class& object,
                                      const frame_CIE_FDE_type& entry);

// The CFA at pc: the CFA register read through hooks plus the row's offset; 0 when no FDE
// covers pc, its row has no CFA rule, or the CFA is an expression (which also writes the status
// line "Warning : Elf Expression not supported in Frame infomation").
std::uint64_t cfa_at_pc(TElf_Dwarf_Runtime_Infomation_Class& object, std::uint64_t pc,
                        const read_hooks& hooks = target_read_hooks());
// cfa_at_pc on the object of current_core; 0 when it has none. DW_OP_call_frame_cfa reads this.
std::uint64_t current_cfa_at_pc(std::uint64_t pc, const read_hooks& hooks = target_read_hooks());

// Records a parameter name under its function, once. The second form uses the object of
// current_core and does nothing when it has none. The DIE conversion calls it.
void add_formal_parameter(TElf_Dwarf_Runtime_Infomation_Class& object, std::string_view function_name,
                          std::string_view parameter_name);
void add_formal_parameter(std::string_view function_name, std::string_view parameter_name);

void dwarf_frame_init();
void dwarf_frame_fini();

}  // namespace qdx
