// The call-frame information: hand-made .debug_frame sections in both DWARF formats and byte
// orders (the CFA at chosen PCs, damaged entries), the rows of files that gcc and clang made
// compared with readelf's interpretation, the formal-parameter lists, and the warning of an
// expression CFA.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "commands/host_capture.h"
#include "core/strkit.h"
#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_loader.h"
#include "target_stand_in.h"

namespace qdx {
namespace {

using test::recording_output;
using test::section_builder;
using test::target_stand_in;

// The operation sits in the top two bits and the distance in the low six, so kCfaAdvance | 2 moves
// on by 2 times the code alignment.
constexpr std::uint8_t kCfaAdvance = 0x40;
// Its operand is an address of the entry's own size, after the segment selector bytes if the CIE
// has any.
constexpr std::uint8_t kCfaSetLoc = 0x01;
constexpr std::uint8_t kCfaAdvance2 = 0x03;
// This operation and kCfaRegister take two ULEB128 numbers. They do not touch the CFA, but a
// reader has to step over both numbers to find the next operation.
constexpr std::uint8_t kCfaOffsetExtended = 0x05;
constexpr std::uint8_t kCfaRegister = 0x09;
constexpr std::uint8_t kCfaRemember = 0x0A;
constexpr std::uint8_t kCfaRestoreState = 0x0B;
constexpr std::uint8_t kCfaDefCfa = 0x0C;
constexpr std::uint8_t kCfaDefCfaRegister = 0x0D;
// The offset is unsigned and taken as it stands, whereas the operand of kCfaDefCfaOffsetSf is
// signed and multiplied by the data alignment.
constexpr std::uint8_t kCfaDefCfaOffset = 0x0E;
// Followed by a ULEB128 length and that many bytes of expression.
constexpr std::uint8_t kCfaDefCfaExpression = 0x0F;
constexpr std::uint8_t kCfaDefCfaOffsetSf = 0x13;
// The register is in the low six bits and a ULEB128 offset follows, so kCfaOffset | 16, 1 is one
// operation of two bytes.
constexpr std::uint8_t kCfaOffset = 0x80;

// A register's stand-in value.
std::uint64_t reg(std::uint32_t n) { return 0x100000ULL * (n + 1); }

// The registers are reached through the class, so the parameter is not used. Neighbouring values
// lie 0x100000 apart, far more than the offsets in these tests, so a wrong CFA shows whether the
// register or the offset was wrong. The largest value, 0x5000000, fits the 32 bits.
void set_registers(target_stand_in&) {
  for (std::uint32_t n = 0; n < 80; ++n) target_stand_in::registers()[n] = static_cast<std::uint32_t>(reg(n));
}

// Builds .debug_frame entries; each returns the entry's offset.
class frame_builder {
 public:
  // The byte order is kept twice: the section builder uses it for its own fields, and close()
  // needs it for the 64-bit length that it writes byte by byte.
  frame_builder(bool big_endian, bool dwarf64) : b(big_endian), big_(big_endian), wide_(dwarf64) {}

