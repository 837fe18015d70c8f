#include "loaders/elf_loader.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "loaders/dwarf_aranges.h"
#include "loaders/dwarf_entries.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_line.h"
#include "loaders/dwarf_locations.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_symbols.h"
#include "loaders/load_file_cache.h"
#include "loaders/text_file.h"

namespace qdx {

namespace {

constexpr std::size_t kIdentSize = 16;
constexpr std::uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
constexpr std::size_t EI_CLASS = 4;
constexpr std::size_t EI_DATA = 5;
constexpr std::uint8_t ELFCLASS32 = 1;
constexpr std::uint8_t ELFCLASS64 = 2;
constexpr std::uint8_t ELFDATA2LSB = 1;
constexpr std::uint8_t ELFDATA2MSB = 2;
constexpr std::uint16_t ET_REL = 1;
constexpr std::uint16_t ET_EXEC = 2;
constexpr std::uint16_t ET_DYN = 3;
constexpr std::uint16_t ET_CORE = 4;
constexpr std::uint32_t PT_LOAD = 1;
// An inactive section header (the ELF gABI), and a section that takes no bytes of the file.
constexpr std::uint32_t SHT_NULL = 0;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHT_NOTE = 7;
constexpr std::uint32_t SHF_ALLOC = 2;
constexpr std::uint32_t SHF_EXECINSTR = 4;
// A section the linker compressed (-gz, --compress-debug-sections): a compression header and
// zlib data, which the DWARF readers would take for DWARF.
constexpr std::uint32_t SHF_COMPRESSED = 0x800;
// The sections the DWARF readers read.
constexpr std::string_view kDwarfSections[] = {".debug_abbrev", ".debug_info",   ".debug_str",
                                               ".debug_line",   ".debug_loc",    ".debug_frame",
                                               ".debug_ranges", ".debug_aranges"};
// SHT_PROGBITS (1) and SHT_NOBITS (8), and any type sharing one of their bits.
constexpr std::uint32_t kAllocatableTypeBits = 9;
constexpr std::size_t kProgramHeader32 = 32;
constexpr std::size_t kProgramHeader64 = 56;
constexpr std::size_t kSectionHeader32 = 40;
constexpr std::size_t kSectionHeader64 = 64;
constexpr std::size_t kFileHeader32 = 52;
constexpr std::size_t kFileHeader64 = 64;
// What the loader delivers and keeps is 32-bit: an address or a file offset past this is not
// narrowed but refused.
constexpr std::uint64_t kLargest32 = 0xFFFFFFFF;
// A field the open has checked against kLargest32, or an offset or size within the file (which
// is no larger).
constexpr std::uint32_t checked32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
// The address size of call-frame entries before version 4 when no compile unit was read.
constexpr std::uint8_t kDefaultFrameAddressSize = 4;

class status_only_output final : public stores_nothing_output {
 public:
  void status_line(std::string_view text) override { qdx::status_line(text); }
};

// .debug_frame read on a second thread from the open on, beside the DIE tables and the object
// records; the debug pass takes the tables and writes the lines where its own reading would.
struct frame_reading {
  std::thread worker;
  std::atomic<bool> stop{false};
  file_bytes image;  // the bytes stay while the worker reads them
  std::uint32_t section = 0;
  std::uint8_t address_size = 0;
  // The worker's; read only after the join.
  TElf_Dwarf_Runtime_Infomation_Class tables;
  kept_reading output;
  std::exception_ptr failure;
};

struct elf_state {
  status_only_output fallback;
  loader_output* output = nullptr;

  // The whole file once opened; after the probe, its header alone.
  file_bytes image_bytes;

  std::span<const std::uint8_t> image() const { return image_bytes.span(); }
  bool little_endian = false;
  elf_file_header header;
  std::vector<elf_program_header> program_headers;
  std::vector<elf_section_header> section_headers;
  std::vector<short_string> section_names;
  std::vector<std::uint32_t> allocatable_sections;
  std::vector<elf_load_segment> load_segments;
  std::uint32_t program_low = 0;
  std::uint32_t program_high = 0;

  std::uint32_t debug_frame_section = 0;
  std::uint32_t debug_line_section = 0;
  std::uint32_t debug_str_start = 0;
  std::uint32_t debug_str_end = 0;
  std::uint32_t abbrev_offset = 0;
  std::uint32_t abbrev_address = 0;
  std::uint32_t abbrev_size = 0;
  std::uint32_t info_offset = 0;
  // The sections the DWARF pass reads: the DIE tables view .debug_info and .debug_str from the
  // open on; .debug_loc, .debug_ranges and .debug_line are taken when the debug pass starts, after
  // the object records have been delivered. Where the image lies in region chunks they are views of
  // it, and from then on it keeps only them (`kept_sections`); else they are copies and the image
  // goes.
  std::span<const std::uint8_t> debug_info;
  std::span<const std::uint8_t> debug_str;
  std::span<const std::uint8_t> debug_loc;
  std::span<const std::uint8_t> debug_ranges;
  std::span<const std::uint8_t> debug_line;
  std::vector<std::uint8_t> info_copy;
  std::vector<std::uint8_t> str_copy;
  std::vector<std::uint8_t> loc_copy;
  std::vector<std::uint8_t> ranges_copy;
  std::vector<std::uint8_t> line_copy;
  file_parts kept_sections;
  // Read from .symtab before the image goes, for the function DIEs without code of their own.
  function_symbols functions;
  bool symbol_table_damaged = false;  // said in this debug load

  bool has_section_headers = false;
  bool abbrev_present = false;
  bool debug_info_present = false;
  bool file_open = false;

  std::size_t segment = 0;
  std::uint64_t remaining = 0;
  std::uint32_t address = 0;
  std::size_t position = 0;

  short_string last_path;
  // The last failure's code and why it happened, which its error text says after its own words.
  std::uint8_t failure_code = 0;
  std::string failure_reason;
  // The last header check found an ELF file (its magic) and refused it with a status line.
  bool refused_an_elf_file = false;

