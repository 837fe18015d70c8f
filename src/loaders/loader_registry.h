// The loader registry and load driver of each debug context: the five loaders by number, asked
// in that order whether a file is theirs; one load drives the chosen loader's object records
// into the object store (data-memory records at address + 0x1000000) and its debug information
// through the builders, turns the lists into trees and reports the counts. The source-file
// names of the last loads go into the context's source-file slots. While the context's
// trace-files flag is on, the probe trace "test.dat", the object trace "load.dat" and the
// database dumps are written (CR LF lines).
//
// No loader's exception leaves a load: it fails the load with the exception's text, and the
// context keeps its previous database when detection had not finished, else is left empty.
#pragma once

#include <cstdint>
#include <string_view>

#include "debugdb/debug_records.h"

namespace qdx {

inline constexpr std::uint8_t LOADER_SREC_MAP = loader_number::srecord_map;
inline constexpr std::uint8_t LOADER_IEEE695 = loader_number::ieee695;
inline constexpr std::uint8_t LOADER_ELF_DWARF = loader_number::elf_dwarf;
inline constexpr std::uint8_t LOADER_IMAGECRAFT = loader_number::imagecraft;
inline constexpr std::uint8_t LOADER_INTEL_HEX = loader_number::intel_hex;
inline constexpr std::uint8_t kLoaderCount = 5;

inline constexpr std::uint8_t LOAD_OBJECT_RECORDS = 0;
inline constexpr std::uint8_t LOAD_DEBUG_INFORMATION = 1;
inline constexpr std::uint8_t LOAD_OBJECT_AND_DEBUG = 2;

// One loader's operations; they take nothing and give nothing, and talk to the driver through
// the active context's loader state.
struct file_loader_type {
  void (*probe_load_file)();
  void (*set_loader_name)();
  void (*open_load_file)();
  void (*next_object_record)();
  void (*load_debug_information)();
  void (*close_load_file)();
  void (*make_error_text)();
};

// Fills the active context's table with the five loaders.
void register_file_loaders();
// The number of the first loader that accepts get_load_file_name(), or 0.
std::uint16_t detect_file_type();
// A load mode other than the three above is refused with a status line; nothing changes. The
// object records' addresses count in the unit given (the target's words unless the caller
// programs something else).
bool load_debug_file(std::string_view file_name, std::uint8_t load_mode,
                     object_address_unit unit = object_address_unit::target_word);
bool load_debug_file_with_report(std::string_view file_name, std::uint8_t load_mode);
bool ctx_load_debug_file(std::string_view file_name, std::uint8_t load_mode,
                         object_address_unit unit = object_address_unit::target_word);
bool ctx_load_debug_file_with_report(std::string_view file_name, std::uint8_t load_mode);

// The start-up and shut-down of the active context's registry.
void init_file_loaders();
void close_file_loaders();

// Where the ELF/DWARF loader's command lines (the entry point) go; the command language
// installs its engine. Without one they are dropped.
using load_command_runner = void (*)(std::string_view line);
void install_load_command_runner(load_command_runner runner);

// Tests: the directories that stand for the library's own ("test.dat" and the dumps) and the
// current one ("load.dat"); empty puts the real ones back.
void set_load_trace_directories(std::string_view library_directory,
                                std::string_view current_directory);
// Tests: another set of operations at a loader number of the active context's table.
void replace_file_loader(std::uint8_t number, const file_loader_type& loader);

void loader_registry_init();
void loader_registry_fini();

}  // namespace qdx