  // The cases name the fields they change, and such initializers have to follow the order of
  // declaration.
  struct cie_fields {
    std::uint8_t version = 1;
    std::uint8_t address_size = 4;  // written from version 4 on
    std::uint8_t segment_size = 0;
    std::uint8_t code_alignment = 1;
    std::int8_t data_alignment = -4;
    std::vector<std::uint8_t> return_register = {8};  // as written: a byte, or ULEB128 bytes
  };
  // Writes the fields in the order a reader expects them and fills in the length last, when the
  // size is known. The offset returned is what an FDE gives as its CIE pointer; the first CIE of a
  // section is at 0.
  std::size_t cie(const cie_fields& f, std::initializer_list<std::uint8_t> program) {
    std::size_t at = open();
    // All ones in the identifier's place mark a CIE in .debug_frame, where an FDE has its CIE
    // pointer. The field is 8 bytes wide in the 64-bit format and 4 otherwise.
    if (wide_) b.u64(~0ULL); else b.u32(0xFFFFFFFF);
    b.u8(f.version).text("");
    if (f.version >= 4) b.u8(f.address_size).u8(f.segment_size);
    b.uleb(f.code_alignment).sleb(f.data_alignment);
    // Copied without encoding, so that a version 1 CIE can hold a single byte such as 0x90, which
    // as ULEB128 would run on into the next byte.
    b.bytes.insert(b.bytes.end(), f.return_register.begin(), f.return_register.end());
    b.raw(program);
    close(at);
    return at;
  }
  // An FDE with fields of address_size bytes after segment_size selector bytes.
  std::size_t fde(std::uint64_t cie_pointer, std::uint64_t initial, std::uint64_t range,
                  std::initializer_list<std::uint8_t> program, std::size_t address_size = 4,
                  std::size_t segment_size = 0) {
    std::size_t at = open();
    if (wide_) b.u64(cie_pointer); else b.u32(cie_pointer);
    // The selector bytes are not zero, so a reader that took them for part of the address would
    // get a wrong location.
    for (std::size_t i = 0; i < segment_size; ++i) b.u8(0xEE);
    put(initial, address_size);
    put(range, address_size);
    b.raw(program);
    close(at);
    return at;
  }
  // Sizes other than 1, 2 and 4 are written as 8 bytes.
  void put(std::uint64_t v, std::size_t n) {
    if (n == 1) b.u8(v); else if (n == 2) b.u16(v); else if (n == 4) b.u32(v); else b.u64(v);
  }
  // Writes a length over the entry's own.
  void set_length(std::size_t entry, std::uint32_t length) { b.patch32(entry, length); }
  // Public, so that a case can damage or cut the finished bytes.
  section_builder b;