  std::unique_ptr<frame_reading> frames;
};

constinit unit_state<elf_state> state;

loader_output& out() {
  elf_state& s = *state;
  return s.output != nullptr ? *s.output : s.fallback;
}

byte_order order() { return state->little_endian ? byte_order::little : byte_order::big; }

template <class T>
void free_vector(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// A section the DWARF pass reads while or after the image goes: a view of the image where the
// image can keep it alone, else a copy.
std::span<const std::uint8_t> dwarf_section(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& copy) {
  if (state->image_bytes.in_region_chunks()) return bytes;
  copy.assign(bytes.begin(), bytes.end());
  return copy;
}

// The sections the DIE passes read, without the tables that view them.
void release_entry_sections() {
  elf_state& s = *state;
  s.debug_info = s.debug_str = s.debug_loc = s.debug_ranges = {};
  free_vector(s.info_copy);
  free_vector(s.str_copy);
  free_vector(s.loc_copy);
  free_vector(s.ranges_copy);
  s.functions = {};
}

// The sections the DIE tables and the location tables view go with them.
void release_dwarf_sections() {
  location_tables_clear();
  dwarf_readers_clear();
  release_entry_sections();
}

void release_line_section() {
  elf_state& s = *state;
  s.debug_line = {};
  free_vector(s.line_copy);
  s.kept_sections = {};
}

void release_image() {
  elf_state& s = *state;
  s.image_bytes = {};
  s.file_open = false;
}

void release_file() {
  release_dwarf_sections();
  release_line_section();
  release_image();
}

// Once the object records are delivered, the image keeps only the sections the conversion reads,
// or goes where those are copies.
void keep_only_dwarf_sections() {
  elf_state& s = *state;
  if (s.image_bytes.in_region_chunks()) {
    s.kept_sections = file_parts(std::move(s.image_bytes));
    s.kept_sections.keep_only(
        {s.debug_info, s.debug_str, s.debug_loc, s.debug_ranges, s.debug_line});
  }
  release_image();
}

// The frame reading joined; its result, which no one took, goes.
std::unique_ptr<frame_reading> joined_frame_reading(bool stop) {
  std::unique_ptr<frame_reading> reading = std::move(state->frames);
  if (reading && reading->worker.joinable()) {
    if (stop) reading->stop.store(true, std::memory_order_relaxed);
    reading->worker.join();
  }
  return reading;
}

void free_tables() {
  elf_state& s = *state;
  joined_frame_reading(true);
  free_vector(s.section_headers);
  free_vector(s.program_headers);
  free_vector(s.section_names);
  free_vector(s.allocatable_sections);
  free_vector(s.load_segments);
  s.symbol_table_damaged = false;
  release_dwarf_sections();
  release_line_section();
  dwarf_line_clear();
}

// The probe's checks read nothing past the ELF64 header, so it takes only that much of the file;
// within a load, the open then gets the whole file from what the probes before it read.
constexpr std::size_t kLargestFileHeader = 64;

void load_file_into_memory(std::string_view path, bool whole) {
  release_file();
  state->image_bytes = whole ? read_whole_file(path) : read_file_head(path, kLargestFileHeader);
}

// The error text, with the reason after it, as a status line.
std::uint8_t say_failure(std::uint8_t code, std::string reason) {
  elf_state& s = *state;
  s.failure_code = code;
  s.failure_reason = std::move(reason);
  out().status_line(elf_error_text(code));
  return code;
}

// The error text as a status line, and the buffer released.
std::uint8_t refuse(std::uint8_t code, std::string reason = {}) {
  say_failure(code, std::move(reason));
  release_file();
  return code;
}

std::string file_type_reason(std::uint16_t e_type) {
  switch (e_type) {
    case ET_REL: return "It is a relocatable object file (ELF type 1): link it into an executable.";
    case ET_DYN:
      return "It is a position-independent executable or a shared object (ELF type 3): only executables linked "
             "with -no-pie load.";
    case ET_CORE: return "It is a core file (ELF type 4).";
    default: return "Its ELF type is " + std::to_string(e_type) + ".";
  }
}

// The file ends inside (or before) the part: said with the part's name, and the read ends.
[[noreturn]] void throw_cut(cut_file_part part) {
  report_cut_file(out(), part, state->image().size());
  throw elf_out_of_range{out_of_range_kind::past_end};
}

std::string section_words(std::uint32_t index) {
  const short_string& name = state->section_names.at(index);
  // The names' own section is met before any name is read.
  if (name.view().empty() && index == state->header.e_shstrndx)
    return "section " + std::to_string(index) + " (the section names)";
  return "section " + std::to_string(index) + (name.view().empty() ? "" : " (" + name.str() + ")");
}

cut_file_part section_part(std::uint32_t index) {
  const elf_section_header& h = state->section_headers.at(index);
  return {section_words(index), h.sh_offset, h.sh_size};
}

cut_file_part segment_part(std::uint32_t index) {
  const elf_program_header& ph = state->program_headers.at(index);
  return {"the bytes of the loadable segment of program header " + std::to_string(index), ph.p_offset, ph.p_filesz,
          true};
}

// A section whose bytes its header places in the file.
bool holds_file_bytes(const elf_section_header& sh) {
  return sh.sh_type != SHT_NULL && sh.sh_type != SHT_NOBITS && sh.sh_size != 0;
}

// Of the parts the headers place past the file's end, the one the end falls in: the smallest
// whose bytes straddle it (a section before the segment that holds it); where the end falls
// between parts, the first wholly beyond it.
std::optional<cut_file_part> part_cut_by_end(const std::vector<cut_file_part>& parts, std::uint64_t size) {
  const cut_file_part* straddling = nullptr;
  const cut_file_part* beyond = nullptr;
  for (const cut_file_part& p : parts) {
    if (part_in_file(p, size)) continue;
    if (p.offset < size) {
      if (straddling == nullptr || p.size < straddling->size) straddling = &p;
    } else if (beyond == nullptr || p.offset < beyond->offset ||
               (p.offset == beyond->offset && p.size < beyond->size)) {
      beyond = &p;
    }
  }
  if (straddling != nullptr) return *straddling;
  if (beyond != nullptr) return *beyond;
  return std::nullopt;
}

byte_reader reader_at(std::size_t offset) {
  byte_reader r(state->image(), order());
  r.seek(offset);
  require_in_range(r, out_of_range_kind::seek_past_end);
  return r;
}

// A section's bytes; a section reaching past the file is out of range.
std::span<const std::uint8_t> section_bytes(std::uint32_t index) {
  const elf_section_header& h = state->section_headers.at(index);
  std::span<const std::uint8_t> image = state->image();
  if (!part_in_file(section_part(index), image.size())) throw_cut(section_part(index));
  return image.subspan(h.sh_offset, h.sh_size);
}

std::optional<std::uint32_t> first_section(std::string_view name) {
  const auto& names = state->section_names;
  for (std::uint32_t i = 0; i < names.size(); ++i)
    if (names[i].view() == name) return i;
  return std::nullopt;
}

std::optional<std::uint32_t> nonempty_section(std::string_view name) {
  std::optional<std::uint32_t> i = first_section(name);
  if (i && state->section_headers[*i].sh_size != 0) return i;
  return std::nullopt;
}

std::uint8_t open_and_check_header(std::string_view name, bool whole) {
  elf_state& s = *state;
  s.file_open = false;
  s.failure_code = 0;
  s.failure_reason.clear();
  s.refused_an_elf_file = false;
  short_string path(name);
  if (!file_exists_no_wildcards(path)) {
    path = with_extension(name, "elf");
    s.last_path = path;
    if (!file_exists_no_wildcards(path)) return kElfErrorNoFile;
  }
  s.last_path = path;
  load_file_into_memory(path, whole);
  if (!s.image_bytes) return refuse(kElfErrorMemory);
  const std::span<const std::uint8_t> head = s.image();
  // Too short to hold the magic is no ELF file either.
  if (head.size() < std::size(kElfMagic) || !std::equal(std::begin(kElfMagic), std::end(kElfMagic), head.begin())) {
    release_file();
    return kElfErrorBadHeader;
  }
  // From here on every refusal writes its line.
  s.refused_an_elf_file = true;
  if (head.size() < kIdentSize) throw_cut({"the ELF identification", 0, kIdentSize});
  const std::span<const std::uint8_t> ident = head.first(kIdentSize);
  if (ident[EI_DATA] == ELFDATA2LSB)
    s.little_endian = true;
  else if (ident[EI_DATA] == ELFDATA2MSB)
    s.little_endian = false;
  else
    return refuse(kElfErrorByteOrder);
  const std::uint8_t elf_class = ident[EI_CLASS];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) return refuse(kElfErrorClass);
  const bool wide = elf_class == ELFCLASS64;
  byte_reader r(s.image(), order());
  elf_file_header& h = s.header;
  std::copy(ident.begin(), ident.end(), h.e_ident.begin());
  r.skip(kIdentSize);
  h.e_type = r.u16();
  h.e_machine = r.u16();
  h.e_version = r.u32();
  h.e_entry = wide ? r.u64() : r.u32();
  h.e_phoff = wide ? r.u64() : r.u32();
  h.e_shoff = wide ? r.u64() : r.u32();
  h.e_flags = r.u32();
  h.e_ehsize = r.u16();
  h.e_phentsize = r.u16();
  h.e_phnum = r.u16();
  h.e_shentsize = r.u16();
  h.e_shnum = r.u16();
  h.e_shstrndx = r.u16();
  if (!r.ok()) throw_cut({"the ELF header", 0, wide ? kFileHeader64 : kFileHeader32});
  if (h.e_type != ET_EXEC) return refuse(kElfErrorNotExecutable, file_type_reason(h.e_type));
  if (h.e_phnum < 1) return refuse(kElfErrorNoProgramHeaders);
  s.refused_an_elf_file = false;
  s.file_open = true;
  return 0;
}

void read_section_headers() {
  elf_state& s = *state;
  const elf_file_header& h = s.header;
  const bool wide = h.e_ident[EI_CLASS] == ELFCLASS64;
  auto field = [wide](byte_reader& r) -> std::uint64_t { return wide ? r.u64() : r.u32(); };
  for (std::size_t i = 0; i < h.e_shnum; ++i) {
    byte_reader r = reader_at(std::size_t{h.e_shoff} + i * h.e_shentsize);
    elf_section_header& sh = s.section_headers[i];
    sh.sh_name = r.u32();
    sh.sh_type = r.u32();
    sh.sh_flags = field(r);
    sh.sh_addr = field(r);
    sh.sh_offset = field(r);
    sh.sh_size = field(r);
    sh.sh_link = r.u32();
    sh.sh_info = r.u32();
    sh.sh_addralign = field(r);
    sh.sh_entsize = field(r);
    require_in_range(r);
  }
  // A string-table index outside the table leaves every section unnamed, and so does a table of
  // names the file's end cuts, which is then named as cut.
  if (h.e_shstrndx >= h.e_shnum || !part_in_file(section_part(h.e_shstrndx), s.image().size())) return;
  std::span<const std::uint8_t> names = section_bytes(h.e_shstrndx);
  for (std::size_t i = 0; i < h.e_shnum; ++i) {
    byte_reader r(names);
    r.seek(s.section_headers[i].sh_name);
    std::string_view name = r.cstring();
    require_in_range(r);
    s.section_names[i] = name;
  }
}

void read_program_headers() {
  elf_state& s = *state;
  const elf_file_header& h = s.header;
  const bool wide = h.e_ident[EI_CLASS] == ELFCLASS64;
  auto field = [wide](byte_reader& r) -> std::uint64_t { return wide ? r.u64() : r.u32(); };
  for (std::size_t i = 0; i < h.e_phnum; ++i) {
    byte_reader r = reader_at(std::size_t{h.e_phoff} + i * h.e_phentsize);
    elf_program_header& ph = s.program_headers[i];
    ph.p_type = r.u32();
    if (wide) ph.p_flags = r.u32();
    ph.p_offset = field(r);
    ph.p_vaddr = field(r);
    ph.p_paddr = field(r);
    ph.p_filesz = field(r);
    ph.p_memsz = field(r);
    if (!wide) ph.p_flags = r.u32();
    ph.p_align = field(r);
    require_in_range(r);
  }
}

template <class T, class Key>
void stable_sort_by(std::vector<T>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

void build_allocatable_sections() {
  elf_state& s = *state;
  s.allocatable_sections.clear();
  for (std::uint32_t i = 0; i < s.section_headers.size(); ++i) {
    const elf_section_header& sh = s.section_headers[i];
    if ((sh.sh_flags & SHF_ALLOC) != 0 && (sh.sh_type & kAllocatableTypeBits) != 0 && sh.sh_size != 0)
      s.allocatable_sections.push_back(i);
  }
  stable_sort_by(s.allocatable_sections, [&](std::uint32_t i) { return s.section_headers[i].sh_addr; });
}

bool build_load_segments() {
  elf_state& s = *state;
  s.load_segments.clear();
  bool first = true;
  s.program_high = 0;
  // As in 32 bits: a range past the largest address wraps, as it always did.
  auto widen = [&](std::uint32_t low, std::uint64_t size) {
    const auto high = static_cast<std::uint32_t>(low + size - 1);
    if (low < s.program_low) s.program_low = low;
    if (high > s.program_high) s.program_high = high;
  };
  for (std::uint32_t i = 0; i < s.program_headers.size(); ++i) {
    const elf_program_header& ph = s.program_headers[i];
    if (ph.p_type != PT_LOAD) continue;
    if (first) s.program_low = checked32(ph.p_vaddr);
    first = false;
    if (ph.p_filesz != 0) {
      s.load_segments.push_back({i, checked32(ph.p_vaddr)});
      widen(checked32(ph.p_vaddr), ph.p_filesz);
    } else if (ph.p_memsz != 0) {
      widen(checked32(ph.p_vaddr), ph.p_memsz);
    }
  }
  stable_sort_by(s.load_segments, [](const elf_load_segment& l) { return l.load_address; });
  return !s.load_segments.empty();
}

// Segments whose bytes overlap would deliver those bytes again, as often as the program headers
// say: a few hundred bytes of headers could make gigabytes of object records. (That every
// segment's bytes lie in the file, the open has checked.)
std::optional<std::string> segments_sharing_bytes() {
  elf_state& s = *state;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> places;  // offset and size
  for (const elf_load_segment& l : s.load_segments)
    places.emplace_back(s.program_headers[l.header_index].p_offset, s.program_headers[l.header_index].p_filesz);
  std::sort(places.begin(), places.end());
  for (std::size_t k = 1; k < places.size(); ++k)
    if (places[k - 1].first + places[k - 1].second > places[k].first)
      return "Two of its loadable segments share bytes of the file.";
  return std::nullopt;
}

void set_up_object_cursor() {
  elf_state& s = *state;
  s.remaining = 0;
  for (const elf_load_segment& l : s.load_segments) s.remaining += s.program_headers[l.header_index].p_filesz;
  s.segment = 0;
  s.address = s.load_segments[0].load_address;
  s.position = s.program_headers[s.load_segments[0].header_index].p_offset;
  s.file_open = true;
}

void detect_compiler() {
  std::string producer(upper_case(read_producer()).view());
  std::optional<std::uint8_t> kind;
  if (producer == "ICC6812" || producer == "A6812")
    kind = 1;
  else if (producer == "MW EABI PPC C-COMPILER")
    kind = 2;
  else if (producer == "CODEWARRIOR S12/L-ISA C/C++ COMPILER")
    kind = 4;
  else if (producer.find("FREESCALE") != std::string::npos)
    kind = 3;
  else if (producer.find("IAR ANSI C/C++ COMPILER") != std::string::npos ||
           producer.find("IAR ASSEMBLER") != std::string::npos)
    kind = 5;
  if (kind) out().set_compiler_kind(*kind);
}

// Reads .debug_abbrev and .debug_info when present; a reader's error code ends the parse.
// The first section of the file's DWARF that is compressed.
std::optional<std::string_view> compressed_dwarf_section() {
  const elf_state& s = *state;
  for (std::size_t i = 0; i < s.section_headers.size(); ++i) {
    if ((s.section_headers[i].sh_flags & SHF_COMPRESSED) == 0) continue;
    for (std::string_view name : kDwarfSections)
      if (s.section_names[i].view() == name) return name;
  }
  return std::nullopt;
}

// Units that an address-range set names past the end of .debug_info: the section ends between
// units, and those after its end are gone. Said as the damage of .debug_info, and a set cut short
// as that of .debug_aranges; the load goes on.
void report_units_cut_off() {
  const elf_state& s = *state;
  const std::optional<std::uint32_t> aranges = nonempty_section(".debug_aranges");
  if (!aranges) return;
  check_address_range_sets(section_bytes(*aranges), order(), static_cast<std::uint32_t>(s.debug_info.size()), out());
}

std::uint8_t read_debug_sections() {
  elf_state& s = *state;
  std::optional<std::uint32_t> abbrev = first_section(".debug_abbrev");
  if (!abbrev) {
    out().status_line("WARNING - ELF file does not contain DWARF 2.0 debug_abbrev section");
    out().status_line("Debug information will not be loaded");
    return 0;
  }
  const elf_section_header& ah = s.section_headers[*abbrev];
  if (ah.sh_size == 0) {
    out().status_line("WARNING - ELF file contains empty DWARF 2.0 debug_abbrev section");
    // Units that name tables where there is none: the section was cut.
    if (const std::optional<std::uint32_t> info = first_section(".debug_info");
        info && s.section_headers[*info].sh_size != 0)
      report_damaged_section(out(), beyond_end(damaged_section::debug_abbrev, 0));
    out().status_line("Debug information will not be loaded");
    return 0;
  }
  if (const std::optional<std::string_view> compressed = compressed_dwarf_section()) {
    set_dwarf_failure_reason("Its " + std::string(*compressed) +
                             " section is compressed, which is not read: link with "
                             "--compress-debug-sections=none, or build without -gz.");
    return kElfErrorDwarfVersion;
  }
  s.abbrev_present = true;
  s.abbrev_offset = checked32(ah.sh_offset);
  s.abbrev_address = checked32(ah.sh_addr);
  s.abbrev_size = checked32(ah.sh_size);
  if (std::uint8_t code = read_debug_abbrev(section_bytes(*abbrev), order(), out())) return code;

  std::optional<std::uint32_t> info = first_section(".debug_info");
  if (!info) {
    out().status_line("WARNING - ELF file does not contain DWARF 2.0 debug_info section.");
    out().status_line("Debug information will not be loaded");
    return 0;
  }
  const elf_section_header& ih = s.section_headers[*info];
  if (ih.sh_size == 0) {
    out().status_line("WARNING - ELF file contains empty DWARF 2.0 debug_info section");
    // Tables that no unit is left to use: the section was cut.
    report_damaged_section(out(), beyond_end(damaged_section::debug_info, 0));
    out().status_line("Debug information will not be loaded");
    return 0;
  }
  s.debug_info_present = true;
  s.info_offset = checked32(ih.sh_offset);
  dwarf_section_places places;
  places.abbrev_file_offset = s.abbrev_offset;
  places.abbrev_address = s.abbrev_address;
  places.abbrev_size = s.abbrev_size;
  if (s.debug_str_end != 0) {
    places.debug_str_present = true;
    places.debug_str = s.debug_str;
  }
  s.debug_info = dwarf_section(section_bytes(*info), s.info_copy);
  if (std::uint8_t code = read_debug_info(s.debug_info, order(), places, out())) return code;
  report_units_cut_off();
  detect_compiler();
  return 0;
}

// The address size of the first compile unit's header, which the DIE tables will hold first;
// none when the header is cut short.
std::optional<std::uint8_t> first_unit_address_size(std::span<const std::uint8_t> info) {
  byte_reader r(info, order());
  const dwarf_initial_length length = read_initial_length(r);
  r.u16();  // version
  read_offset(r, length.is_64bit);
  const std::uint8_t size = r.u8();
  if (!r.ok()) return std::nullopt;
  return size;
}

// The functions of the first SHT_SYMTAB section, whose sh_link names its string table; nothing
// when either lies outside the file or its entry size is not the class's: the table only helps,
// and a load does not fail for it, but says what it could not read (damage).
function_symbols read_symbol_table(std::string& damage) {
  constexpr std::uint32_t SHT_SYMTAB = 2;
  constexpr std::uint32_t SHT_STRTAB = 3;
  const elf_state& s = *state;
  const bool wide = s.header.e_ident[EI_CLASS] == ELFCLASS64;
  const std::span<const std::uint8_t> image = s.image();
  auto within = [&](const elf_section_header& h) {
    return h.sh_offset <= image.size() && h.sh_size <= image.size() - h.sh_offset;
  };
  for (std::uint32_t i = 0; i < s.section_headers.size(); ++i) {
    const elf_section_header& h = s.section_headers[i];
    if (h.sh_type != SHT_SYMTAB) continue;
    const std::string section = section_words(i);
    const std::size_t entry = wide ? 24U : 16U;
    // Linkers name the table's strings .strtab; a link to another string table reads wrong names.
    const std::optional<std::uint32_t> strtab = first_section(".strtab");
    if (h.sh_link >= s.section_headers.size() || s.section_headers[h.sh_link].sh_type != SHT_STRTAB) {
      damage = section + ": its link " + std::to_string(h.sh_link) + " names no string table";
    } else if (strtab && h.sh_link != *strtab) {
      damage = section + ": its link " + std::to_string(h.sh_link) + " names another string table than .strtab (" +
               std::to_string(*strtab) + ")";
    } else if (!within(h) || !within(s.section_headers[h.sh_link])) {
      damage = section + " or its string table runs past the end of the file";
    } else if (h.sh_entsize != entry) {
      damage = section + ": its entries are " + std::to_string(h.sh_entsize) + " bytes long, not " +
               std::to_string(entry);
    } else if (h.sh_size % entry != 0) {
      damage = section + ": its " + std::to_string(h.sh_size) + " bytes are no whole number of entries";
    } else if (h.sh_info > h.sh_size / entry) {
      // The locals come first, and sh_info counts them: a table cut short among them says so.
      damage = section + ": it holds " + std::to_string(h.sh_size / entry) + " entries, fewer than the " +
               std::to_string(h.sh_info) + " local ones its header counts";
    } else {
      const elf_section_header& names = s.section_headers[h.sh_link];
      function_symbols table = read_function_symbols(image.subspan(h.sh_offset, h.sh_size),
                                                     image.subspan(names.sh_offset, names.sh_size), wide, order());
      // One name read past its table's strings makes every name suspect: none is used.
      if (table.names_outside == 0) {
        // An object is in the program only in a section it loads, or at an absolute value; one
        // in a note or debug section, or in no section there is, has no address there.
        constexpr std::uint16_t SHN_ABS = 0xFFF1;
        const auto placeless = [&s](std::uint16_t index) {
          return index != SHN_ABS &&
                 (index >= s.section_headers.size() || (s.section_headers[index].sh_flags & SHF_ALLOC) == 0);
        };
        std::erase_if(table.objects, [&](const function_symbol& o) { return placeless(o.section); });
        std::erase_if(table.at_zero, [&](const zero_symbol& z) { return placeless(z.section); });
        return table;
      }
      damage = section + ": " + std::to_string(table.names_outside) + " of its names lie outside its string table, " +
               section_words(h.sh_link);
    }
    return {};
  }
  return {};
}

// Starts reading .debug_frame when the debug pass will read it. Without a second thread, room,
// or a readable first unit header, the debug pass reads it itself.
void start_frame_reading() {
  elf_state& s = *state;
  if (s.debug_frame_section == 0 || !nonempty_section(".debug_abbrev")) return;
  const std::optional<std::uint32_t> info = nonempty_section(".debug_info");
  if (!info) return;
  try {
    const std::span<const std::uint8_t> bytes = section_bytes(s.debug_frame_section);
    const std::optional<std::uint8_t> address_size = first_unit_address_size(section_bytes(*info));
    if (!address_size) return;
    auto reading = std::make_unique<frame_reading>();
    reading->image = s.image_bytes;
    reading->section = s.debug_frame_section;
    reading->address_size = *address_size;
    frame_reading& r = *reading;
    r.worker = std::thread([&r, bytes, file_order = order()] {
      try {
        read_debug_frame(r.tables, bytes, file_order, r.address_size, r.output, &r.stop, &r.output);
      } catch (...) {
        r.failure = std::current_exception();
      }
    });
    s.frames = std::move(reading);
  } catch (const std::exception&) {
  } catch (const elf_out_of_range&) {
  }
}

// An address the target cannot have, which an ELF64 file can hold: the entry point, a loadable
// segment's or a section's; none for a file whose addresses all are 32-bit.
// Bytes that would run on past the last 32-bit address wrap round to the first ones.
bool ends_past_32_bits(std::uint64_t address, std::uint64_t size) { return address + size > kLargest32 + 1; }

std::optional<std::string> address_past_32_bits() {
  const elf_state& s = *state;
  const std::string past = ", past the 32-bit addresses of a target.";
  if (s.header.e_entry > kLargest32)
    return "Its entry point is at address " + dwarf_offset_text(s.header.e_entry) + past;
  for (std::uint32_t i = 0; i < s.program_headers.size(); ++i) {
    const elf_program_header& ph = s.program_headers[i];
    if (ph.p_type == PT_LOAD &&
        (ph.p_vaddr > kLargest32 || ph.p_memsz > kLargest32 || ends_past_32_bits(ph.p_vaddr, ph.p_memsz)))
      return "Its loadable segment of program header " + std::to_string(i) + " is " + std::to_string(ph.p_memsz) +
             " bytes at address " + dwarf_offset_text(ph.p_vaddr) + past;
  }
  for (std::uint32_t i = 0; i < s.section_headers.size(); ++i) {
    const elf_section_header& sh = s.section_headers[i];
    if (sh.sh_type != SHT_NULL && sh.sh_addr > kLargest32)
      return "Its " + section_words(i) + " is at address " + dwarf_offset_text(sh.sh_addr) + past;
    if (sh.sh_type != SHT_NULL && (sh.sh_flags & SHF_ALLOC) != 0 &&
        (sh.sh_size > kLargest32 || ends_past_32_bits(sh.sh_addr, sh.sh_size)))
      return "Its " + section_words(i) + " is " + std::to_string(sh.sh_size) + " bytes at address " +
             dwarf_offset_text(sh.sh_addr) + past;
  }
  return std::nullopt;
}

std::uint8_t parse_file(std::string_view name, bool read_debug) {
  elf_state& s = *state;
  s.debug_info_present = false;
  s.abbrev_present = false;
  free_tables();
  if (std::uint8_t code = open_and_check_header(name, true)) return code;
  if (!s.file_open) return 0;
  const elf_file_header& h = s.header;
  s.has_section_headers = h.e_shnum >= 1;
  const std::size_t size = s.image().size();
  const bool wide = h.e_ident[EI_CLASS] == ELFCLASS64;
  const std::size_t ph_entry = wide ? kProgramHeader64 : kProgramHeader32;
  const std::size_t sh_entry = wide ? kSectionHeader64 : kSectionHeader32;
  // Headers closer than their size would be read over one another, at one place 65535 times over
  // when the entry size is 0. Wider entries are read at their own places.
  if (s.has_section_headers && h.e_shentsize < sh_entry)
    return refuse(kElfErrorBadHeader,
                  "Its section headers are " + std::to_string(h.e_shentsize) + " bytes apart, closer than one is long.");
  if (h.e_phentsize < ph_entry)
    return refuse(kElfErrorBadHeader,
                  "Its program headers are " + std::to_string(h.e_phentsize) + " bytes apart, closer than one is long.");
  // Every offset the loader keeps is 32-bit.
  if (size > kLargest32) return refuse(kElfErrorBadHeader, "It is larger than 4 GiB, more than the loader reads.");
  // Every part the headers place must lie in the file, whether or not the load reads it; the line
  // of a file cut short names the part its end falls in. A table is read, and sized, only once it
  // is known to lie in the file.
  const cut_file_part section_table{"the section header table", h.e_shoff, std::uint64_t{h.e_shnum} * h.e_shentsize};
  const cut_file_part program_table{"the program header table", h.e_phoff,
                                    std::uint64_t{h.e_phnum} * h.e_phentsize};
  std::vector<cut_file_part> parts = {program_table};
  if (s.has_section_headers) parts.push_back(section_table);
  s.debug_frame_section = s.debug_line_section = 0;
  s.debug_str_start = s.debug_str_end = 0;
  if (s.has_section_headers && part_in_file(section_table, size)) {
    s.section_headers.assign(h.e_shnum, {});
    s.section_names.assign(h.e_shnum, {});
    read_section_headers();
    for (std::uint32_t i = 0; i < s.section_headers.size(); ++i)
      if (holds_file_bytes(s.section_headers[i])) parts.push_back(section_part(i));
  }
  if (part_in_file(program_table, size)) {
    s.program_headers.assign(h.e_phnum, {});
    read_program_headers();
    for (std::uint32_t i = 0; i < s.program_headers.size(); ++i)
      if (s.program_headers[i].p_type == PT_LOAD && s.program_headers[i].p_filesz != 0)
        parts.push_back(segment_part(i));
  }
  if (const std::optional<cut_file_part> cut = part_cut_by_end(parts, size)) throw_cut(*cut);
  if (const std::optional<std::string> far = address_past_32_bits()) return refuse(kElfErrorBadHeader, *far);
  if (s.has_section_headers) {
    for (std::uint32_t i = 0; i < s.section_names.size(); ++i) {
      if (s.section_headers[i].sh_size == 0) continue;
      if (s.section_names[i].view() == ".debug_frame") s.debug_frame_section = i;
      if (s.section_names[i].view() == ".debug_line") s.debug_line_section = i;
    }
    if (const std::optional<std::uint32_t> str = read_debug ? nonempty_section(".debug_str") : std::nullopt) {
      std::span<const std::uint8_t> bytes = section_bytes(*str);
      s.debug_str_start = checked32(s.section_headers[*str].sh_offset);
      s.debug_str_end = static_cast<std::uint32_t>(s.debug_str_start + bytes.size());
      s.debug_str = dwarf_section(bytes, s.str_copy);
      if (std::uint8_t code = read_debug_str(s.debug_str, order(), out())) return code;
    }
    build_allocatable_sections();
  }
  if (std::none_of(s.program_headers.begin(), s.program_headers.end(),
                   [](const elf_program_header& ph) { return ph.p_type == PT_LOAD; }))
    return say_failure(kElfErrorNoLoadSegments, {});
  if (!s.has_section_headers) {
    out().status_line("WARNING - ELF/DWARF file contains no section header table.");
    out().status_line("No debug information will be loaded.");
  }
  if (!build_load_segments()) return say_failure(kElfErrorNoLoadSegments, {});
  if (const std::optional<std::string> shared = segments_sharing_bytes()) return refuse(kElfErrorBadHeader, *shared);
  if (s.has_section_headers && read_debug) {
    start_frame_reading();
    // The readers write a line of their own only for a read outside the file.
    if (std::uint8_t code = read_debug_sections())
      return code == kElfErrorMemory ? code : say_failure(code, dwarf_failure_reason());
  }
  set_up_object_cursor();
  return 0;
}

// Runs an operation; a read outside the file or a section ends it with out_of_range_code and the
// buffer released: the line naming what was cut came before.
template <class F>
std::uint8_t guarded_operation(std::uint8_t out_of_range_code, F&& operation) {
  try {
    return operation();
  } catch (const elf_out_of_range& e) {
    report_out_of_range(out(), e.kind);
    release_file();
    return out_of_range_code;
  } catch (const std::bad_alloc&) {
    release_file();
    return kElfErrorMemory;
  } catch (const std::length_error&) {  // a table larger than any allocation
    release_file();
    return kElfErrorMemory;
  }
}

// The run-time object of the current core, emptied and filled from .debug_frame: with the
// tables the open began reading when they were read for this first unit, else read here.
void read_call_frame_information() {
  elf_state& s = *state;
  const std::unique_ptr<frame_reading> reading = joined_frame_reading(false);
  TElf_Dwarf_Runtime_Infomation_Class* object = make_runtime_information(current_core());
  if (object == nullptr) return;
  clear_frame_tables(*object);
  clear_formal_parameters(*object);
  if (s.debug_frame_section == 0 || s.section_headers[s.debug_frame_section].sh_size == 0) return;
  const auto& units = information_units();
  const std::uint8_t address_size =
      units.empty() ? kDefaultFrameAddressSize : units.front().address_size;
  if (reading && reading->section == s.debug_frame_section &&
      reading->address_size == address_size) {
    reading->output.write_to(out());
    if (reading->failure) std::rethrow_exception(reading->failure);
    take_frame_tables(*object, reading->tables);
    return;
  }
  read_debug_frame(*object, section_bytes(s.debug_frame_section), order(), address_size, out());
}

// A compilation unit made with -gsplit-dwarf is a skeleton: its DIEs, types and symbols are in the
// .dwo file its DW_AT_GNU_dwo_name (DWARF 5's DW_AT_dwo_name) names, which the load does not read.
constexpr std::uint16_t DW_AT_dwo_name = 0x76;
constexpr std::uint16_t DW_AT_GNU_dwo_name = 0x2130;

struct split_units {
  std::size_t count = 0;
  std::string first_file;
};

split_units units_in_dwo_files() {
  split_units split;
  for (const debug_information_unit_type& unit : information_units()) {
    if (unit.dies.empty()) continue;
    const debug_information_type& die = unit.dies.front();
    const debug_abbreviation_type* entry = die_abbreviation(unit, die);
    if (entry == nullptr || entry->tag != DW_TAG_compile_unit) continue;
    std::ptrdiff_t at = entry->position_of(DW_AT_GNU_dwo_name);
    if (at < 0) at = entry->position_of(DW_AT_dwo_name);
    if (at < 0) continue;
    if (split.count++ == 0) {
      const std::span<const std::uint8_t> name = attribute_bytes(unit, die, static_cast<std::size_t>(at));
      split.first_file.assign(name.begin(), name.end());
      // A relative name is relative to the unit's compilation directory: joined to it, it is
      // the file a user can open.
      const std::ptrdiff_t dir = entry->position_of(DW_AT_comp_dir);
      if (dir >= 0 && !split.first_file.starts_with('/')) {
        const std::span<const std::uint8_t> bytes = attribute_bytes(unit, die, static_cast<std::size_t>(dir));
        std::string joined(bytes.begin(), bytes.end());
        if (!joined.empty()) {
          if (!joined.ends_with('/')) joined += '/';
          split.first_file = joined + split.first_file;
        }
      }
    }
  }
  return split;
}

// Said only where debug information was asked for: the counts that follow would otherwise read
// as all there is.
std::string split_units_note(const split_units& split) {
  // The name last: a status line is cut at 255 characters.
  if (split.count == 1)
    return "WARNING - The debug information of the compilation unit is in a separate .dwo file, which is not read: "
           "only its line records are loaded. The file is " + split.first_file + ".";
  return "WARNING - The debug information of " + std::to_string(split.count) +
         " compilation units is in separate .dwo files, which are not read: only their line records are loaded. "
         "The first is " + split.first_file + ".";
}

void report_entry_point() {
  const short_string entry = hex_long(checked32(state->header.e_entry));
  if (!out().pc_to_entry_after_load()) {
    out().status_line("Entry point of application is address $" + entry.str() +
                      ". Use PC command to point execution pointer to this address.");
    return;
  }
  // The lines must run although the load command itself is still executing.
  struct initializing_cleared {
    bool saved = interface_initializing();
    initializing_cleared() { set_interface_initializing(false); }
    ~initializing_cleared() { set_interface_initializing(saved); }
  } cleared;
  out().execute_command_line("pc " + entry.str() + "   ;Setting PC to Elf/Dwarf entry point of application.");
  out().execute_command_line(
      "REM           ;Use the \"Gotil main\" command to run to the \"main\" routine. Requires debug "
      "information.");
}

}  // namespace

void set_elf_loader_output(loader_output* output) { state->output = output; }

std::uint8_t elf_probe_file(std::string_view load_file_name) {
  return guarded_operation(kElfErrorBadHeader, [&] { return open_and_check_header(load_file_name, false); });
}

std::uint8_t elf_parse_file(std::string_view load_file_name, bool read_debug) {
  std::uint8_t code = guarded_operation(kElfErrorBadHeader, [&] { return parse_file(load_file_name, read_debug); });
  // The driver does not close after a failed open, so nothing may stay behind.
  if (code != 0) {
    release_file();
    free_tables();
  }
  return code;
}

std::uint8_t elf_next_object_record(loader_object_record& record, object_address_unit unit) {
  return guarded_operation(kElfErrorBadHeader, [&]() -> std::uint8_t {
    elf_state& s = *state;
    record.length = 0;
    record.address = s.address;
    if (!s.file_open || s.load_segments.empty()) throw elf_out_of_range{out_of_range_kind::past_end};
    const elf_program_header& ph = s.program_headers[s.load_segments[s.segment].header_index];
    record.memory_space = ph.p_flags;
    if (s.remaining == 0) return 0;
    const std::size_t segment_left = std::size_t{ph.p_offset} + ph.p_filesz - s.position;
    const std::size_t n = std::min<std::size_t>({kObjectRecordMax, segment_left, s.remaining});
    byte_reader r = reader_at(s.position);
    std::span<const std::uint8_t> bytes = r.bytes(n);
    require_in_range(r);
    std::copy(bytes.begin(), bytes.end(), record.data.begin());
    record.length = static_cast<std::uint16_t>(n);
    s.remaining -= n;
    s.position += n;
    static_assert(kObjectRecordMax % bytes_per_address(object_address_unit::target_word) == 0,
                  "a record cut inside a segment ends at a whole target word");
    s.address = record.address + static_cast<std::uint32_t>(n / bytes_per_address(unit));
    if (n == segment_left && s.segment + 1 < s.load_segments.size()) {
      ++s.segment;
      s.address = s.load_segments[s.segment].load_address;
      s.position = s.program_headers[s.load_segments[s.segment].header_index].p_offset;
    }
    return 0;
  });
}

// The DIE tables were many small blocks among longer-lived ones: the allocator keeps their pages
// unless asked, and the line records would come on top of them. The asking takes a while, so it
// runs beside the line program, which no longer needs those blocks; it has ended once this goes.
class free_pages_beside {
 public:
  free_pages_beside() = default;
  free_pages_beside(const free_pages_beside&) = delete;
  free_pages_beside& operator=(const free_pages_beside&) = delete;
  ~free_pages_beside() {
    if (worker_.joinable()) worker_.join();
  }
  void start() noexcept {
#ifdef __GLIBC__
    try {
      worker_ = std::thread([] { malloc_trim(0); });
    } catch (const std::system_error&) {
      malloc_trim(0);
    }
#endif
  }

