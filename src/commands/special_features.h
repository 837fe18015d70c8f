// The numbered extension operations of the special_features export: the default memory space,
// injected core instructions, the running flash page write, byte and block access to data
// memory, the device register sequences, the trace callback, the interface reboot and forced
// update, the interface-kind queries and the cache and step-before-run switches.
#pragma once

#include <cstdint>

namespace qdx {

enum special_feature_code : std::uint32_t {
  SF_SET_DEFAULT_MEMORY_SPACE = 0x40000300,
  SF_EXECUTE_INSTRUCTION = 0x40000301,
  TK_DSC_PROGRAM_BLOCK_DURING_ERASE = 0x40000310,
  SF_WRITE_MEMORY_BYTE = 0x40000311,
  SF_READ_MEMORY_BYTE = 0x40000312,
  SF_WRITE_MEMORY_BLOCK = 0x40000313,
  SF_READ_MEMORY_BLOCK = 0x40000314,
  SF_WRITE_DEVICE_REGISTERS = 0x40000315,
  SF_READ_DEVICE_REGISTERS = 0x40000316,
  SF_DETACH_DEBUG_OUTPUT = 0x41000001,
  SF_FORCE_FIRMWARE_UPDATE = 0x58006009,
  SF_REBOOT_INTERFACE = 0x59000050,
  SF_QUERY_NOT_OSBDM = 0x77000001,
  SF_QUERY_TRACE_INTERFACE = 0x77000002,
  SF_INVALIDATE_CACHE = 0x77000100,
  SF_CACHE_ENABLED = 0x77000101,
  SF_STEP_BEFORE_RUN = 0x77000102,
  SF_ATTACH_DEBUG_OUTPUT = 0x77007700,
};

// Values the two device register sequences move.
inline constexpr std::int32_t kSequenceAValues = 99;
inline constexpr std::int32_t kSequenceBValues = 18;

// Runs one code; false for a code outside the table, a wrong direction, missing data or a failed
// access. Throws where the export's guard reports (a missing record a code cannot do without).
bool run_special_feature(std::uint32_t code, bool set, void* data);

// One reboot of the interface with a wait of up to the time-out for it to answer, a step of the
// firmware updater; without it the code answers false.
using interface_reboot_step = bool (*)(std::uint32_t timeout_ms);
void set_interface_reboot_step(interface_reboot_step step);

void special_features_init();
void special_features_fini();

}  // namespace qdx
