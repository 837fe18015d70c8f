/*
 * Feeds command lines to the command engine and checks the text the host captures, and calls the
 * symbol look-ups directly to check what they return. A look-up answers in several parts: its
 * value, flags that tell why there is none, and the current source location it leaves behind, so
 * these must be checked before the next look-up replaces them. The symbols come from user
 * commands, from IEEE-695 records built by hand, from a shared ELF fixture or from a debug file
 * written to disk. Records stored by hand must be turned from lists into trees before a search can
 * find them.
 */
#include "debugdb/symbol_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/host_capture.h"
#include "core/status.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_trees.h"
#include "debugdb/symbol_text.h"
#include "evaluation_fixtures.h"
#include "loaders/loader_registry.h"

namespace qdx {
namespace {

using lines = std::vector<std::string>;

// Builds an expected error line from its message number, so the tables below do not repeat the
// wording. Captured lines start with a one-letter code, E here and U in status(), and end with a
// newline.
std::string error_line(std::int32_t n) {
  return "E" + std::string(error_message_text(n)) + "\n";
}

std::string status(const std::string& text) {
  return "U" + text + "\n";
}

// Each test starts from the host capture's own set-up plus an address limit. The helpers are
// static because they work on the active context and the captured texts, not on members of the
// fixture.
class symbol_services : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    // The limit has six hex digits, which is why the expected lines show 0x20 as 000020 and why
    // 1000100, with seven, lies past the target's range.
    set_max_address(0xFFFFFF);
  }
  // Empties the capture first, so the result holds the lines of this one command. It is returned
  // by value, so a later call does not change a result already taken.
  static lines output_of(const std::string& line) {
    texts().clear();
    execute_command_line(line);
    return texts();
  }
  // An IEEE-695 database as a load leaves it: trees, the loaded flag.
  static void load_ieee_database() {
    debug_context& c = active_context();
    c.file_loader_number = loader_number::ieee695;
    ctx_put_debug_file("src/main.c", false);
    // The global main: its scope runs over the whole address range. The address record on the next
    // line takes the newest symbol, so it has to be stored before another symbol is.
    ctx_put_debug_symbol(8, 0, 16, nullptr, 0, 0xFFFFFFFF, 0x1234, {}, "main", nullptr);
    ctx_put_debug_address(0x1234, get_new_debug_symbol());
    // An automatic variable, in scope from 0x1234 to 0x12FF. Its address is a frame offset:
    // 0xFFFFFFFE read as a signed 32-bit number is -2, which is how MAP prints it.
    ctx_put_debug_symbol(1, 0, 16, nullptr, 0x1234, 0x12FF, 0xFFFFFFFE, {}, "count", nullptr);
    ctx_put_debug_symbol(8, 0, 3, nullptr, 0, 0xFFFFFFFF, 0x2000, {}, "a_very_long_name_of_20", nullptr);
    ctx_put_debug_line(0x1234, 1, 12);
    // Searches work on the tree form, so the three lists are converted once the last record is in.
    line_list_to_tree(c);
    symbol_list_to_tree(c);
    address_list_to_tree(c);
    set_debug_info_loaded(1);
  }
};

// The steps share one symbol list, so their order matters: each one sees what the earlier ones
// defined. User names ignore case, so START 200 meets the start defined as 100 and is refused,
// while giving start its old value again passes silently.
TEST_F(symbol_services, user_symbols_through_the_symbol_word) {
  struct {
    const char* line;
    lines output;
  } steps[] = {
      {"symbol", {error_line(34)}},
      {"clearsymbol", {error_line(34)}},
      {"symbol start 100", {}},
      {"symbol START 200", {status("Cannot change value of pre-existing symbol.")}},
      {"symbol start 100", {}},
      {"symbol ABC 1", {error_line(33)}},
      {"symbol x zz", {error_line(1)}},
      {"symbol twenty_characters_x 20", {}},
      // Newest first; the window shows the cut-name mark (code 4) as a blank.
      {"symbol", {status("TWENTY_CHARACTER  $000020            START  $000100"),
                  status("           START  $000100")}},
      {"whereis start", {status("000100 = START")}},
      {"whereis 20", {status("000020 = TWENTY_CHARACTERS_X")}},
      {"whereis 30", {status("000030 = 000030")}},
      {"whereis 0", {status("000000 = 000000")}},
      // An address past the target's digits keeps its own: cut, it would be START's.
      {"whereis 1000100", {status("1000100 = 1000100")}},
      {"clearsymbol", {}},
      {"whereis 100", {status("000100 = 000100")}},
  };
  // A failed step is named by its command line and the loop goes on, so one run shows each step
  // that differs.
  for (const auto& s : steps) EXPECT_EQ(output_of(s.line), s.output) << s.line;
}