 private:
  std::thread worker_;
};

std::uint8_t elf_load_debug_information() {
  return guarded_operation(kElfErrorDebugInfo, []() -> std::uint8_t {
    elf_state& s = *state;
    if (s.abbrev_present && s.debug_info_present) {
      read_call_frame_information();
      if (const std::optional<std::uint32_t> loc = nonempty_section(".debug_loc"))
        s.debug_loc = dwarf_section(section_bytes(*loc), s.loc_copy);
      if (const std::optional<std::uint32_t> ranges = nonempty_section(".debug_ranges"))
        s.debug_ranges = dwarf_section(section_bytes(*ranges), s.ranges_copy);
      if (s.debug_line_section >= 1 && s.section_headers[s.debug_line_section].sh_size != 0)
        s.debug_line = dwarf_section(section_bytes(s.debug_line_section), s.line_copy);
      // Where memory starts at 0, the symbol table tells a function there from one the linker
      // dropped and left there; it also places what units declare, and knows the externals that
      // a unit's static of the same name must not stand in for.
      {
        std::string damage;
        s.functions = read_symbol_table(damage);
        s.symbol_table_damaged = !damage.empty();
        if (!damage.empty())
          out().status_line("WARNING - The symbol table is damaged, " + damage +
                            ": what only it places is not available.");
      }
      const split_units split = units_in_dwo_files();
      // The conversion reads only those sections: the rest of the image and the cache's bytes of
      // the file go, and the records made next take the image's pages.
      release_kept_file(s.last_path.view());
      keep_only_dwarf_sections();
      // The line program needs only .debug_line: what the DIE passes read goes before it runs.
      free_pages_beside trim;
      auto keep_only_lines = [&s, &trim]() -> std::span<const std::uint8_t> {
        dwarf_readers_release_entries();
        location_tables_clear();
        release_entry_sections();
        s.kept_sections.keep_only({s.debug_line});
        // No type, symbol or address comes after the DIE passes: the room the type index grew
        // beyond what it holds goes before the line records, the load's last and largest part,
        // and the symbols' and addresses' trees are made beside them.
        out().last_type_stored();
        out().last_symbol_stored();
        trim.start();
        return s.debug_line;
      };
      // The location lists and code ranges are stored with their symbols: the types and lines
      // take their pages.
      auto drop_locations = [&s] {
        s.debug_loc = s.debug_ranges = {};
        free_vector(s.loc_copy);
        free_vector(s.ranges_copy);
        s.functions = {};
        s.kept_sections.keep_only({s.debug_info, s.debug_str, s.debug_line});
      };
      const std::uint8_t code = convert_debug_information(
          s.debug_line, out(), loaded_conversion_sources(), keep_only_lines, drop_locations);
      release_line_section();
      if (code != 0) {
        s.failure_code = code;
        s.failure_reason = dwarf_failure_reason();
        release_file();
        return code;
      }
      if (split.count != 0) out().status_line(split_units_note(split));
      // Type units (-fdebug-types-section) are not read: what refers to one has no type.
      if (nonempty_section(".debug_types"))
        out().status_line("WARNING - The types in .debug_types are not read: objects and members of those types "
                          "are untyped.");
    }
    report_entry_point();
    return 0;
  });
}

void elf_close() {
  release_file();
  free_tables();
}

namespace {

short_string error_words(std::uint8_t code) {
  switch (code) {
    case 1: return "ERROR - Load file " + state->last_path.str() + " does not exist.";
    case 2: return "ERROR - Invalid ELF header.";
    case 3: return "ERROR - File is not an executable ELF file.";
    case 4: return "ERROR - ELF file incompatible with target architecture.";
    case 5: return "ERROR - ELF file format is not Big Endian.";
    case 6: return "ERROR - ELF file contains no program headers.";
    case 7: return "ERROR - ELF program header contains incorrect alignment specification.";
    case 8: return "ERROR - ELF file is not 32 bit format.";
    case 9: return "ERROR - ELF file contains no section headers.";
    case 10: return "ERROR - ELF program headers specify no loadable segments.";
    case 11: return "ERROR - ELF section headers specify no allocatable sections.";
    case 12: return "ERROR - ELF file contains no .debug_line section. Recompile file to include DWARF 2.0 debug information.";
    case 13: return "ERROR - Memory allocation error during debug file analysis.";
    case 14: return "ERROR - Memory allocation error during debug line analysis.";
    case 15: return "ERROR - ELF file contains no .debug_abbrev section. Recompile file to include DWARF 2.0 debug information.";
    case 16: return "ERROR - ELF file contains no .debug_info section. Recompile file to include DWARF 2.0 debug information.";
    case 17: return "ERROR - ELF file does not specify C language source code. ELF functionality supports only the C language.";
    case 18: return "ERROR - Debug information is not Dwarf version 2.0. ";
    case 19: return "ERROR - Debug information is Dwarf version 1. Debugger currently supports version 2.0 only.";
    case 20: return "ERROR - Memory allocation error. ";
    case 21: return "ERROR - DWARF line number information is not version 2.0  Debug information not loaded.";
    case 22: return "ERROR - DWARF debug abbreviation information is not valid  Debug information not loaded.";
    case 24: return "ERROR - DWARF debug information is not valid  Debug information not loaded.";
    default: return "ERROR - Unknown";
  }
}

}  // namespace

short_string elf_error_text(std::uint8_t code) {
  const elf_state& s = *state;
  short_string text = error_words(code);
  if (code == s.failure_code && !s.failure_reason.empty()) {
    // Most of the texts end in a full stop; a few in blanks of their own.
    if (!text.view().ends_with(' ')) text += " ";
    text += s.failure_reason;
  }
  return text;
}

bool elf_refused_an_elf_file() { return state->refused_an_elf_file; }

bool elf_file_open() { return state->file_open; }
byte_order elf_byte_order() { return order(); }
const elf_file_header& elf_header() { return state->header; }
const std::vector<elf_program_header>& elf_program_headers() { return state->program_headers; }
const std::vector<elf_section_header>& elf_section_headers() { return state->section_headers; }
const std::vector<short_string>& elf_section_names() { return state->section_names; }
const std::vector<std::uint32_t>& elf_allocatable_sections() { return state->allocatable_sections; }
const std::vector<elf_load_segment>& elf_load_segments() { return state->load_segments; }
std::uint32_t program_low_address() { return state->program_low; }
std::uint32_t program_high_address() { return state->program_high; }
bool elf_memory_at_zero() {
  return std::any_of(state->program_headers.begin(), state->program_headers.end(), [](const elf_program_header& ph) {
    return ph.p_type == PT_LOAD && ph.p_vaddr == 0 && (ph.p_memsz != 0 || ph.p_filesz != 0);
  });
}
namespace {

// Whether the sections cannot say what lies at address 0: the file has none that are loaded.
bool no_sections_to_tell() {
  const elf_state& s = *state;
  return !s.has_section_headers || s.allocatable_sections.empty();
}

bool code_section(std::uint32_t section) {
  const elf_state& s = *state;
  return section < s.section_headers.size() && (s.section_headers[section].sh_flags & SHF_EXECINSTR) != 0;
}

// Whether a loaded section that the test accepts begins at address 0.
template <class Accepts>
bool section_at_zero(Accepts accepts) {
  const elf_state& s = *state;
  return std::any_of(s.allocatable_sections.begin(), s.allocatable_sections.end(),
                     [&](std::uint32_t i) { return s.section_headers[i].sh_addr == 0 && accepts(i); });
}

}  // namespace

bool elf_data_at_zero() {
  if (!elf_memory_at_zero()) return false;
  if (no_sections_to_tell()) return true;
  const auto data_section = [](std::uint32_t i) {
    return state->section_headers[i].sh_type != SHT_NOTE && !code_section(i);
  };
  if (section_at_zero(data_section)) return true;
  // An object in code counts (a table of vectors), a label there does not.
  const std::vector<zero_symbol>& at_zero = state->functions.at_zero;
  return std::any_of(at_zero.begin(), at_zero.end(),
                     [](const zero_symbol& z) { return z.object || !code_section(z.section); });
}
bool elf_code_at_zero() {
  if (!elf_memory_at_zero()) return false;
  return no_sections_to_tell() || section_at_zero(code_section);
}
bool elf_symbol_table_damaged() { return state->symbol_table_damaged; }
std::uint32_t debug_info_file_offset() { return state->info_offset; }
std::span<const std::uint8_t> debug_loc_bytes() { return state->debug_loc; }
std::span<const std::uint8_t> debug_ranges_bytes() {
  return state->debug_ranges;
}
const function_symbols* elf_function_symbols() {
  return state->functions.empty() ? nullptr : &state->functions;
}

std::uint32_t section_base_of_address(std::uint32_t address) {
  elf_state& s = *state;
  if (!s.has_section_headers || s.section_headers.empty()) return 0;
  for (std::uint32_t i : s.allocatable_sections) {
    const elf_section_header& sh = s.section_headers[i];
    if (address >= sh.sh_addr && address - sh.sh_addr < sh.sh_size) return checked32(sh.sh_addr);
  }
  return 0;
}

void elf_loader_init() { state.create(); }
void elf_loader_fini() {
  if (state.exists()) joined_frame_reading(true);
  state.release();
}

}  // namespace qdx
