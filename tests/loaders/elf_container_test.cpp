// The ELF container on damaged copies of real files (a little-endian ELF64 and a big-endian
// ELF32): each refusal with its code and status lines, the warnings of missing sections, the
// file-name fallback, the entry point and the compiler kind.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_loader.h"

namespace qdx {
namespace {

using test::recording_output;

// Field places of the two classes.
struct elf_layout {
  // A true value means 8-byte addresses, offsets and sizes, as in ELF64; false means 4-byte ones.
  // It sets how many bytes word() tells the other helpers to read or write.
  bool wide;
  bool big;
  // Offsets from the start of the file, inside the ELF header. The length of one table entry is
  // the two-byte field just before each count, so the tests reach it as e_phnum - 2 and e_shnum -
  // 2: 54 and 58 in ELF64, 42 and 46 in ELF32.
  std::size_t e_shoff, e_phnum, e_shnum, e_shstrndx;
  // ph_size is the length of one program header; the other three are offsets from the start of
  // such a header.
  std::size_t ph_size, p_offset, p_filesz, p_memsz;
  // The first two are offsets from the start of a section header, and sh_entry is the length of
  // one header.
  std::size_t sh_size_at, sh_offset_at, sh_entry;
};
// The initializers are positional, so reordering or inserting a member of elf_layout silently
// shifts the values here unless both tables change with it.
constexpr elf_layout kElf64 = {true, false, 40, 56, 60, 62, 56, 8, 32, 40, 32, 24, 64};
constexpr elf_layout kElf32 = {false, true, 32, 44, 48, 50, 32, 4, 16, 20, 20, 16, 40};

// A fixture held in memory, with reads and writes in the file's own width and byte order, so that
// one damage function serves both classes. The fixture on disk is not touched: a test writes the
// bytes out to a scratch file after the damage.
class damaged_file {
 public:
  // The layout must match the fixture's class and byte order. Nothing here checks it against the
  // identification bytes, and a mismatch would make each field access below land on the wrong
  // bytes.
  damaged_file(const std::string& fixture, const elf_layout& layout)
      : layout_(layout), bytes(test::read_bytes(test::fixture_path(fixture))) {}

  // Stores the low n bytes of v, n being at most 8. With n = 2 the value 3 becomes 03 00 in the
  // little-endian file and 00 03 in the big-endian one. A place past the end throws through at()
  // and does not enlarge the file.
  void put(std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * (layout_.big ? n - 1 - i : i)));
  }
  // The inverse of put: n bytes are assembled in the file's order and zero-extended to 64 bits, so
  // 4-byte and 8-byte fields can be compared and added alike.
  std::uint64_t get(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= std::uint64_t{bytes.at(at + i)} << (8 * (layout_.big ? n - 1 - i : i));
    return v;
  }
  std::size_t word() const { return layout_.wide ? 8 : 4; }
  // Read from the header on each call, so it follows a table that a test has moved. Code that
  // still needs the old place must ask before it changes the field.
  std::size_t phoff() const { return static_cast<std::size_t>(get(layout_.wide ? 32 : 28, word())); }
  std::size_t shoff() const { return static_cast<std::size_t>(get(layout_.e_shoff, word())); }
  // The header of the section of that name, found through the file's own string table.
  std::size_t section_header(std::string_view name) const {
    // The walk relies on the header's count, table offset and string-table index, so it must run
    // while these are still intact. A damage that changes one of them cannot look up a section by
    // name afterwards.
    std::size_t count = get(layout_.e_shnum, 2);
    // The header of the section that holds the section names: its index times the header length,
    // counted from the table's start. The header length comes from the layout, not from the file's
    // entry-size field.
    std::size_t names = shoff() + get(layout_.e_shstrndx, 2) * layout_.sh_entry;
    std::size_t strtab = static_cast<std::size_t>(get(names + layout_.sh_offset_at, word()));
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t h = shoff() + i * layout_.sh_entry;
      // The first four bytes of a section header are the name's offset in the string table. Names
      // end with a zero byte there, so the comparison is of whole names: .debug_info does not
      // match a longer name that starts with it.
      const char* n = reinterpret_cast<const char*>(bytes.data()) + strtab + get(h, 4);
      if (name == n) return h;
    }
    // This marks the test as failed without ending it. The 0 returned is a place inside the file,
    // the ELF header, so the caller can go on without reading outside the bytes.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // Hides a section by changing the second character of its name in the string table: .debug_info
  // becomes .Xebug_info. The length stays, so no other name moves, and the section's header and
  // contents are untouched. Looking the section up by its old name fails from then on.
  void rename_section(std::string_view name) {
    std::size_t names = shoff() + get(layout_.e_shstrndx, 2) * layout_.sh_entry;
    std::size_t strtab = static_cast<std::size_t>(get(names + layout_.sh_offset_at, word()));
    bytes.at(strtab + get(section_header(name), 4) + 1) = 'X';
  }
  // Within one section: the same text may stand in .comment too.
  void overwrite_text(std::string_view section, std::string_view from, std::string_view to) {
    // The search is bounded by the section's own file offset and size, so both must still be the
    // undamaged ones.
    std::size_t h = section_header(section);
    auto start = bytes.begin() + static_cast<std::ptrdiff_t>(get(h + layout_.sh_offset_at, word()));
    auto end = start + static_cast<std::ptrdiff_t>(get(h + layout_.sh_size_at, word()));
    auto at = std::search(start, end, from.begin(), from.end());
    // A fatal assertion leaves only this function; the caller carries on with the bytes unchanged
    // and the test marked as failed.
    ASSERT_NE(at, end);
    // Only the first match is replaced, and the section keeps its size. The new text may be longer
    // than the old: ICC6812 with its closing zero takes 8 bytes over the 5 of "GNU C", so the
    // following bytes are overwritten and must have room for it. A shorter text leaves the old
    // one's tail behind it.
    std::copy(to.begin(), to.end(), at);
  }
  const elf_layout& layout() const { return layout_; }