 private:
  // Leaves a zero length for close() to fill in. The 64-bit format starts with 0xFFFFFFFF, and the
  // real length follows in 8 bytes.
  std::size_t open() {
    std::size_t at = b.size();
    if (wide_) b.u32(0xFFFFFFFF).u64(0); else b.u32(0);
    return at;
  }
  void close(std::size_t at) {
    // The length does not count its own field, which takes 12 bytes in the 64-bit format and 4
    // otherwise. A 32-bit CIE with a three-byte program takes 16 bytes and has the length 12.
    std::size_t header = wide_ ? 12 : 4;
    std::uint64_t length = b.size() - at - header;
    if (wide_) {
      // In big-endian order byte 0 takes the bits from 56 up, in little-endian order the lowest
      // eight.
      for (std::size_t i = 0; i < 8; ++i)
        b.bytes[at + 4 + i] = static_cast<std::uint8_t>(length >> (8 * (big_ ? 7 - i : i)));
    } else {
      b.patch32(at, length);
    }
  }
  bool big_;
  bool wide_;
};

// A cfa of 0 is expected where no usable entry covers the PC.
struct pc_cfa {
  std::uint64_t pc;
  std::uint64_t cfa;
};

// unit_address_size is what the reader is told about the unit, and a version 4 CIE overrules it.
// status lists the expected messages in full; when it is empty, the reader has to stay silent.
struct frame_case {
  const char* name;
  bool big_endian;
  bool dwarf64;
  std::uint8_t unit_address_size;
  std::function<void(frame_builder&)> build;
  std::vector<pc_cfa> expected;
  std::vector<std::string> status;
};

std::vector<frame_case> frame_cases() {
  using F = frame_builder;
  // 11 is expected when the CIE pointer leads outside the section, 22 when it lands inside but not
  // on the start of a CIE.
  const std::string mismatch11 = "Warning - mismatch in Frame Base Table 11.";
  const std::string mismatch22 = "Warning - mismatch in Frame Base Table 22.";
  // The offset is that of the entry's length field, as 0x and eight digits.
  auto damaged = [](const char* offset) {
    return "ERROR - .debug_frame is damaged: the entry at offset " + std::string(offset) +
           " runs past the end of the section.";
  };
  return {
      {"rows of an advance", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 1, 0});
         // The advance of 2 puts the second row at 0x102. The range ends before 0x100 + 0x80, so
         // 0x17F is covered and 0x180 is not.
         f.fde(0, 0x100, 0x80, {kCfaAdvance | 2, kCfaDefCfaOffset, 4});
       },
       {{0xFF, 0}, {0x100, reg(1)}, {0x101, reg(1)}, {0x102, reg(1) + 4}, {0x17F, reg(1) + 4}, {0x180, 0}},
       {}},
      {"a version 1 CIE takes the unit's address size and a one-byte return register", false, false, 2,
       [](F& f) {
         // As ULEB128 the return register would swallow the program's first byte.
         f.cie({.version = 1, .return_register = {0x90}}, {kCfaDefCfa, 5, 16});
         // Both address fields have two bytes, as the unit says. Read as four, they would join the
         // location and the range into one number.
         f.fde(0, 0x1234, 0x10, {}, 2);
       },
       {{0x1234, reg(5) + 16}, {0x1243, reg(5) + 16}, {0x1244, 0}},
       {}},
      {"a version 3 CIE reads the return register as ULEB128", false, false, 4,
       [](F& f) {
         // 0x90, 0x01 is the single number 144. Read as one byte it would leave 0x01 to start the
         // program, where it is kCfaSetLoc and would swallow the CFA rule.
         f.cie({.version = 3, .return_register = {0x90, 0x01}}, {kCfaDefCfa, 5, 16});
         f.fde(0, 0x1000, 0x10, {});
       },
       {{0x1000, reg(5) + 16}},
       {}},
      {"a version 4 CIE reads both sizes from the entry", false, false, 4,
       [](F& f) {
         f.cie({.version = 4, .address_size = 8, .segment_size = 2}, {kCfaDefCfa, 7, 8});
         // After the two selector bytes come eight address bytes, 0x400010. The unit's size of 4
         // would end the operand too early and take the rest for operations.
         f.fde(0, 0x400000, 0x20, {kCfaSetLoc, 0xEE, 0xEE, 0x10, 0, 0x40, 0, 0, 0, 0, 0, kCfaDefCfaOffset, 24}, 8, 2);
       },
       {{0x400000, reg(7) + 8}, {0x40000F, reg(7) + 8}, {0x400010, reg(7) + 24}, {0x400020, 0}},
       {}},
      {"the 64-bit format in a big-endian file", true, true, 8,
       [](F& f) {
         f.cie({.code_alignment = 4, .data_alignment = -8}, {kCfaDefCfa, 1, 0});
         // The advance leads to 0x10000 + 0x400 = 0x10400, so 0x103FF is the last PC of the first
         // row.
         f.fde(0, 0x10000, 0x1000, {kCfaAdvance2, 0x01, 0x00, kCfaDefCfaOffsetSf, 0x7C}, 8);
       },
       // advance_loc2 0x100 (big-endian) times 4; offset -4 times -8.
       {{0x103FF, reg(1)}, {0x10400, reg(1) + 32}},
       {}},
      {"register rules are read over and remember/restore keep no state", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8, kCfaOffset | 16, 1});
         // The offset goes to 16 at 0x2001, where the state is remembered, and to 8 at 0x2002. The
         // restore at 0x2003 does not bring back the 16, and at 0x2004 the register changes while
         // the offset 8 stays.
         f.fde(0, 0x2000, 0x10,
               {kCfaAdvance | 1, kCfaDefCfaOffset, 16, kCfaOffsetExtended, 3, 2, kCfaRegister, 4, 5, kCfaRemember,
                kCfaAdvance | 1, kCfaDefCfaOffset, 8, kCfaAdvance | 1, kCfaRestoreState, kCfaAdvance | 1,
                kCfaDefCfaRegister, 6});
       },
       {{0x2000, reg(7) + 8}, {0x2001, reg(7) + 16}, {0x2002, reg(7) + 8}, {0x2003, reg(7) + 8}, {0x2004, reg(6) + 8}},
       {}},
      {"an operation cut by the program's end changes nothing", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         // The last operation names register 6 but its offset is missing, so register 7 and 8
         // remain in force at 0x3001.
         f.fde(0, 0x3000, 0x10, {kCfaAdvance | 1, kCfaDefCfa, 6});
       },
       {{0x3001, reg(7) + 8}},
       {}},
      {"a CIE pointer where no CIE starts leaves no call-frame information", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         f.fde(0, 0x100, 0x10, {});
         // The CIE takes 0x10 bytes and the first FDE the next 0x10, so 0x18 is in the middle of
         // that FDE. The good entry at 0x100 is lost along with the bad one.
         f.fde(0x18, 0x200, 0x10, {});
       },
       {{0x100, 0}, {0x200, 0}},
       {mismatch22}},
      {"a CIE pointer past the section", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         f.fde(0x4000, 0x100, 0x10, {});
       },
       {{0x100, 0}},
       {mismatch11}},
      {"a 64-bit CIE pointer whose high half leads outside the section", false, true, 8,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         // The low half alone is 0, where a CIE does start, so a pointer cut to 32 bits would
         // wrongly be accepted.
         f.fde(0x100000000ULL, 0x100, 0x10, {}, 8);
       },
       {{0x100, 0}},
       {mismatch11}},
      {"a length past the section is cut at its end", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         std::size_t fde = f.fde(0, 0x100, 0x10, {kCfaAdvance | 1, kCfaDefCfaOffset, 16});
         // The FDE is the last entry, so the cut at the section's end falls exactly after its
         // program and both rows survive.
         f.set_length(fde, 0x7FFFFFF0);
       },
       {{0x100, reg(7) + 8}, {0x101, reg(7) + 16}},
       {damaged("0x00000010")}},
      {"a length that wraps is cut at the section's end", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         std::size_t fde = f.fde(0, 0x100, 0x10, {kCfaAdvance | 1, kCfaDefCfaOffset, 16});
         // The entry's content starts at 0x14, and 0x14 + 0xFFFFFFF0 in 32 bits is 4, which would
         // seem to lie inside the section.
         f.set_length(fde, 0xFFFFFFF0);
       },
       {{0x101, reg(7) + 16}},
       {damaged("0x00000010")}},
      {"a length field cut by the section's end ends the reading after the entries before it", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         f.fde(0, 0x100, 0x10, {});
         // Two bytes where the next length should be, at 0x10 + 0x10 = 0x20.
         f.b.raw({0x20, 0});
       },
       {{0x100, reg(7) + 8}},
       {damaged("0x00000020")}},
      {"a 64-bit length past the section", false, true, 8,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         const std::size_t fde = f.fde(0, 0x100, 0x10, {kCfaAdvance | 1, kCfaDefCfaOffset, 16}, 8);
         // Byte 11 is the highest of the little-endian length at bytes 4 to 11, so this adds 2^56
         // while the low half still looks right. The CIE takes 28 bytes in this format, hence the
         // offset 0x1c.
         f.b.bytes[fde + 11] = 0x01;
       },
       {{0x100, reg(7) + 8}, {0x101, reg(7) + 16}},
       {damaged("0x0000001c")}},
      {"an FDE of range 0 covers nothing", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         // Start and end coincide, so not even PC 0 is covered.
         f.fde(0, 0, 0, {});
         f.fde(0, 0x500, 0x10, {});
       },
       {{0, 0}, {0x100, 0}, {0x500, reg(7) + 8}},
       {}},
      {"an entry too short for its fields is passed over", false, false, 4,
       [](F& f) {
         f.cie({}, {kCfaDefCfa, 7, 8});
         std::size_t fde = f.fde(0, 0x100, 0x10, {});
         f.set_length(fde, 6);  // the pointer and half the initial location
         // Cuts the bytes to the 4 of the length field and the 6 it now counts, so the next entry
         // starts where the short one ends.
         f.b.bytes.resize(fde + 10);
         f.fde(0, 0x300, 0x10, {});
       },
       {{0x100, 0}, {0x300, reg(7) + 8}},
       {}},
  };
}

