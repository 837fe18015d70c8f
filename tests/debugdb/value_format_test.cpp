#include "debugdb/value_format.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "core/status.h"
#include "core/vlm_decl.h"
#include "debugdb/symbol_services.h"
#include "evaluation_fixtures.h"

namespace qdx::testing {
namespace {

constexpr std::uint32_t kValueWord = 0x1800;  // clear of the database's own variables
constexpr std::uint32_t kValueByte = kValueWord * 2;

class value_format : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    use_fake_memory();
    set_max_address(0xFFFFFF);
    elf::build();
  }
  void TearDown() override {
    install_target_memory_services(nullptr);
    host_capture::TearDown();
  }
  static void words(std::vector<std::uint16_t> w) {
    for (std::size_t i = 0; i < w.size(); ++i)
      memory().put_word(kValueWord + static_cast<std::uint32_t>(i), w[i]);
  }
  // The line of an operand at the value's byte address (or in register 3).
  static std::string line(std::uint32_t code, std::uint8_t kind = 8, std::uint8_t symbol_kind = 0,
                          const debug_type_record* record = nullptr) {
    if (record == nullptr) record = active_context().db.type_head;
    short_string text;
    std::uint32_t address = is_register_location(kind) ? 3 : kValueByte;
    format_operand_line("v", false, false, text, code, record, kind, symbol_kind, address);
    return text.str();
  }
  static const debug_type_record* type_record(std::uint32_t number) {
    const debug_type_record* r = nullptr;
    find_type_record(active_context(), number, r);
    return r;
  }
};

TEST_F(value_format, values_are_read_in_whole_words) {
  words({0x1122, 0x3344, 0x5566, 0x7788});
  struct {
    std::uint8_t count;
    std::vector<std::uint16_t> bytes;
  } cases[] = {
      {1, {0x22}},  // the byte at the even byte address: the word's low byte
      {2, {0x11, 0x22}},
      {4, {0x33, 0x44, 0x11, 0x22}},  // the word at the higher address is the high half
      {8, {0x77, 0x88, 0x55, 0x66, 0x33, 0x44, 0x11, 0x22}},
      {3, {0x22, 0x11, 0x44}},  // other counts byte by byte in memory order
  };
  // At an odd byte address (a packed member) each byte comes from the word that holds it.
  struct {
    std::uint8_t count;
    std::vector<std::uint16_t> bytes;
  } odd[] = {
      {2, {0x44, 0x11}},
      {4, {0x66, 0x33, 0x44, 0x11}},
      {8, {0x00, 0x77, 0x88, 0x55, 0x66, 0x33, 0x44, 0x11}},
  };
  TVariable v;
  for (std::uint8_t loader : {loader_number::elf_dwarf, loader_number::srecord_map}) {
    active_context().file_loader_number = loader;
    // Map-file addresses are the image's word addresses; every other loader's are bytes.
    std::uint32_t address = loader == loader_number::srecord_map ? kValueWord : kValueByte;
    for (const auto& c : cases) {
      std::vector<std::uint16_t> got;
      for (std::uint8_t i = 1; i <= c.count; ++i)
        got.push_back(fetch_value_byte(v, address, c.count, i));
      EXPECT_EQ(got, c.bytes) << int(c.count) << " bytes, loader " << int(loader);
    }
  }
  active_context().file_loader_number = loader_number::elf_dwarf;
  for (const auto& c : odd) {
    std::vector<std::uint16_t> got;
    for (std::uint8_t i = 1; i <= c.count; ++i)
      got.push_back(fetch_value_byte(v, kValueByte + 1, c.count, i));
    EXPECT_EQ(got, c.bytes) << int(c.count) << " bytes at an odd address";
  }
  // A register's bytes; its 32 bits are all there is, and the label names it once.
  active_context().file_loader_number = loader_number::ieee695;
  active_context().evaluation.location_kind = location_kind::living_register;
  v.label = "r : ";
  for (std::uint8_t i = 1; i <= 8; ++i) EXPECT_EQ(fetch_value_byte(v, 5, 8, i), 0);
  EXPECT_EQ(v.label.str(), "r : Register Unknown : ");
}

