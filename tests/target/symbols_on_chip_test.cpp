// Symbols at work on the simulated chip: an S-record image with its map file loaded and
// downloaded, a small program run that stores variables, and the values read back by name
// through the command language, the value lines and the exports a host uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_commands.h"
#include "commands/breakpoints.h"
#include "commands/load_commands.h"
#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/evaluation_fixtures.h"
#include "debugdb/symbol_services.h"
#include "debugdb/value_format.h"
#include "target/core_access.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

constexpr std::uint32_t kMain = 0x0200;     // program word address
constexpr std::uint32_t kCounter = 0x0100;  // data word addresses
constexpr std::uint32_t kTotal = 0x0102;
constexpr std::uint32_t kPointer = 0x0104;
constexpr std::uint32_t kTable = 0x0110;
constexpr std::uint16_t kCounterValue = 0x1234;
constexpr std::uint32_t kTotalValue = 0x89ABCDEF;
std::vector<std::uint16_t> table_values() {
  return {0x0011, 0x0022, 0x0033};
}
// The pointer holds the byte address of table[2], as a C pointer of typed debug information.
constexpr std::uint16_t kPointerValue = (kTable + 2) * 2;

// R0 := counter's address, then move.w #value,X:(R0+offset) for each variable, then a halt.
std::vector<std::uint16_t> program() {
  std::vector<std::uint16_t> p = {0xE418, kCounter, 0x0000, 0x8640, kCounterValue};
  auto store = [&p](std::uint16_t value, std::uint32_t at) {
    p.insert(p.end(), {0x8644, value, static_cast<std::uint16_t>(at - kCounter)});
  };
  store(static_cast<std::uint16_t>(kTotalValue), kTotal);
  store(static_cast<std::uint16_t>(kTotalValue >> 16), kTotal + 1);
  store(kPointerValue, kPointer);
  for (std::uint32_t i = 0; i < 3; ++i) store(table_values()[i], kTable + i);
  p.push_back(0xE701);
  return p;
}

// The binary map file: signature, header byte, the source files, then records of address,
// file number, line number and name.
std::string map_file() {
  std::string m = "Tarvosk Quendrali Map File";
  m += '\x1A';
  m += std::string(2, '\0');
  m += '\x01';
  m += std::string("main.c") + '\0';
  auto record = [&m](std::uint32_t address, std::uint8_t file, std::uint16_t line,
                     const std::string& name) {
    for (int i = 0; i < 4; ++i) m += static_cast<char>((address >> (8 * i)) & 0xFF);
    m += static_cast<char>(file);
    m += static_cast<char>(line >> 8);
    m += static_cast<char>(line & 0xFF);
    m += name + '\0';
  };
  record(kMain, 1, 10, "main");
  record(kCounter, 0, 0, "counter");
  record(kTotal, 0, 0, "total");
  record(kPointer, 0, 0, "ptr");
  record(kTable, 0, 0, "table");
  return m;
}

class symbols_on_chip : public chip_commands {
 protected:
  void SetUp() override {
    chip_commands::SetUp();
    set_max_address(0xFFFFFF);
    device_.ram_range_count = 1;
    device_.ram_range_start[0] = 0;
    device_.ram_range_end[0] = 0xFFFF;
    shared_.device_record = &device_;
    host_.host_log_fn = &keep;
    host_.shared_record = &shared_;
    set_host_callbacks(&host_);
  }
  static std::uint8_t keep(const char* text) {
    texts().emplace_back(text);
    return 1;
  }
  // The program as srec_cat writes it at word addresses (each word high byte first), and its map
  // file.
  std::string write_image() {
    std::string bin;
    for (std::uint16_t w : program()) {
      bin += static_cast<char>(w >> 8);
      bin += static_cast<char>(w & 0xFF);
    }
    write_file(dir.file("main.bin"), bin);
    write_file(dir.file("main.MAP"), map_file());
    write_file(dir.file("main.c"), "int main(void) { return 0; }\n");
    std::string image = dir.file("main.S19");
    EXPECT_TRUE(tool("srec_cat " + dir.file("main.bin") + " -binary -offset " +
                     std::to_string(2 * kMain) + " -o " + image +
                     " -motorola 2 -address-length=2"));
    return image;
  }
  static std::string value_line(const std::string& name) {
    short_string text;
    format_variable_line(name, true, false, text, true, false);
    return text.str();
  }
  static std::string eval_line(std::uint32_t v) {
    return "U" + hex_word(v).str() + "H " + std::to_string(v) + "T " + octal_word(v).str() + "O " +
           binary_word(v).str() + "Q \n";
  }

  scratch_dir dir;
  qdx_host_device_record device_{};
  qdx_host_shared_record shared_{};
  qdx_host_callback_record host_{};
};