TEST(call_frames, give_the_cfa_of_each_pc) {
  for (const frame_case& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    // Each case also gets its own builder, object and output, so that no case leans on the one
    // before.
    dwarf_readers_clear();
    frame_builder f(c.big_endian, c.dwarf64);
    c.build(f);
    target_stand_in target;
    set_registers(target);
    TElf_Dwarf_Runtime_Infomation_Class object;
    recording_output out;
    read_debug_frame(object, f.b.bytes, c.big_endian ? byte_order::big : byte_order::little, c.unit_address_size,
                     out);
    EXPECT_EQ(out.status, c.status);
    for (const pc_cfa& e : c.expected)
      EXPECT_EQ(cfa_at_pc(object, e.pc, target.hooks()), e.cfa) << "pc 0x" << std::hex << e.pc;
  }
}

// Without hooks in the call register 7 reads as 0, and the offset 8 is the whole CFA.
TEST(call_frames, the_library_hooks_read_every_register_as_zero) {
  frame_builder f(false, false);
  f.cie({}, {kCfaDefCfa, 7, 8});
  f.fde(0, 0x100, 0x10, {});
  TElf_Dwarf_Runtime_Infomation_Class object;
  recording_output out;
  read_debug_frame(object, f.b.bytes, byte_order::little, 4, out);
  EXPECT_EQ(cfa_at_pc(object, 0x100), 8U);
}