 private:
  elf_layout layout_;

 public:
  // Public because some damages are not field writes: they resize the file or set single
  // identification bytes.
  std::vector<std::uint8_t> bytes;
};

// One damage and what the loader must answer to it. The expected lines come from status, unless
// cut_part or refusal is set; those are called with the file after the damage, so they can quote
// the offsets and sizes it really holds.
struct container_case {
  const char* name;
  std::function<void(damaged_file&)> damage;
  // The code of elf_probe_file. 0 with a nonzero parse_code marks damage that the probe accepts
  // and the full open refuses.
  std::uint8_t probe_code;
  std::uint8_t parse_code;
  // The lines of one refusal or one open. When the probe refuses too, the same lines are written
  // twice and the test compares one half.
  std::vector<std::string> status;
  // The part the file ends inside, named before the out-of-range line that ends the status.
  std::function<std::string(const damaged_file&)> cut_part = nullptr;
  // Upper halves of 64-bit fields: only an ELF64 file has them.
  bool elf64_only = false;
  // The one line of a refusal that names what the file holds.
  std::function<std::string(const damaged_file&)> refusal = nullptr;
};

const std::string past_32_bits = ", past the 32-bit addresses of a target.";


// Eight digits are a minimum, not a limit: 10 gives 0x0000000a, while an offset with its upper
// half set shows nine digits or more. The longest result, 0x and sixteen digits with the closing
// zero, takes 19 of the 24 characters.
std::string hex_offset(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
  return text;
}

// A plural part ("the bytes of ...") "run past" or "lie beyond".
std::string cut_line(const std::string& what, std::uint64_t offset, std::uint64_t size, std::uint64_t file_size,
                     bool plural = false) {
  // The part lies beyond when it starts at or after the file's end, so that none of it is there,
  // and runs past when it starts inside. For 16 bytes at offset 0 of a 10-byte file the words are
  // "runs past"; a table whose offset equals the file size "lies beyond".
  const std::string verb = offset >= file_size ? (plural ? ", lie beyond" : ", lies beyond")
                                               : (plural ? ", run past" : ", runs past");
  return "ERROR - The file is cut short: " + what + ", " + std::to_string(size) + " bytes at file offset " +
         hex_offset(offset) + verb + " its end at file offset " + hex_offset(file_size) + ".";
}

// ELF64's field places, for the upper halves only that class has.
namespace elf64 {
// These repeat places of kElf64 and add the entry point and the address fields, which elf_layout
// lacks. Cases that use them must be marked elf64_only.
constexpr std::size_t e_entry = 24, e_phoff = 32, e_shoff = 40, e_phnum = 56, e_shnum = 60;
constexpr std::size_t p_offset = 8, p_vaddr = 16, p_filesz = 32, p_memsz = 40, ph_size = 56;
constexpr std::size_t sh_addr = 16, sh_offset = 24, sh_size = 32, sh_entry = 64;
}  // namespace elf64

constexpr std::uint64_t kUpperHalf = std::uint64_t{1} << 32;
// Adding 2^32 leaves the low 32 bits as they were. A loader that narrowed the field would get back
// the original, valid value and accept the file, which is what these cases would reveal.
void set_upper_half(damaged_file& f, std::size_t at) { f.put(at, f.get(at, 8) + kUpperHalf, 8); }