TEST_F(value_format, lines_by_debug_type) {
  struct {
    const char* what;
    std::vector<std::uint16_t> memory;
    std::uint32_t code;
    std::string text;
  } cases[] = {
      {"signed short", {0xFFFE}, 4, "v : -$0002"},
      {"unsigned short", {0xFFFE}, 5, "v : $FFFE"},
      {"signed long", {0x0000, 0x8000}, 6, "v : -$80000000"},
      {"unsigned long", {0xFFFF, 0xFFFF}, 7, "v : $FFFFFFFF"},
      {"signed char", {0x12FE}, 2, "v : -$02"},
      {"unsigned char", {0x12FE}, 3, "v : $FE"},
      {"boolean false", {0x0000}, 150, "v : False"},
      {"boolean high byte", {0x0100}, 150, "v : False"},  // one byte: the low one
      {"boolean true", {0x0001}, 150, "v : True"},
      {"float", {0x0000, 0x3FC0}, 10, "v : 1.5000000E+0000"},
      {"negative float", {0x0000, 0xC120}, 10, "v : -1.0000000E+0001"},
      {"not a number", {0x0000, 0x7FC0}, 10, "v : [Not a Number]"},
      {"double", {0, 0, 0x0000, 0x4000}, 11, "v : 2.000000000000000E+0000"},
      {"void", {}, 1, "v : [void]"},
      {"untyped", {0x1122, 0x3344}, 0, "v : [untyped] : $33 44 11 22 "},
      {"long long", {1, 2, 3, 4}, 8, "v : $00 04 00 03 00 02 00 01  [untyped]"},
      {"structure", {0x1122, 0x3344, 0, 0}, 'S', "v : [Structure] : $00 00 00 00 33 44 11 22 "},
      {"union", {}, 'U', "v : [Union] : $00 00 00 00 00 00 00 00 "},
      {"text", {}, 14, "v : ''"},
      {"instruction address", {}, 15, "v : $003000"},
      {"large pointer", {0x0600, 0x0000}, 'P', "v : $00000600"},
      {"small pointer", {0x0600}, 'O', "v : $0600"},
      {"builtin pointer", {0x0600, 0x0001}, 48, "v : $00010600"},
      {"range", {}, 'R', "v : [Unknown] : $00 00 00 00 00 00 00 00 "},
      {"reserved", {0x0102}, 30, "v : $00 00 00 00 00 00 01 02 "},
  };
  for (const auto& c : cases) {
    memory().words.clear();
    words(c.memory);
    EXPECT_EQ(line(c.code), c.text) << c.what;
  }
  memory().words.clear();
  words({0x0002});
  EXPECT_EQ(line('N', 8, 0, type_record(elf::kEnum)), "v : TWO");
  words({0x0007});
  EXPECT_EQ(line('N', 8, 0, type_record(elf::kEnum)), "v : [Unknown Enum Value] ");
  // A negative enumerator matches in the enumeration's own size.
  words({0x00FD});
  EXPECT_EQ(line('N', 8, 0, type_record(elf::kSignedEnum)), "v : BACK");
  words({0xFFFD, 0xFFFF});
  EXPECT_EQ(line('N', 8, 0, type_record(elf::kWideEnum)), "v : BACK");
  // The place itself when the address was taken; a register by its name.
  EXPECT_EQ(line(4, 8, kSymbolAddress), "v : $003000");
  EXPECT_EQ(line(4, location_kind::living_register, kSymbolAddress), "v : Register ");
  EXPECT_EQ(line(4, location_kind::living_register), "v : Register  : $0000");
  // Another loader shows no aggregates.
  memory().words.clear();
  active_context().file_loader_number = loader_number::ieee695;
  EXPECT_EQ(line('S'), "v : [Unknown] : $00 00 00 00 00 00 00 00 ");
  active_context().file_loader_number = loader_number::elf_dwarf;
  // Without a type record there is nothing to show; while the target runs, only that.
  short_string text = "x";
  format_operand_line("v", false, false, text, 4, nullptr, 8, 0, kValueByte);
  EXPECT_EQ(text.str(), "");
  set_target_running_flag(true);
  EXPECT_EQ(line(4), "v : [Running]");
  set_target_running_flag(false);
  // Details and braces.
  memory().words.clear();
  format_operand_line("v", true, false, text, 4, type_record(elf::kInt), 8, 0, kValueByte);
  EXPECT_EQ(text.str(), "v : $0000 {Address=$003000 Type=signed short int}");
  format_operand_line("v", false, true, text, 4, type_record(elf::kInt), 8, 0, kValueByte);
  EXPECT_EQ(text.str(), "v : $0000 {}");
}

