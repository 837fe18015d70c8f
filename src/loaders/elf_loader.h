// The ELF/DWARF loader's container: executable ELF files of either class and byte order, read
// whole into memory and through one bounds-checked reader; their loadable segments as object
// records; the debug pass over the DWARF sections; the entry point through the command line.
// ELF64's 64-bit fields are kept whole: an offset or size the file cannot hold is a file cut
// short, and an address past 32 bits is refused, since what the loader delivers is 32-bit. Its
// operations take the load file's name and give a loader error code (0 = none); what they find
// goes to the installed loader_output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_cursor.h"
#include "core/short_string.h"
#include "loaders/elf_symbols.h"
#include "loaders/loader_output.h"

namespace qdx {

inline constexpr std::string_view kElfLoaderName = "ELF/DWARF";

inline constexpr std::uint8_t kElfErrorNoFile = 1;
inline constexpr std::uint8_t kElfErrorBadHeader = 2;
inline constexpr std::uint8_t kElfErrorNotExecutable = 3;
inline constexpr std::uint8_t kElfErrorByteOrder = 5;
inline constexpr std::uint8_t kElfErrorNoProgramHeaders = 6;
inline constexpr std::uint8_t kElfErrorClass = 8;
inline constexpr std::uint8_t kElfErrorNoLoadSegments = 10;

struct elf_file_header {
  std::array<std::uint8_t, 16> e_ident{};
  std::uint16_t e_type = 0;
  std::uint16_t e_machine = 0;
  std::uint32_t e_version = 0;
  std::uint64_t e_entry = 0;
  std::uint64_t e_phoff = 0;
  std::uint64_t e_shoff = 0;
  std::uint32_t e_flags = 0;
  std::uint16_t e_ehsize = 0;
  std::uint16_t e_phentsize = 0;
  std::uint16_t e_phnum = 0;
  std::uint16_t e_shentsize = 0;
  std::uint16_t e_shnum = 0;
  std::uint16_t e_shstrndx = 0;
};

struct elf_program_header {
  std::uint32_t p_type = 0;
  std::uint64_t p_offset = 0;
  std::uint64_t p_vaddr = 0;
  std::uint64_t p_paddr = 0;
  std::uint64_t p_filesz = 0;
  std::uint64_t p_memsz = 0;
  std::uint32_t p_flags = 0;
  std::uint64_t p_align = 0;
};

struct elf_section_header {
  std::uint32_t sh_name = 0;
  std::uint32_t sh_type = 0;
  std::uint64_t sh_flags = 0;
  std::uint64_t sh_addr = 0;
  std::uint64_t sh_offset = 0;
  std::uint64_t sh_size = 0;
  std::uint32_t sh_link = 0;
  std::uint32_t sh_info = 0;
  std::uint64_t sh_addralign = 0;
  std::uint64_t sh_entsize = 0;
};

struct elf_load_segment {
  std::uint32_t header_index = 0;
  std::uint32_t load_address = 0;
};

// Where the loader's findings go until another is installed: status lines to the status
// output, everything else refused. Null restores that default.
void set_elf_loader_output(loader_output* output);

// The loader's operations.
std::uint8_t elf_probe_file(std::string_view load_file_name);
// Without read_debug (a load of object records alone) the DWARF sections are neither read nor
// judged, and the debug pass then sets the entry point only.
std::uint8_t elf_parse_file(std::string_view load_file_name, bool read_debug = true);
// A segment's records run on from its load address, the unit's addresses the bytes before each
// fill (every record but a segment's last holds 256 bytes, whole target words).
std::uint8_t elf_next_object_record(loader_object_record& record, object_address_unit unit);
std::uint8_t elf_load_debug_information();
void elf_close();
// The code's text; for the code of the last failure, followed by why it happened where that is
// known (the file's type, the unit and offset where the DWARF readers stopped).
short_string elf_error_text(std::uint8_t code);
// The last probe found an ELF file and refused it with a status line that says why.
bool elf_refused_an_elf_file();

// What the open found, for the DWARF readers of the debug pass.
bool elf_file_open();
byte_order elf_byte_order();
const elf_file_header& elf_header();
const std::vector<elf_program_header>& elf_program_headers();
const std::vector<elf_section_header>& elf_section_headers();
const std::vector<short_string>& elf_section_names();
const std::vector<std::uint32_t>& elf_allocatable_sections();
const std::vector<elf_load_segment>& elf_load_segments();
std::uint32_t program_low_address();
std::uint32_t program_high_address();
// Whether a loadable segment holds address 0: where none does, what the DWARF places there is
// what the linker dropped.
bool elf_memory_at_zero();
// Whether a data object can lie at address 0: memory is there, and it is no code alone (a section
// other than code or notes holds address 0, the symbol table has an object there or a label
// outside code, or the file has no sections to tell). Where only code is there, a static place 0
// in the DWARF is what the linker dropped; where data is, the symbol table tells which object.
bool elf_data_at_zero();
// Whether code can lie at address 0: memory is there, and a section of code holds it (or the file
// has no sections to tell).
bool elf_code_at_zero();
// Whether the last debug load found the symbol table damaged (and used none of it).
bool elf_symbol_table_damaged();
std::uint32_t debug_info_file_offset();
// .debug_loc and .debug_ranges of the file, as the debug pass keeps them for its first pass.
std::span<const std::uint8_t> debug_loc_bytes();
std::span<const std::uint8_t> debug_ranges_bytes();
// The functions and global objects of the file's symbol table, read for the first pass (which
// names a function DIE without code of its own by it, places a declared object, and knows the
// external a unit's static must not stand in for); null before it, after it, and for a table
// that is damaged or holds none of those.
const function_symbols* elf_function_symbols();
// The sh_addr of the allocatable section holding the address, or 0.
std::uint32_t section_base_of_address(std::uint32_t address);

void elf_loader_init();
void elf_loader_fini();

}  // namespace qdx