// The header of the first PT_LOAD segment whose bytes begin past the file's first byte, and its index.
std::pair<std::size_t, std::size_t> later_load_segment(const damaged_file& f) {
  // The search is repeated on the damaged file to build the expected line, so it must find the
  // same segment again. It does after an upper half is set: the type is unchanged and the offset
  // is still not 0.
  for (std::size_t i = 0; i < f.get(f.layout().e_phnum, 2); ++i) {
    const std::size_t h = f.phoff() + i * f.layout().ph_size;
    // Type 1 is PT_LOAD. The offset test passes over a segment that starts with the ELF header
    // itself.
    if (f.get(h, 4) == 1 && f.get(h + f.layout().p_offset, f.word()) != 0) return {h, i};
  }
  ADD_FAILURE() << "no such segment";
  return {0, 0};
}
// Reads offset and size after the damage, so the same function serves a moved segment, which lies
// beyond the end, and an enlarged one, which runs past it.
std::string segment_line(const damaged_file& f) {
  const auto [h, i] = later_load_segment(f);
  return cut_line("the bytes of the loadable segment of program header " + std::to_string(i),
                  f.get(h + f.layout().p_offset, f.word()), f.get(h + f.layout().p_filesz, f.word()), f.bytes.size(),
                  true);
}
// A section's field (at its place in the ELF64 header) with its upper half set.
void set_upper_half(damaged_file& f, std::string_view name, std::size_t field) {
  // The field is an offset within the section's header, so the sum is the file offset that the
  // other overload expects.
  set_upper_half(f, f.section_header(name) + field);
}
std::string section_line(const damaged_file& f, std::string_view name) {
  const std::size_t h = f.section_header(name);
  // The section number is recovered from the header's place: a header 320 bytes into an ELF64
  // table is section 320 / 64 = 5.
  return cut_line("section " + std::to_string((h - f.shoff()) / f.layout().sh_entry) + " (" + std::string(name) + ")",
                  f.get(h + f.layout().sh_offset_at, f.word()), f.get(h + f.layout().sh_size_at, f.word()),
                  f.bytes.size());
}

// The segment's address field within a program header. ELF64 puts the four-byte flags before the
// offset and widens the offset, which moves the address from 8 to 16.
std::size_t vaddr_at(const damaged_file& f) { return f.layout().wide ? 16 : 8; }
std::size_t sh_addr_at(const damaged_file& f) { return f.layout().wide ? 16 : 12; }
// The .bss section occupies no bytes in the file, so a wrong size or address cannot cut the file
// short; it is refused for the addresses it would cover. At 0xfffffffe only two bytes remain below
// 2^32, so a .bss of three bytes or more runs over.
std::string bss_line(const damaged_file& f) {
  const std::size_t h = f.section_header(".bss");
  return "ERROR - Invalid ELF header. Its section " + std::to_string((h - f.shoff()) / f.layout().sh_entry) +
         " (.bss) is " + std::to_string(f.get(h + f.layout().sh_size_at, f.word())) + " bytes at address " +
         hex_offset(f.get(h + sh_addr_at(f), f.word())) + past_32_bits;
}

// A section given 0x7fffffff bytes, which no file here holds.
void section_past_the_file(damaged_file& f, std::string_view name) {
  // The value fits the 4-byte size field of ELF32 as well as the 8-byte one. The section keeps its
  // offset inside the file, so the expected words are "runs past".
  f.put(f.section_header(name) + f.layout().sh_size_at, 0x7fffffff, f.word());
}
std::string section_past_the_file_line(const damaged_file& f, std::string_view name) {
  const std::size_t h = f.section_header(name);
  return cut_line("section " + std::to_string((h - f.shoff()) / f.layout().sh_entry) + " (" + std::string(name) + ")",
                  f.get(h + f.layout().sh_offset_at, f.word()), 0x7fffffff, f.bytes.size());
}