TEST_F(symbol_services, debug_symbols_answer_parameters_and_names) {
  // Run before the database is built, since INFO answers with this error only while no debug
  // information is loaded.
  EXPECT_EQ(output_of("info"), lines{error_line(7)});
  load_ieee_database();
  EXPECT_EQ(output_of("whereis main"), lines{status("001234 = main")});
  EXPECT_EQ(output_of("info"), lines{status("No executable code generated for selected line.")});
  EXPECT_EQ(symbol_to_address("main"), 0x1234);
  // symbol_to_address also fills the current source location, and these two checks read what the
  // call just above left there.
  EXPECT_EQ(current_source_location().name.str(), "main");
  EXPECT_EQ(current_source_location().type_number, 16);
  // A long name is tried again with its first 16 characters, except for ELF and ImageCraft.
  EXPECT_EQ(symbol_to_address("a_very_long_name_of_20_and_more"), -1);
  // This name is exactly 16 characters long, so a longer name cut to 16 can match it. The earlier
  // a_very_long_name_of_20 could not be reached that way, because the cut gives a_very_long_name,
  // which is not stored.
  ctx_put_debug_symbol(8, 0, 0, nullptr, 0, 0xFFFFFFFF, 0x16, {}, "sixteen_chars_16", nullptr);
  symbol_tree_to_list(active_context());
  // The new symbol can be found only after the list has been built into a tree again.
  symbol_list_to_tree(active_context());
  EXPECT_EQ(symbol_to_address("sixteen_chars_16_and_more"), 0x16);
  // Only the loader number changes, not the records, so the different answer comes from the
  // loader's rule alone. The exact name is still found.
  active_context().file_loader_number = loader_number::imagecraft;
  EXPECT_EQ(symbol_to_address("sixteen_chars_16_and_more"), -1);
  EXPECT_EQ(symbol_to_address("sixteen_chars_16"), 0x16);
  active_context().file_loader_number = loader_number::ieee695;
  // Blanks around a user symbol's name count neither when it is stored nor when it is looked up,
  // so two different spacings meet.
  add_user_symbol("  spaced ", 0x55);
  EXPECT_EQ(symbol_to_address(" spaced"), 0x55);
  EXPECT_EQ(symbol_to_address("nothing"), -1);
  EXPECT_FALSE(symbol_to_address_found());
  // The map lists know nothing, so the front asks the debug information.
  set_debug_info_active(0);
  short_string name;
  find_symbol_name(0x1234, name);
  EXPECT_EQ(name.str(), "main");
  EXPECT_EQ(symbol_value_in_stores("main").value, 0x1234);
  // An unknown name gives an empty optional, not 0, since 0 would be a usable address.
  EXPECT_EQ(symbol_value_in_stores("nothing").value, std::nullopt);
  set_debug_info_active(1);
  // The line is known, its file is not on disk: no position, but the fields stay set.
  EXPECT_FALSE(find_source_position(0x1234));
  EXPECT_EQ(current_source_location().line, 12);
  EXPECT_EQ(current_source_location().source_file_number, 1u);
  // The only line record is at 0x1234, so an address two bytes further on has no line of its own.
  EXPECT_FALSE(find_source_position(0x1236));
}

TEST_F(symbol_services, map_lists_the_database_and_clearmap_empties_it) {
  load_ieee_database();
  lines map = output_of("map");
  ASSERT_EQ(map.size(), 3u);
  // MAP sorts by name. This one is cut to its first 12 characters, and the mark that follows the
  // cut appears as a blank, which makes five blanks before the dollar sign.
  EXPECT_EQ(map[0], status("a_very_long_     $00002000     unsigned char    (Global Variable)"));
  EXPECT_EQ(map[1], status("count" + std::string(17, ' ') + "   STK FRM - -2   int  (Automatic Variable)"));
  EXPECT_EQ(map[2], status("main             $00001234     int    (Global Variable)"));
  // MAP must leave the symbols in tree form, or name searches would find nothing after it.
  EXPECT_EQ(get_symbol_tree() != nullptr, true);
  // CLEARMAP prints nothing itself; the checks that follow show that the loaded flag, the symbol
  // count and the names are gone, so WHEREIS can only repeat the address.
  EXPECT_EQ(output_of("clearmap"), lines{});
  EXPECT_EQ(get_debug_info_loaded(), 0);
  EXPECT_EQ(get_debug_symbol_count(), 0u);
  EXPECT_EQ(output_of("map"), lines{});
  EXPECT_EQ(output_of("whereis 1234"), lines{status("001234 = 001234")});
}