TEST_F(value_format, radixes_signs_and_read_failures) {
  words({0xFFFE, 0xFFFF});
  active_context().evaluation.current_address = kValueByte;
  active_context().evaluation.location_kind = location_kind::global_address;
  struct {
    std::uint8_t base;
    std::uint8_t radix;
    std::string label;
    std::string value;
  } cases[] = {
      {base_type::signed16, display_radix::hexadecimal, "x : ", "-$0002"},
      {base_type::signed16, display_radix::decimal, "x : ", "-2"},
      {base_type::signed16, display_radix::octal, "x : @", "-000002"},
      {base_type::signed16, display_radix::binary, "x : %", "-0000000000000010"},
      // Unsigned values are written unsigned in decimal, the largest negative long too.
      {base_type::unsigned32, display_radix::decimal, "x : ", "4294967294"},
      {base_type::value32, display_radix::decimal, "x : ", "4294967294"},
      {base_type::signed32, display_radix::decimal, "x : ", "-2"},
      {base_type::unsigned8, display_radix::binary, "x : %", "11111110"},
      {base_type::bare_byte, display_radix::hexadecimal, "x : ", "$"},
  };
  for (const auto& c : cases) {
    TVariable v;
    v.label = "x : ";
    v.variable_base_type = c.base;
    v.display_radix = c.radix;
    format_scalar(v);
    EXPECT_EQ(v.label.str(), c.label) << int(c.base) << "/" << int(c.radix);
    EXPECT_EQ(v.value_text.str(), c.value) << int(c.base) << "/" << int(c.radix);
  }
  memory().words.clear();
  words({0x0000, 0x8000});
  TVariable v;
  v.variable_base_type = base_type::signed32;
  v.display_radix = display_radix::decimal;
  format_scalar(v);
  EXPECT_EQ(v.value_text.str(), "-2147483648");

  // A byte that fails to read stands in for the value; the label loses its last character,
  // and an empty label stays empty.
  memory().words.clear();
  memory().bus_error_bytes = {kValueByte};
  EXPECT_EQ(line(3), "v :[Bus Error Occured]");
  TVariable empty;
  empty.variable_base_type = base_type::unsigned8;
  format_scalar(empty);
  EXPECT_EQ(empty.label.str(), "");
  EXPECT_EQ(empty.value_text.str(), "[Bus Error Occured]");
  EXPECT_EQ(line(12), "v : $XX 00 00 00 00 00 00 00 00 00 00 00  [untyped]");
}

std::uint16_t link_lost(std::uint32_t) {
  throw CommandException("");
}
std::uint16_t broken(std::uint32_t) {
  throw std::runtime_error("broken");
}

TEST_F(value_format, the_operand_line_puts_everything_back) {
  set_default_data_space(0);
  source_location_record& l = current_source_location();
  l.type_number = 0x77;
  l.name = "before";
  shared_variable().label = "kept";
  debug_context& c = active_context();
  c.evaluation.current_address = 0x4444;
  c.evaluation.location_kind = 3;
  short_string text;
  format_operand_line("v", false, false, text, 4, type_record(elf::kInt), 8, 0, kValueByte);
  EXPECT_EQ(text.str(), "v : $0000");
  // The line leaves data memory as the default space.
  EXPECT_EQ(default_data_space(), 1);
  auto unchanged = [&] {
    EXPECT_EQ(l.type_number, 0x77);
    EXPECT_EQ(l.name.str(), "before");
    EXPECT_EQ(shared_variable().label.str(), "kept");
    EXPECT_EQ(c.evaluation.current_address, 0x4444);
    EXPECT_EQ(c.evaluation.location_kind, 3);
  };
  unchanged();
  // A link that fails during the read ends the command; anything else only the line.
  static constexpr target_memory_services lost = {link_lost, link_lost, fake_long, fake_pc};
  static constexpr target_memory_services faulty = {broken, broken, fake_long, fake_pc};
  install_target_memory_services(&lost);
  EXPECT_THROW(
      format_operand_line("v", false, false, text, 4, type_record(elf::kInt), 8, 0, kValueByte),
      CommandException);
  unchanged();
  install_target_memory_services(&faulty);
  text = "x";
  format_operand_line("v", false, false, text, 4, type_record(elf::kInt), 8, 0, kValueByte);
  EXPECT_EQ(text.str(), "");
  unchanged();
}

TEST_F(value_format, a_line_that_looks_its_name_up) {
  clear_debug_information();
  ieee::build();
  set_debug_info_active(1);
  memory().put_word_at_byte(0x20, 0x1234);
  short_string text;
  format_variable_line("g", true, false, text, true, false);
  EXPECT_EQ(text.str(), "g : $1234");
  format_variable_line("nothing_of_that_name", true, false, text, true, false);
  EXPECT_EQ(text.str(), "");
  format_variable_line("  ", true, false, text, true, false);
  EXPECT_EQ(text.str(), "");
}

// A looked-up name's line reads its place by the place's resolved attribute: what a pointer held
// in a register leads to lies in memory (at 0 here, the register reading 0).
TEST_F(value_format, a_looked_up_name_through_a_pointer_in_a_register_is_read_in_memory) {
  set_debug_info_active(1);
  memory().put_word_at_byte(0, 0x1234);
  memory().put_word_at_byte(8, 0x5A5A);
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"r", "r : Register  : $00000000"},
      {"*r", "*r : $1234"},
      {"rps->arr[2]", "rps->arr[2] : $5A5A"},
      {"(*rps).c", "(*rps).c : $34"},
  };
  for (const auto& c : cases) {
    short_string text;
    format_variable_line(c.name, true, false, text, true, false);
    EXPECT_EQ(text.str(), c.text) << c.name;
  }
  // The stores say which name's value is a register's number, so no command takes it for an
  // address.
  EXPECT_TRUE(symbol_value_in_stores("r").in_register);
  EXPECT_TRUE(symbol_value_in_stores("rps").in_register);
  EXPECT_FALSE(symbol_value_in_stores("g").in_register);
}

}  // namespace
}  // namespace qdx::testing