TEST(formal_parameters, are_kept_once_per_function_in_first_order) {
  TElf_Dwarf_Runtime_Infomation_Class object;
  add_formal_parameter(object, "init", "count");
  add_formal_parameter(object, "init", "base");
  add_formal_parameter(object, "init", "count");
  // Function names are told apart by case, so this starts a list of its own.
  add_formal_parameter(object, "Init", "count");
  add_formal_parameter(object, "scale", "count");
  // Back to a function met before: its list goes on.
  add_formal_parameter(object, "init", "step");
  add_formal_parameter(object, "init", "base");
  ASSERT_EQ(object.formal_parameter_lists.size(), 3U);
  EXPECT_EQ(object.formal_parameter_lists.at("init").parameter_names,
            (std::vector<std::string>{"count", "base", "step"}));
  EXPECT_EQ(object.formal_parameter_lists.at("Init").parameter_names, (std::vector<std::string>{"count"}));
  EXPECT_EQ(object.formal_parameter_lists.at("scale").parameter_names, (std::vector<std::string>{"count"}));
  // A name known as a parameter is not thereby known as a function.
  EXPECT_FALSE(object.formal_parameter_lists.contains("count"));
  EXPECT_THROW(object.formal_parameter_lists.at("count"), std::out_of_range);
  // Added after the table was asked: to the function asked about last, to one before, to a new one.
  add_formal_parameter(object, "scale", "factor");
  // A repeat has to be noticed even after the table was read: the list gains limit below, but no
  // second count.
  add_formal_parameter(object, "init", "count");
  add_formal_parameter(object, "init", "limit");
  add_formal_parameter(object, "fresh", "a");
  const auto lists = object.formal_parameter_lists.lists();
  ASSERT_EQ(lists.size(), 4U);
  EXPECT_EQ(lists.at("init").parameter_names, (std::vector<std::string>{"count", "base", "step", "limit"}));
  EXPECT_EQ(lists.at("scale").parameter_names, (std::vector<std::string>{"count", "factor"}));
  EXPECT_EQ(lists.at("fresh").parameter_names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(object.formal_parameter_lists.size(), 4U);
  clear_formal_parameters(object);
  EXPECT_TRUE(object.formal_parameter_lists.empty());
}

// More parameter names than are remembered as met last, in turn, and the same after a clear, when
// the names are numbered anew.
TEST(formal_parameters, many_names_in_turn_keep_each_function_s_own) {
  TElf_Dwarf_Runtime_Infomation_Class object;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // After the clear the names come in another order, so each gets another number.
    std::vector<std::string> order = names;
    if (round == 1) std::reverse(order.begin(), order.end());
    std::map<std::string, std::vector<std::string>> expected;
    for (std::size_t f = 0; f < 12; ++f) {
      const std::string function = "fn" + std::to_string(f);
      for (std::size_t k = 0; k < 5; ++k) {
        // Steps of 2 through seven names give five different ones per function: a, c, e, g, b for
        // fn0 and d, f, a, c, e for fn1 in the first round. The functions thus share names but
        // differ in order.
        const std::string& name = order[(f * 3 + k * 2) % order.size()];
        add_formal_parameter(object, function, name);
        add_formal_parameter(object, function, name);  // a repeat adds nothing
        std::vector<std::string>& list = expected[function];
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
      }
    }
    const auto lists = object.formal_parameter_lists.lists();
    ASSERT_EQ(lists.size(), expected.size());
    for (const auto& [function, list] : expected) EXPECT_EQ(lists.at(function).parameter_names, list) << function;
    // The same object goes into the second round, so anything kept from the first would show
    // there.
    clear_formal_parameters(object);
  }
}

class frame_expression_warning : public host_capture {};