// The damages need no knowledge of which fixture they get: they take places and widths from the
// file's layout, or are marked elf64_only. A case that opens must leave no usable debug
// information, because the test expects no rows from it.
std::vector<container_case> container_cases() {
  const std::string range1 = "Error Loading Elf/Dware : Object Data Out of Range 1.";
  return {
      {"not an ELF file", [](damaged_file& f) { f.bytes[1] = 'X'; }, kElfErrorBadHeader, kElfErrorBadHeader, {}},
      {"shorter than an identification", [](damaged_file& f) { f.bytes.resize(10); }, kElfErrorBadHeader,
       kElfErrorBadHeader, {}, [](const damaged_file&) { return cut_line("the ELF identification", 0, 16, 10); }},
      {"shorter than the magic", [](damaged_file& f) { f.bytes.resize(3); }, kElfErrorBadHeader, kElfErrorBadHeader,
       {}},
      {"byte order 3", [](damaged_file& f) { f.bytes[5] = 3; }, kElfErrorByteOrder, kElfErrorByteOrder,
       {"ERROR - ELF file format is not Big Endian."}},
      {"class 3", [](damaged_file& f) { f.bytes[4] = 3; }, kElfErrorClass, kElfErrorClass,
       {"ERROR - ELF file is not 32 bit format."}},
      {"a relocatable file", [](damaged_file& f) { f.put(16, 1, 2); }, kElfErrorNotExecutable,
       kElfErrorNotExecutable,
       {"ERROR - File is not an executable ELF file. It is a relocatable object file (ELF type 1): link it into an "
        "executable."}},
      {"a position-independent executable", [](damaged_file& f) { f.put(16, 3, 2); }, kElfErrorNotExecutable,
       kElfErrorNotExecutable,
       {"ERROR - File is not an executable ELF file. It is a position-independent executable or a shared object "
        "(ELF type 3): only executables linked with -no-pie load."}},
      {"no program headers", [](damaged_file& f) { f.put(f.layout().e_phnum, 0, 2); },
       kElfErrorNoProgramHeaders, kElfErrorNoProgramHeaders, {"ERROR - ELF file contains no program headers."}},
      {"a header cut short", [](damaged_file& f) { f.bytes.resize(30); }, kElfErrorBadHeader, kElfErrorBadHeader, {},
       [](const damaged_file& f) { return cut_line("the ELF header", 0, f.layout().wide ? 64 : 52, 30); }},
      {"no segment with file bytes",
       [](damaged_file& f) {
         // The segments stay in the table as PT_LOAD with nothing to load, which sets this case
         // apart from a file without program headers. The probe accepts it and only the parse
         // refuses.
         for (std::size_t i = 0; i < f.get(f.layout().e_phnum, 2); ++i) {
           std::size_t h = f.phoff() + i * f.layout().ph_size;
           if (f.get(h, 4) == 1) f.put(h + f.layout().p_filesz, 0, f.word());
         }
       },
       0, kElfErrorNoLoadSegments, {"ERROR - ELF program headers specify no loadable segments."}},
      // Tables read over one another, or bytes delivered twice.
      {"section headers 0 bytes apart", [](damaged_file& f) { f.put(f.layout().e_shnum - 2, 0, 2); }, 0,
       kElfErrorBadHeader, {"ERROR - Invalid ELF header. Its section headers are 0 bytes apart, closer than one is long."}},
      {"program headers 0 bytes apart", [](damaged_file& f) { f.put(f.layout().e_phnum - 2, 0, 2); }, 0,
       kElfErrorBadHeader, {"ERROR - Invalid ELF header. Its program headers are 0 bytes apart, closer than one is long."}},
      {"a segment over another one's bytes",
       [](damaged_file& f) {
         // 0 can stand for "none seen yet", since the ELF header occupies the start of the file
         // and no program header is placed there.
         std::size_t first = 0;
         for (std::size_t i = 0; i < f.get(f.layout().e_phnum, 2); ++i) {
           std::size_t h = f.phoff() + i * f.layout().ph_size;
           // Only loadable segments count. Each one after the first is given the first one's file
           // offset, so their bytes coincide from the start.
           if (f.get(h, 4) != 1) continue;
           if (first == 0)
             first = h;
           else
             f.put(h + f.layout().p_offset, f.get(first + f.layout().p_offset, f.word()), f.word());
         }
       },
       0, kElfErrorBadHeader, {"ERROR - Invalid ELF header. Two of its loadable segments share bytes of the file."}},
      {"a section table past the file", [](damaged_file& f) { f.put(f.layout().e_shoff, f.bytes.size(), f.word()); },
       0, kElfErrorBadHeader, {},
       [](const damaged_file& f) {
         // The table's offset is exactly the file size, the boundary where nothing of it is left
         // in the file, hence "lies beyond".
         return cut_line("the section header table", f.bytes.size(), f.get(f.layout().e_shnum, 2) * f.layout().sh_entry,
                         f.bytes.size());
       }},
      // A section the open reads, one the debug pass reads, and one no pass reads: the file is cut all the same.
      {".debug_info reaching past the file", [](damaged_file& f) { section_past_the_file(f, ".debug_info"); }, 0,
       kElfErrorBadHeader, {}, [](const damaged_file& f) { return section_past_the_file_line(f, ".debug_info"); }},
      {".debug_frame reaching past the file", [](damaged_file& f) { section_past_the_file(f, ".debug_frame"); }, 0,
       kElfErrorBadHeader, {}, [](const damaged_file& f) { return section_past_the_file_line(f, ".debug_frame"); }},
      {".comment reaching past the file", [](damaged_file& f) { section_past_the_file(f, ".comment"); }, 0,
       kElfErrorBadHeader, {}, [](const damaged_file& f) { return section_past_the_file_line(f, ".comment"); }},
      {"segment bytes past the file",
       [](damaged_file& f) {
         for (std::size_t i = 0; i < f.get(f.layout().e_phnum, 2); ++i) {
           std::size_t h = f.phoff() + i * f.layout().ph_size;
           // A segment at offset 0 now ends exactly at the file's end and is still whole. One that
           // starts later overruns by its own offset, so the first to be named is the one
           // later_load_segment finds.
           if (f.get(h, 4) == 1) f.put(h + f.layout().p_filesz, f.bytes.size(), f.word());
         }
       },
       // Each straddles the end, as large as the file: the first is named.
       0, kElfErrorBadHeader, {}, segment_line},
      // 64-bit offsets and sizes are read whole: none is narrowed to a place inside the file.
      {".debug_info at an offset past 32 bits",
       [](damaged_file& f) { set_upper_half(f, ".debug_info", elf64::sh_offset); }, 0, kElfErrorBadHeader, {},
       [](const damaged_file& f) { return section_line(f, ".debug_info"); }, true},
      {".symtab larger than 32 bits hold", [](damaged_file& f) { set_upper_half(f, ".symtab", elf64::sh_size); }, 0,
       kElfErrorBadHeader, {}, [](const damaged_file& f) { return section_line(f, ".symtab"); }, true},
      {"the section header table past 32 bits", [](damaged_file& f) { set_upper_half(f, elf64::e_shoff); }, 0,
       kElfErrorBadHeader, {},
       [](const damaged_file& f) {
         // The offset is quoted in full, upper half included; a line with the narrowed offset
         // would not match.
         return cut_line("the section header table", f.get(elf64::e_shoff, 8),
                         f.get(elf64::e_shnum, 2) * elf64::sh_entry, f.bytes.size());
       },
       true},
      {"the program header table past 32 bits", [](damaged_file& f) { set_upper_half(f, elf64::e_phoff); }, 0,
       kElfErrorBadHeader, {},
       [](const damaged_file& f) {
         return cut_line("the program header table", f.get(elf64::e_phoff, 8),
                         f.get(elf64::e_phnum, 2) * elf64::ph_size, f.bytes.size());
       },
       true},
      {"segment bytes past 32 bits",
       [](damaged_file& f) { set_upper_half(f, later_load_segment(f).first + elf64::p_offset); },
       0, kElfErrorBadHeader, {}, segment_line, true},
      {"segment bytes larger than 32 bits hold",
       [](damaged_file& f) { set_upper_half(f, later_load_segment(f).first + elf64::p_filesz); },
       0, kElfErrorBadHeader, {}, segment_line, true},
      // An address past 32 bits is no address of the target.
      {"an entry point past 32 bits", [](damaged_file& f) { set_upper_half(f, elf64::e_entry); }, 0,
       kElfErrorBadHeader, {}, nullptr, true,
       [](const damaged_file& f) {
         return "ERROR - Invalid ELF header. Its entry point is at address " + hex_offset(f.get(elf64::e_entry, 8)) +
                past_32_bits;
       }},
      {"a segment's address past 32 bits",
       [](damaged_file& f) { set_upper_half(f, later_load_segment(f).first + elf64::p_vaddr); },
       0, kElfErrorBadHeader, {}, nullptr, true,
       [](const damaged_file& f) {
         const auto [h, i] = later_load_segment(f);
         return "ERROR - Invalid ELF header. Its loadable segment of program header " + std::to_string(i) + " is " +
                std::to_string(f.get(h + elf64::p_memsz, 8)) + " bytes at address " +
                hex_offset(f.get(h + elf64::p_vaddr, 8)) + past_32_bits;
       }},
      {"a section's address past 32 bits", [](damaged_file& f) { set_upper_half(f, ".text", elf64::sh_addr); }, 0,
       kElfErrorBadHeader, {}, nullptr, true,
       [](const damaged_file& f) {
         // Only the section header is changed and the program headers stay intact, so this refusal
         // has to come from checking the section table.
         const std::size_t h = f.section_header(".text");
         return "ERROR - Invalid ELF header. Its section " + std::to_string((h - f.shoff()) / elf64::sh_entry) +
                " (.text) is at address " + hex_offset(f.get(h + elf64::sh_addr, 8)) + past_32_bits;
       }},
      // Bytes past the last 32-bit address would wrap round to address 0.
      {"a segment running past the last 32-bit address",
       [](damaged_file& f) {
         // Half of the segment fits below 2^32. With 0x100 bytes in memory the address becomes
         // 0xffffff80 and the last byte would be at 0x10000007f. The start itself is a valid
         // 32-bit address, so the check must look at the end as well.
         const std::size_t h = later_load_segment(f).first;
         f.put(h + vaddr_at(f), kUpperHalf - f.get(h + f.layout().p_memsz, f.word()) / 2, f.word());
       },
       0, kElfErrorBadHeader, {}, nullptr, false,
       [](const damaged_file& f) {
         const auto [h, i] = later_load_segment(f);
         return "ERROR - Invalid ELF header. Its loadable segment of program header " + std::to_string(i) + " is " +
                std::to_string(f.get(h + f.layout().p_memsz, f.word())) + " bytes at address " +
                hex_offset(f.get(h + vaddr_at(f), f.word())) + past_32_bits;
       }},
      {".bss running past the last 32-bit address",
       [](damaged_file& f) { f.put(f.section_header(".bss") + sh_addr_at(f), 0xfffffffe, f.word()); }, 0,
       kElfErrorBadHeader, {}, nullptr, false, [](const damaged_file& f) { return bss_line(f); }},
      {".bss larger than 32 bits hold",
       [](damaged_file& f) { set_upper_half(f, ".bss", elf64::sh_size); }, 0, kElfErrorBadHeader, {}, nullptr, true,
       [](const damaged_file& f) { return bss_line(f); }},
      // An SHT_NULL header is inactive: its size places nothing.
      {"an inactive section header with a size",
       [](damaged_file& f) {
         // The first entry of the section header table is the SHT_NULL one. Judged like a real
         // section, its size would give a "cut short" refusal.
         f.put(f.shoff() + f.layout().sh_size_at, 0x7fffffff, f.word());
         // The file is expected to open, and the common checks for an opened file want no debug
         // information, so the abbreviations are hidden too.
         f.rename_section(".debug_abbrev");
       },
       0, 0,
       {"WARNING - ELF file does not contain DWARF 2.0 debug_abbrev section", "Debug information will not be loaded"}},
      {"no section headers", [](damaged_file& f) { f.put(f.layout().e_shnum, 0, 2); }, 0, 0,
       {"WARNING - ELF/DWARF file contains no section header table.", "No debug information will be loaded."}},
      {"no .debug_abbrev", [](damaged_file& f) { f.rename_section(".debug_abbrev"); }, 0, 0,
       {"WARNING - ELF file does not contain DWARF 2.0 debug_abbrev section", "Debug information will not be loaded"}},
      {"an empty .debug_abbrev",
       [](damaged_file& f) { f.put(f.section_header(".debug_abbrev") + f.layout().sh_size_at, 0, f.word()); }, 0, 0,
       {"WARNING - ELF file contains empty DWARF 2.0 debug_abbrev section",
        "ERROR - .debug_abbrev is damaged: the abbreviation table at offset 0x00000000 lies beyond the end of the "
        "section.",
        "Debug information will not be loaded"}},
      {"no .debug_info", [](damaged_file& f) { f.rename_section(".debug_info"); }, 0, 0,
       {"WARNING - ELF file does not contain DWARF 2.0 debug_info section.", "Debug information will not be loaded"}},
      {"a string-table index past the sections", [](damaged_file& f) { f.put(f.layout().e_shstrndx, 0xfff0, 2); },
       0, 0,
       {"WARNING - ELF file does not contain DWARF 2.0 debug_abbrev section", "Debug information will not be loaded"}},
  };
}