TEST_F(symbols_on_chip, variables_a_program_stored_read_back_by_name) {
  text_lines out = run("load " + write_image());
  ASSERT_TRUE(image_loaded()) << joined(out);
  ASSERT_EQ(chip.peek(mem_space::program, kMain), 0xE418);
  run("pc main");
  EXPECT_EQ(pc_mirror(), kMain);
  run("go");
  ASSERT_EQ(chip.state(), sim::run_state::debug);
  ASSERT_EQ(chip.peek(mem_space::data, kCounter), kCounterValue);

  // Names give their addresses through the command language.
  EXPECT_EQ(run("eval counter"), text_lines{eval_line(kCounter)});
  EXPECT_EQ(run("eval table"), text_lines{eval_line(kTable)});
  EXPECT_EQ(run("eval table+2"), text_lines{eval_line(kTable + 2)});
  EXPECT_EQ(run("whereis 110"), text_lines{"U000110 = table\n"});
  EXPECT_EQ(run("__findvar total").back(), "UTRUE. Symbol has evaluated.\n");
  // The register the program loaded with counter's address, as a host reads it.
  std::int32_t r0 = 0;
  ASSERT_TRUE(get_register(kRegR0, &r0));
  EXPECT_EQ(static_cast<std::uint32_t>(r0),
            static_cast<std::uint32_t>(symbol_to_address("counter")));

  // The values at those addresses through the memory exports.
  set_default_data_space(1);
  std::uint16_t w = 0;
  ASSERT_EQ(read_data_word(static_cast<std::uint32_t>(symbol_to_address("counter")), &w),
            QDX_MEM_DONE);
  EXPECT_EQ(w, kCounterValue);
  std::uint32_t l = 0;
  ASSERT_EQ(read_data_long(static_cast<std::uint32_t>(symbol_to_address("total")), &l),
            QDX_MEM_DONE);
  EXPECT_EQ(l, kTotalValue);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(read_data_word(static_cast<std::uint32_t>(symbol_to_address("table")) + i, &w),
              QDX_MEM_DONE);
    EXPECT_EQ(w, table_values()[i]);
  }
  // A map symbol has no type: its value line is the long at its word address, untyped.
  EXPECT_EQ(value_line("counter"), "counter : [untyped] : $00 00 12 34 ");
  EXPECT_EQ(value_line("total"), "total : [untyped] : $89 AB CD EF ");

  // A breakpoint at main keeps main's source line until the debug information goes.
  run("br main");
  ASSERT_EQ(breakpoint_count(), 1);
  EXPECT_EQ(breakpoint_entry(1)->source_file_index, 1u);
  EXPECT_EQ(breakpoint_entry(1)->line, 10);
  run("clearmap");
  EXPECT_EQ(breakpoint_entry(1)->source_file_index, 0u);
  EXPECT_EQ(breakpoint_entry(1)->line, 0);
  EXPECT_EQ(run("eval counter"), text_lines{"E" + std::string(error_message_text(1)) + "\n"});
}

// Typed debug information over the same memory: ImageCraft-form records, byte addresses.
TEST_F(symbols_on_chip, typed_variables_through_pointers_and_indexes) {
  chip.load(mem_space::program, kMain, program());
  run("pc 200");
  run("go");
  ASSERT_EQ(chip.state(), sim::run_state::debug);
  elf::type(imagecraft::kPointerToInt, 'O', 2, 4);
  elf::array(imagecraft::kArray, 4, 2, {3}, {false}, {""});
  put_static(8, imagecraft::kPointerToInt, kPointer * 2, "ptr");
  put_static(8, imagecraft::kArray, kTable * 2, "table");
  put_static(8, 7, kTotal * 2, "total");
  finish_load(loader_number::imagecraft);
  set_debug_info_active(1);

  EXPECT_EQ(symbol_to_address("table[2]"), static_cast<std::int32_t>(kPointerValue));
  EXPECT_EQ(symbol_to_address("*ptr"), static_cast<std::int32_t>(kPointerValue));
  EXPECT_EQ(symbol_to_address("ptr[0]"), static_cast<std::int32_t>(kPointerValue));
  EXPECT_EQ(value_line("*ptr"), "*ptr : $0033");
  EXPECT_EQ(value_line("table[1]"), "table[1] : $0022");
  EXPECT_EQ(value_line("total"), "total : $89ABCDEF");
  EXPECT_EQ(run("__findvar *ptr").back(), "UTRUE. Symbol has evaluated.\n");
  set_default_data_space(1);
  std::uint16_t w = 0;
  ASSERT_EQ(read_data_word(static_cast<std::uint32_t>(symbol_to_address("table[1]")) / 2, &w),
            QDX_MEM_DONE);
  EXPECT_EQ(w, table_values()[1]);
}

}  // namespace
}  // namespace qdx::testing