TEST_F(frame_expression_warning, is_written_once_per_request_and_the_cfa_is_zero) {
  frame_builder f(false, false);
  f.cie({}, {kCfaDefCfa, 7, 8});
  // The CIE's rule holds for four bytes; then the CFA is the two-byte expression 0x77, 0x08, which
  // is register 7 plus 8. It is well formed, yet the expected answer from 0x104 on is 0 and a
  // warning.
  f.fde(0, 0x100, 0x10, {kCfaAdvance | 4, kCfaDefCfaExpression, 2, 0x77, 0x08});
  TElf_Dwarf_Runtime_Infomation_Class* object = make_runtime_information(current_core());
  ASSERT_NE(object, nullptr);
  recording_output out;
  read_debug_frame(*object, f.b.bytes, byte_order::little, 4, out);
  EXPECT_EQ(current_cfa_at_pc(0x103), 8U);
  // A request before the expression takes effect has to stay silent: the warning belongs to the
  // row asked for, not to the reading of the section.
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(current_cfa_at_pc(0x104), 0U);
  EXPECT_EQ(joined(), "UWarning : Elf Expression not supported in Frame infomation\n");
  // The core without an object answers 0; so do cores outside 1-15.
  EXPECT_EQ(runtime_information(2), nullptr);
  EXPECT_EQ(make_runtime_information(0), nullptr);
  EXPECT_EQ(make_runtime_information(16), nullptr);
}

// The rows of real files against readelf's interpretation of the same .debug_frame.
const char* const kFrameFixtures[] = {
    "gcc_x64_dwarf2",    "gcc_x64_dwarf4",     "gcc_x64_dwarf4_64",   "gcc_i386_dwarf2",
    "gcc_i386_o2_dwarf4", "gcc_x64_o2_dwarf4", "clang_x64_dwarf3",    "clang_x64_dwarf4_64",
    "clang_i386_dwarf3", "clang_x64_o2_dwarf4", "clang_ppc32_dwarf2", "clang_ppc32_o2_dwarf2",
    "clang_ppc64_dwarf4_64", "gcc_x64_dwarf4_paged",
};

std::uint64_t hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// readelf's register names, by DWARF register number.
std::uint32_t register_number(const std::string& name) {
  // One table serves x86-64 and i386, since their register names differ: rsp is 7 and esp is 4. It
  // has to be asked first, because rsp also starts with r and std::stoul would throw on sp. Names
  // such as r1 carry their number.
  static const std::map<std::string, std::uint32_t> x86 = {
      {"rsp", 7}, {"rbp", 6}, {"esp", 4}, {"ebp", 5}, {"rax", 0}, {"eax", 0}, {"ebx", 3}, {"rbx", 3}};
  if (auto it = x86.find(name); it != x86.end()) return it->second;
  if (name.size() > 1 && name[0] == 'r') return static_cast<std::uint32_t>(std::stoul(name.substr(1)));
  ADD_FAILURE() << "register " << name;
  return 0;
}

struct readelf_row {
  std::uint64_t location;
  std::string cfa;  // "rsp+8", or "exp"
};
// cie, low and high are filled for an FDE only; high is the first address past the range.
struct readelf_entry {
  bool fde = false;
  std::uint64_t cie = 0, low = 0, high = 0;
  std::vector<readelf_row> rows;
  bool restores_state = false;
};

// Merges two dumps by entry offset: the interpreted one gives the rows, and the raw one shows
// which entries hold a DW_CFA_restore_state, which the rows do not tell.
std::map<std::uint64_t, readelf_entry> readelf_frames(const std::string& path) {
  static const std::regex header(R"(^([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ (CIE|FDE)(?: cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.([0-9a-f]+))?)");
  static const std::regex row(R"(^([0-9a-f]+) (\S+) )");
  std::map<std::uint64_t, readelf_entry> entries;
  std::smatch m;
  std::string line;
  std::istringstream interp(test::tool_output(QDX_READELF, "--debug-dump=frames-interp", path));
  readelf_entry* current = nullptr;
  while (std::getline(interp, line)) {
    // The header is tried first, because its line also fits the row pattern: hex digits, a space,
    // a word.
    if (std::regex_search(line, m, header)) {
      current = &entries[hex(m[1])];
      current->fde = m[2] == "FDE";
      if (current->fde) {
        current->cie = hex(m[3]);
        current->low = hex(m[4]);
        current->high = hex(m[5]);
      }
    } else if (current != nullptr && std::regex_search(line, m, row)) {
      current->rows.push_back({hex(m[1]), m[2]});
    }
  }
  std::istringstream raw(test::tool_output(QDX_READELF, "--debug-dump=frames", path));
  // Lines before the first header of the second dump must not count for the last entry of the
  // first.
  current = nullptr;
  while (std::getline(raw, line)) {
    if (std::regex_search(line, m, header))
      current = &entries[hex(m[1])];
    else if (current != nullptr && line.find("DW_CFA_restore_state") != std::string::npos)
      current->restores_state = true;
  }
  return entries;
}