// The parameter pairs a fixture's name with the layout its bytes follow, so each test below runs
// once for each class.
class elf_container : public ::testing::TestWithParam<std::pair<const char*, const elf_layout*>> {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, so it has to cope
    // with nothing having been opened.
    if (!std::filesystem::exists(test::fixture_path(GetParam().first))) GTEST_SKIP() << "fixture not built here";
    // The loader is given the address of the member. Tests that want an empty recording assign a
    // new value to it, which keeps that address valid.
    set_elf_loader_output(&output);
  }
  void TearDown() override {
    // The file is closed while the output is still registered; the pointer is then withdrawn
    // because the recording ends with the fixture object.
    elf_close();
    set_elf_loader_output(nullptr);
  }
  recording_output output;
  test::scratch_folder folder;
};

TEST_P(elf_container, damaged_files_are_refused_with_their_code_and_lines) {
  for (const container_case& c : container_cases()) {
    SCOPED_TRACE(c.name);
    if (c.elf64_only && !GetParam().second->wide) continue;
    // A fresh copy for each case, so that damages do not add up.
    damaged_file f(GetParam().first, *GetParam().second);
    c.damage(f);
    std::string path = folder.file("damaged.elf");
    test::write_bytes(path, f.bytes);
    output = recording_output();
    EXPECT_EQ(elf_probe_file(path), c.probe_code);
    // A successful probe leaves the file open, so it is closed below before the parse opens it
    // anew.
    EXPECT_EQ(elf_file_open(), c.probe_code == 0);
    elf_close();
    std::uint8_t code = elf_parse_file(path);
    EXPECT_EQ(code, c.parse_code);
    EXPECT_EQ(elf_file_open(), code == 0) << "a failed open leaves nothing held";
    // A file the probe refuses is refused again by the parse, and both calls write into the same
    // recording. The second half is one refusal's lines: of two recorded lines, the last one.
    std::vector<std::string> once(output.status.begin() + static_cast<std::ptrdiff_t>(output.status.size() / 2),
                                  output.status.end());
    std::vector<std::string> expected = c.status;
    // A cut file ends its status with a fixed second line, so the case supplies only the first. A
    // refusal is a single line and replaces the whole list.
    if (c.cut_part) expected = {c.cut_part(f), "Error Loading Elf/Dware : Object Data Out of Range 1."};
    if (c.refusal) expected = {c.refusal(f)};
    // Where the probe succeeds the whole recording is compared, which also shows that the probe
    // itself wrote nothing beyond the expected lines.
    EXPECT_EQ(c.probe_code == 0 ? output.status : once, expected);
    if (code == 0) {
      loader_object_record record;
      std::size_t bytes = 0;
      const auto unit = object_address_unit::target_word;
      // A record of length 0 marks the end of the data. The limit on the count makes a reader that
      // never reports the end finish the test instead of hanging it.
      for (int i = 0; i < 100000 && elf_next_object_record(record, unit) == 0 && record.length != 0;
           ++i)
        bytes += record.length;
      EXPECT_GT(bytes, 0u);
      // Missing debug information is not a failure of the debug pass: it returns 0 and still
      // issues the commands for the entry point.
      EXPECT_EQ(elf_load_debug_information(), 0);
      EXPECT_TRUE(output.rows.empty()) << "no debug information";
      EXPECT_EQ(output.commands.size(), 2u) << "the entry point is set all the same";
    }
    elf_close();
  }
}