// The list holds the first 10000 names and, when there are more, says so last.
TEST_F(symbol_services, map_says_when_it_lists_only_the_first_names) {
  debug_context& c = active_context();
  c.file_loader_number = loader_number::ieee695;
  // The limit itself and one more: 10000 names fit without a message, while 10001 give 10000 names
  // and one closing line, so 10001 lines.
  for (std::size_t n : {10000u, 10001u}) {
    SCOPED_TRACE(n);
    // Without this the second round would add its names to those of the first.
    ctx_clear_debug_database();
    for (std::size_t i = 0; i < n; ++i) {
      char name[16];
      // Zero padding makes the order by name equal the order by number, so row 9999 is s09999.
      // Unpadded, s10 would come before s2.
      std::snprintf(name, sizeof name, "s%05zu", i);
      ASSERT_TRUE(ctx_put_debug_symbol(8, 0, 16, nullptr, 0, 0xFFFFFFFF, static_cast<std::uint32_t>(i), {}, name, nullptr));
    }
    symbol_list_to_tree(c);
    set_debug_info_loaded(1);
    const lines map = output_of("map");
    ASSERT_EQ(map.size(), n == 10000 ? 10000u : 10001u);
    EXPECT_EQ(map[9999].substr(0, 7), "Us09999");
    if (n > 10000) {
      EXPECT_EQ(map.back(), status("MAP stopped after the first 10000 names; the debug information holds 10001 symbols."));
    }
  }
}

TEST_F(symbol_services, elf_names_are_evaluated_as_expressions) {
  testing::use_fake_memory();
  testing::elf::build();
  set_debug_info_active(1);
  // The member i lies two bytes into g_s, which starts at 0x100. The location keeps the name of
  // the whole object but the address of the member.
  EXPECT_EQ(symbol_to_address("g_s.i"), 0x102);
  const source_location_record& l = current_source_location();
  EXPECT_EQ(l.name.str(), "g_s");
  EXPECT_EQ(l.address, 0x102u);
  EXPECT_EQ(l.type_number, 4);
  ASSERT_NE(l.type_record, nullptr);
  EXPECT_EQ(l.type_record->type_number, static_cast<std::int32_t>(testing::elf::kInt));
  EXPECT_EQ(l.symbol_kind, 0);
  EXPECT_EQ(get_found_symbol(), l.symbol_record);
  EXPECT_EQ(symbol_to_address("&g_s"), 0x100);
  // Taking the address changes the symbol kind from 0 to 1.
  EXPECT_EQ(current_source_location().symbol_kind, 1);
  EXPECT_EQ(symbol_to_address("nix"), -1);
  EXPECT_FALSE(symbol_to_address_found());

  // The evaluation echoes its steps for __FINDVAR only.
  lines found = output_of("__findvar g_s.arr[2]");
  ASSERT_GT(found.size(), 1u);
  EXPECT_EQ(found.front(), status("derefernce count = 00000000"));
  EXPECT_EQ(found.back(), status("TRUE. Symbol has evaluated."));
  // The command switches the echo on for its own run and must leave it off, or later look-ups
  // would print their steps too.
  EXPECT_EQ(get_show_symbol_evaluation(), 0);
  EXPECT_EQ(output_of("__findvar nix").back(), status("FALSE. Failure evaluating symbol."));
  // One value in four bases: 0x108 is 256 + 8 = 264, octal 410, and binary with bits 8 and 3 set.
  EXPECT_EQ(output_of("eval g_s.arr[2]"), lines{status("0108H 264T 000410O 0000000100001000Q ")});
  // EVAL spaces its operators out, so a name written with them is taken apart.
  EXPECT_EQ(output_of("eval *g_ps"), lines{error_line(1)});
  EXPECT_EQ(output_of("eval g_ps->i"),
            (lines{error_line(43), status("0200H 512T 001000O 0000001000000000Q ")}));

  // A local out of scope at the PC.
  testing::memory().pc = 0x2000;
  EXPECT_EQ(symbol_to_address("fl"), -1);
  // Both fl and nix give -1; this flag tells a known name that is out of scope at the PC from an
  // unknown one.
  EXPECT_EQ(get_symbol_out_of_scope(), 1);
  // Takes the fake memory out again, so it is not left installed when the test ends.
  install_target_memory_services(nullptr);
}