std::uint64_t readelf_cfa(const std::string& cfa) {
  // Splits rsp+8 into rsp and +8, and r1+32 into r1 and +32.
  static const std::regex rule(R"(^([a-z]+[0-9]*?)([+-][0-9]+)$)");
  std::smatch m;
  // 0 is also what the code under test answers for an expression CFA.
  if (cfa == "exp") return 0;
  if (!std::regex_match(cfa, m, rule)) {
    ADD_FAILURE() << "CFA " << cfa;
    return 0;
  }
  // A negative offset turns into a large unsigned number, and the addition wraps round to the
  // right sum. rsp+8 gives 0x800000 + 8.
  return reg(register_number(m[1])) + static_cast<std::uint64_t>(std::stoll(m[2]));
}

class frame_fixture : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs also when the body ends early on a failed ASSERT. The output is a local of the body, so
  // the loader's pointer to it is withdrawn here.
  void TearDown() override {
    elf_close();
    set_elf_loader_output(nullptr);
  }
};

// Rows agree with readelf except where DW_CFA_restore_state brings back a CFA rule: the rule in
// force before the restore stays.
TEST_P(frame_fixture, rows_match_readelf) {
  const std::string path = test::fixture_path(GetParam());
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here: " << path;
  recording_output output;
  set_elf_loader_output(&output);
  ASSERT_EQ(elf_parse_file(path), 0);
  ASSERT_EQ(elf_load_debug_information(), 0);
  TElf_Dwarf_Runtime_Infomation_Class* object = runtime_information(current_core());
  ASSERT_NE(object, nullptr);
  target_stand_in target;
  set_registers(target);
  const auto entries = readelf_frames(path);
  std::size_t fdes = 0;
  for (const auto& [offset, e] : entries) {
    if (!e.fde) continue;
    ++fdes;
    SCOPED_TRACE("FDE at 0x" + hex_long(static_cast<std::uint32_t>(offset)).str());
    // A copy: clang 14 lets no lambda capture a structured binding.
    const auto at = offset;
    auto ours = std::find_if(object->fde_table.begin(), object->fde_table.end(),
                             [&](const frame_CIE_FDE_type& f) { return f.entry_offset == at; });
    ASSERT_NE(ours, object->fde_table.end());
    EXPECT_EQ(ours->initial_location, e.low);
    EXPECT_EQ(ours->address_range, e.high - e.low);
    // An FDE without rows of its own keeps its CIE's rule.
    std::vector<readelf_row> rows = e.rows;
    // The last row of the CIE is the rule its program ends with.
    if (rows.empty()) rows = {{e.low, entries.at(e.cie).rows.back().cfa}};
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t end = i + 1 < rows.size() ? rows[i + 1].location : e.high;
      // The first and the last PC of a row are enough to show a boundary that is off by one.
      for (std::uint64_t pc : {rows[i].location, end - 1}) {
        const std::uint64_t got = cfa_at_pc(*object, pc, target.hooks());
        const std::uint64_t want = readelf_cfa(rows[i].cfa);
        // A difference passes only if the entry restores a state and the CFA is still the one from
        // the PC checked before. If the offset was 8 when a restore brings back 16, our answer has
        // to be 8 and nothing else.
        if (got != want) {
          EXPECT_TRUE(e.restores_state) << "pc 0x" << std::hex << pc << ": " << got << " for " << rows[i].cfa;
          EXPECT_EQ(got, previous) << "pc 0x" << std::hex << pc;
        }
        // Keeps our own answer and not readelf's, so that further rows after a restore are still
        // measured against the rule that stayed in force.
        previous = got;
      }
    }
  }
  // The loop shows that readelf's FDEs are in our table; equal counts show that the table holds no
  // others.
  EXPECT_EQ(fdes, object->fde_table.size());
}

INSTANTIATE_TEST_SUITE_P(files, frame_fixture, ::testing::ValuesIn(kFrameFixtures));

}  // namespace
}  // namespace qdx