// The object records of a file, as the download reads them.
std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> object_records(const std::string& path) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> records;
  // A refused file gives an empty list, the same as a file without records, so a caller has to
  // check that the list is not empty before comparing.
  if (elf_parse_file(path) != 0) return records;
  loader_object_record record;
  // The one record is filled again on each call, so its first length bytes are copied out before
  // the next call.
  for (int i = 0; i < 100000 && elf_next_object_record(record, object_address_unit::target_word) == 0 &&
                  record.length != 0;
       ++i)
    records.emplace_back(record.address, std::vector<std::uint8_t>(record.data.begin(), record.data.begin() + record.length));
  elf_close();
  return records;
}

TEST_P(elf_container, program_headers_further_apart_than_one_is_long_are_read_at_their_places) {
  damaged_file f(GetParam().first, *GetParam().second);
  // The new distance is 64 bytes for ELF64 (56 + 8) and 40 for ELF32 (32 + 8).
  const std::size_t entry = f.layout().ph_size, wider = entry + 8, count = f.get(f.layout().e_phnum, 2);
  const std::vector<std::uint8_t> original = f.bytes;
  // The table moves to the file's end, each header 8 bytes after the last one's end.
  const std::size_t table = (f.bytes.size() + 7) & ~std::size_t{7};
  // The zero fill also covers the 8 spare bytes after each header, so a reader that stepped by the
  // header's own length would run into zeros from the second header on.
  f.bytes.resize(table + count * wider, 0);
  // phoff() has to give the old place throughout this loop, so the header's table offset is
  // changed only after it.
  for (std::size_t i = 0; i < count; ++i)
    std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(f.phoff() + i * entry), entry,
                f.bytes.begin() + static_cast<std::ptrdiff_t>(table + i * wider));
  f.put(f.layout().wide ? 32 : 28, table, f.word());
  // The two bytes before the count hold the distance between program headers; without this change
  // the loader would still step by the old length.
  f.put(f.layout().e_phnum - 2, wider, 2);
  const std::string moved = folder.file("moved.elf"), plain = folder.file("plain.elf");
  test::write_bytes(moved, f.bytes);
  test::write_bytes(plain, original);
  auto expected = object_records(plain);
  ASSERT_FALSE(expected.empty());
  auto records = object_records(moved);
  // The first segment holds the ELF header, whose table fields moved.
  ASSERT_EQ(records.size(), expected.size());
  // The first record's bytes differ in the moved table's offset and distance, so only its size is
  // compared. Its bytes are then cleared on both sides, and the last comparison still covers its
  // address and the other records in full.
  EXPECT_EQ(records.front().second.size(), expected.front().second.size());
  records.front().second.clear();
  expected.front().second.clear();
  EXPECT_EQ(records, expected);
}