// A name whose symbol has no location at the PC gives no value: not as a name, not as a command
// parameter, whose commands fail with a line that names it, and not in EVAL, which shows no
// number; nothing is read for it.
TEST_F(symbol_services, a_symbol_without_a_location_gives_no_value) {
  testing::use_fake_memory();
  testing::elf::build();
  set_debug_info_active(1);
  // A symbol that has a location comes first, so that the checks on gone show its address 0x402
  // and its state are not carried over.
  EXPECT_EQ(symbol_to_address("m"), 0x402);
  EXPECT_FALSE(symbol_not_available());
  // Forgets the reads made so far; the check at the end of the test then covers only the look-ups
  // that must read nothing.
  testing::memory().reads.clear();
  EXPECT_EQ(symbol_to_address("gone"), -1);
  EXPECT_FALSE(symbol_to_address_found());
  EXPECT_TRUE(symbol_not_available());
  const source_location_record& l = current_source_location();
  EXPECT_EQ(l.name.str(), "gone");
  EXPECT_EQ(l.resolved_attribute, LOCATION_UNAVAILABLE);
  EXPECT_EQ(l.address, 0U);
  EXPECT_EQ(symbol_value_in_stores("gone").value, std::nullopt);
  // The value is empty for gone and for nix alike; not_available separates a symbol without a
  // location from a name that does not exist.
  EXPECT_TRUE(symbol_value_in_stores("gone").not_available);
  EXPECT_FALSE(symbol_value_in_stores("nix").not_available);

  const std::string refused = status("Error - Symbol gone is not available.");
  // EVAL prints the refusal alone, wherever the name stands in the expression. Commands that
  // needed the name as a parameter add error 1 after it.
  const struct {
    const char* line;
    lines output;
  } cases[] = {
      {"eval gone", {refused}},
      {"eval gone+1", {refused}},
      {"eval 1+gone", {refused}},
      {"whereis gone", {refused, error_line(1)}},
      {"bell gone", {refused, error_line(1)}},
      {"symbol x gone", {refused, error_line(1)}},
      {"whereis gone_p", {status("Error - Symbol gone_p is not available."), error_line(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(output_of(c.line), c.output);
  }
  // __FINDVAR echoes the evaluation's steps first.
  const lines found = output_of("__findvar gone");
  ASSERT_GE(found.size(), 2u);
  // Only the last two lines are compared, because the number of echoed steps before them is not
  // fixed here.
  EXPECT_EQ(lines(found.end() - 2, found.end()), (lines{refused, status("FALSE. Failure evaluating symbol.")}));
  // A command that takes its first word as no value says nothing of it.
  for (const std::string& text : output_of("rem gone")) EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  EXPECT_EQ(testing::memory().reads, std::vector<std::uint32_t>{});
  install_target_memory_services(nullptr);
}

std::string fmt(const debug_context& c, const debug_symbol_record* s) {
  return format_symbol_line(c, s).str();
}

// The look-ups keep what they read of a directory for the life of a load: a file created or
// removed is seen after the next load, and after a change of the source path list.
TEST_F(symbol_services, a_source_file_made_or_removed_is_seen_after_a_load_or_a_new_source_path) {
  namespace fs = std::filesystem;
  // The process number keeps test runs at the same time out of each other's directory; the removal
  // that follows clears what an earlier run with the same number may have left.
  const fs::path dir = fs::temp_directory_path() / ("qdx-sources-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* sub : {"src", "copy", "more"}) fs::create_directories(dir / sub);
  const std::string debug_file = (dir / "app.dbg").string();
  std::ofstream(debug_file) << "IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\nDIR "
                            << (dir / "src").string()
                            << "\nFILE main.c\nFUNC main 100\nLINE 11 104\nFUNCEND 112\n";
  // Each step: make or remove the source file in a directory, then load or add a source path.
  enum class change { none, make, remove };
  enum class then { nothing, load, add_source_path };
  struct {
    const char* name;
    change file;
    const char* in;
    then next;
    const char* path;
    bool found;
  } steps[] = {
      {"not on disk", change::none, "", then::load, "", false},
      {"made, then a load", change::make, "src", then::load, "", true},
      {"removed", change::remove, "src", then::nothing, "", false},
      {"in an empty directory of the list", change::none, "", then::add_source_path, "copy", false},
      {"made there, then a directory added", change::make, "copy", then::add_source_path, "more",
       true},
  };
  for (const auto& s : steps) {
    // The debug file names main.c but the disk holds Main.c, so a hit also shows that the look-up
    // does not depend on letter case.
    if (s.file == change::make) std::ofstream(dir / s.in / "Main.c") << "int main;\n";
    // With the file gone the look-up must fail at once, although this step neither loads nor
    // changes the path list.
    if (s.file == change::remove) fs::remove(dir / s.in / "Main.c");
    if (s.next == then::load) {
      EXPECT_TRUE(load_debug_file_with_report(debug_file, LOAD_DEBUG_INFORMATION)) << s.name;
    }
    // The last step adds the empty directory more, yet expects a hit: copy was read while still
    // empty, and changing the list must make the look-up read it again and find the file made
    // since.
    if (s.next == then::add_source_path)
      execute_command_line("sourcepath " + (dir / s.path).string());
    EXPECT_EQ(find_source_for_address(0x104), s.found) << s.name;
  }
  // The checks in the loop do not stop the test, so this clean-up is reached even when a step
  // fails.
  fs::remove_all(dir);
}

TEST_F(symbol_services, debug1_turns_the_trace_files_on) {
  EXPECT_EQ(get_trace_files(), 0);
  EXPECT_EQ(output_of("debug1"), lines{});
  EXPECT_EQ(get_trace_files(), 1);
}

// Pointer codes such as 48 and 57 lie 32 above the codes they point to: 16 is int and 25 is BCD
// float. Neighbours such as 25 and 26 pin the edges of the ranges.
TEST(symbol_text, names_and_lines) {
  struct {
    std::uint16_t code;
    const char* text;
  } names[] = {{0, "untyped"},   {25, "BCD float"},        {26, "reserved/unknown"},
               {32, "UNKNOWN TYPE"}, {33, "void *"},     {48, "int *"},
               {57, "BCD float *"}, {'S', "data structure"}, {182, "boolean *"},
               {199, "untyped"},  {200, "reserved/unknown"}};
  for (const auto& n : names) EXPECT_EQ(type_code_name(n.code).str(), n.text) << n.code;

  debug_context elf;
  elf.file_loader_number = loader_number::elf_dwarf;
  // Type 1000 exists in this context only, so the same symbol shows as int here and as
  // reserved/unknown under the IEEE-695 context.
  put_debug_type_ext(elf, "int", 1000, 16, 0, {}, 0, {}, {}, 0, 2, 0, {}, {}, 0, {});
  debug_context ieee;
  ieee.file_loader_number = loader_number::ieee695;
  debug_context map;
  // Holds the characters of the stored names, so it is declared before the record that refers to
  // them.
  arena storage;
  debug_symbol_record s;
  s.name = store_name(storage, "x");
  s.attribute = 3;
  s.type_number = 1000;
  s.scope_start = 0x10;
  s.scope_end = 0x20;
  s.address = 0x1234;
  std::string x22 = "x" + std::string(21, ' ');
  EXPECT_EQ(fmt(elf, &s),
            x22 + "   $00000010   $00000020   int                   ()             $00001234     ");
  // The one record is changed field by field from here on, so each expected line depends on the
  // assignments above it.
  s.attribute = 2;
  EXPECT_EQ(fmt(elf, &s),
            x22 + "   $00000010   $00000020   int                   (Register Variable)");
  EXPECT_EQ(fmt(ieee, &s),
            x22 + "   Reg Unknown " + "reserved/unknown  (Living Register Variable)");
  s.attribute = 1;
  // As a signed number this is -4, the offset shown in the stack frame line.
  s.address = 0xFFFFFFFC;
  s.type_number = 16;
  EXPECT_EQ(fmt(ieee, &s), x22 + "   STK FRM - -4   int  (Automatic Variable)");
  // A name of 23 characters is cut to 12 and followed by the mark with code 4, which is still in
  // the text here because no window has replaced it.
  s.name = store_name(storage, std::string(23, 'n'));
  s.attribute = 0;
  EXPECT_EQ(fmt(map, &s),
            std::string(12, 'n') + "\x04    $FFFFFFFC     ");
  EXPECT_EQ(fmt(map, nullptr), "");
}

}  // namespace
}  // namespace qdx