TEST_P(elf_container, a_missing_name_is_tried_with_the_extension_elf) {
  // System paths separate with "\"; a dot in a folder name is no extension then.
  auto system_path = [](std::string p) {
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  };
  // The name has no extension and no such file exists; only program.elf does, so opening it proves
  // the fallback.
  std::string base = system_path(folder.file("program"));
  std::filesystem::copy_file(test::fixture_path(GetParam().first), folder.file("program.elf"));
  EXPECT_EQ(elf_probe_file(base), 0);
  elf_close();
  EXPECT_EQ(elf_probe_file(base + ".abs"), 0) << "the extension is replaced too";
  elf_close();
  // Neither nothing.x nor nothing.elf exists. The error text names the last file tried, the one
  // with the replaced extension, and it comes from elf_error_text while the status stays empty.
  EXPECT_EQ(elf_probe_file(system_path(folder.file("nothing.x"))), kElfErrorNoFile);
  EXPECT_EQ(elf_error_text(kElfErrorNoFile).str(),
            "ERROR - Load file " + system_path(folder.file("nothing.elf")) + " does not exist.");
  EXPECT_TRUE(output.status.empty());
}

TEST_P(elf_container, without_pc_to_entry_the_entry_point_is_only_reported) {
  output.pc_to_entry = false;
  ASSERT_EQ(elf_parse_file(test::fixture_path(GetParam().first)), 0);
  ASSERT_EQ(elf_load_debug_information(), 0);
  EXPECT_TRUE(output.commands.empty());
  ASSERT_FALSE(output.status.empty());
  // The cast to 32 bits loses nothing here, because an entry point past 32 bits already makes the
  // parse fail.
  EXPECT_EQ(output.status.back(), "Entry point of application is address $" +
                                      hex_long(static_cast<std::uint32_t>(elf_header().e_entry)).str() +
                                      ". Use PC command to point execution pointer to this address.");
}

TEST_P(elf_container, the_entry_point_lines_run_although_a_command_is_executing) {
  class watching_output : public recording_output {
   public:
    void execute_command_line(std::string_view line) override {
      // The flag is sampled at the moment the command runs, before the base class records it,
      // since it is back to its old value by the time the test can look.
      busy_while_running.push_back(interface_initializing());
      recording_output::execute_command_line(line);
    }
    std::vector<bool> busy_while_running;
  } watching;
  set_elf_loader_output(&watching);
  set_interface_initializing(true);
  ASSERT_EQ(elf_parse_file(test::fixture_path(GetParam().first)), 0);
  ASSERT_EQ(elf_load_debug_information(), 0);
  // Two entries, one for each command of the entry point, and both must have seen the flag cleared
  // although it was set before the parse.
  EXPECT_EQ(watching.busy_while_running, (std::vector<bool>{false, false}));
  EXPECT_TRUE(interface_initializing()) << "restored afterwards";
  // The flag is global state, so it is put back for the tests that follow.
  set_interface_initializing(false);
}

TEST_P(elf_container, the_producer_names_the_compiler_kind) {
  const std::pair<const char*, int> cases[] = {{"ICC6812", 1}, {"freescale", 3}, {"IAR ASSEMBLER", 5}};
  for (auto [producer, kind] : cases) {
    SCOPED_TRACE(producer);
    damaged_file f(GetParam().first, *GetParam().second);
    // The text to replace depends on which compiler built the fixture, told by the start of its
    // name.
    std::string_view original = std::string_view(GetParam().first).starts_with("gcc") ? "GNU C" : "Debian clang version";
    std::string replacement(producer);
    // An equality test needs the text to end right there.
    replacement.push_back(kind == 1 ? '\0' : ' ');
    f.overwrite_text(".debug_str", original, replacement);
    std::string path = folder.file("producer.elf");
    test::write_bytes(path, f.bytes);
    // The parse has to set the kind itself: -1 is none of the expected values, so one left over
    // from the previous round cannot pass.
    output.compiler_kind = -1;
    ASSERT_EQ(elf_parse_file(path), 0);
    EXPECT_EQ(output.compiler_kind, kind);
    elf_close();
  }
}

// The open starts reading .debug_frame, but what that reading writes comes where the debug pass
// reads the table, and a table the pass cannot read ends its reading there (one the file's end
// cuts is refused by the open, among the damaged files above).
TEST_P(elf_container, a_broken_frame_table_is_reported_by_the_debug_pass) {
  // The CIE pointer of the entry after the first CIE, and that entry's own offset.
  auto first_fde = [](const damaged_file& f) {
    // The section's start in the file. Offsets inside .debug_frame count from here, while put and
    // get need offsets from the file's start.
    const std::size_t start = f.get(f.section_header(".debug_frame") + f.layout().sh_offset_at, f.word());
    // An entry is a 4-byte length followed by that many bytes, so the next one starts at 4 +
    // length: a first CIE of length 0x14 puts the FDE at 0x18 and its CIE pointer at 0x1c. This
    // relies on the section beginning with a CIE that an FDE follows.
    const std::size_t fde = 4 + f.get(start, 4);
    return std::pair{start + fde + 4, fde};
  };
  struct frame_case {
    const char* name;
    std::function<void(damaged_file&)> damage;
    std::uint8_t code;
    std::vector<std::string> first_lines;
  };
  // The first pointer leads far outside the section. The second is the FDE's own offset, a valid
  // place that holds an FDE where a CIE is needed.
  const frame_case cases[] = {
      {"a CIE pointer past the section", [&](damaged_file& f) { f.put(first_fde(f).first, 0x7ffffff0, 4); }, 0,
       {"Warning - mismatch in Frame Base Table 11."}},
      {"a CIE pointer to an FDE", [&](damaged_file& f) { f.put(first_fde(f).first, first_fde(f).second, 4); }, 0,
       {"Warning - mismatch in Frame Base Table 22."}},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    damaged_file f(GetParam().first, *GetParam().second);
    c.damage(f);
    const std::string path = folder.file("frames.elf");
    test::write_bytes(path, f.bytes);
    output = recording_output();
    ASSERT_EQ(elf_parse_file(path), 0);
    // The lines of the open end here; what follows in the recording belongs to the debug pass.
    const std::size_t before = output.status.size();
    EXPECT_EQ(elf_load_debug_information(), c.code);
    const std::vector<std::string> lines(output.status.begin() + static_cast<std::ptrdiff_t>(before),
                                         output.status.end());
    // Must be fatal: the comparison below takes that many lines from the front and would read past
    // a shorter list. Later lines are left unchecked.
    ASSERT_GE(lines.size(), c.first_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.first_lines.size())),
              c.first_lines);
    const TElf_Dwarf_Runtime_Infomation_Class* object = runtime_information(current_core());
    ASSERT_NE(object, nullptr);
    // A table that breaks off leaves no partial entries behind.
    EXPECT_TRUE(object->fde_table.empty());
    if (c.code == 0) {
      EXPECT_FALSE(output.rows.empty()) << "the entries and lines are read all the same";
    }
    elf_close();
  }
}

// The fixture's name becomes part of the test name, where GoogleTest allows only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(classes, elf_container,
                         ::testing::Values(std::pair{"gcc_x64_dwarf4", &kElf64}, std::pair{"clang_ppc32_dwarf4", &kElf32}),
                         [](const auto& param_info) { return std::string(param_info.param.first); });

}  // namespace
}  // namespace qdx
