// The load driver over the five loaders: detection order and its trace, the load modes, the
// report and the source-file slots, the trace and dump files byte for byte, the map file beside
// an S-record file, loaders that fail or throw, what an ELF load stores of lists that repeat, and
// what it says of a DWARF section cut short.
#include "loaders/loader_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "commands/host_capture.h"
#include "commands/macro_files.h"
#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "debugdb/symbol_services.h"
#include "loader_support.h"
#include "loaders/elf_loader.h"
#include "loaders/intel_hex_loader.h"
#include "loaders/srec_loader.h"
#include "permission_checks.h"

namespace qdx {
namespace {

using test::map_writer;
using test::scratch_folder;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kProgramS19 =
    "S00C0000000050524F4752414DDB\n"
    "S1070100AABBCCDDE9\n"
    "S1040080EE8D\n"
    "S9030000FC\n";

class registry : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    set_load_trace_directories(dir_.file("lib"), dir_.file("cwd"));
    std::filesystem::create_directory(dir_.file("lib"));
    std::filesystem::create_directory(dir_.file("cwd"));
  }
  std::vector<std::string> status_lines() const { return test::status_lines_of(texts()); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // Names, lines and symbols of a small program: a map file beside its S-record file.
  void write_program(const std::string& s19, const std::string& map) const {
    write(s19, kProgramS19);
    map_writer()
        .files({"C:/SRC/MAIN.C", "C:\\SRC\\UTIL.C"})
        .record(0x100, 1, 12, "main")
        .record(0x102, 1, 13, "")
        .record(0x80, 2, 7, "helper")
        .record(0x200, 0, 0, "counter")
        .write(path(map));
  }
  scratch_folder dir_;
};

TEST_F(registry, map_and_srecord_partners_load_with_their_report) {
  write_program("prog.s19", "PROG.MAP");  // the partner is found without regard to case
  ASSERT_TRUE(load_debug_file_with_report(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
  EXPECT_EQ(status_lines(), (std::vector<std::string>{
                                path("prog.s19") + " detected as file type 'S-RECORD/TVK-MAP'.",
                                "3 source line records in 2 files.", "3 symbols defined.",
                                "5 object bytes loaded.", "File loaded properly."}));
  EXPECT_EQ(get_debug_info_loaded(), 1);
  EXPECT_EQ(ctx_get_source_file_slot(1).str(), "C:\\SRC\\MAIN.C");
  EXPECT_EQ(ctx_get_source_file_slot(2).str(), "C:\\SRC\\UTIL.C");
  EXPECT_EQ(ctx_get_source_file_slot(0).str(), "");
  EXPECT_EQ(ctx_get_source_file_slot(20001).str(), "");
  EXPECT_EQ(get_source_file_slot_count(), 2);
  EXPECT_EQ(get_loaded_file_name().str(), just_pathname(path("prog.s19")).str());
  // Trees: the symbol and its address, the line of an address.
  EXPECT_NE(find_symbol_by_name(active_context(), "counter", 0, 0), nullptr);
  ASSERT_NE(ctx_find_address_record(0x80), nullptr);
  EXPECT_EQ(ctx_find_address_record(0x80)->symbol->name, "helper");
  ASSERT_NE(ctx_find_line_by_address(0x102), nullptr);
  EXPECT_EQ(ctx_find_line_by_address(0x102)->line_number, 13U);
  EXPECT_EQ(ctx_find_address_record(0x102), nullptr);

  // The map file alone, in mode 1: no object records remain.
  texts().clear();
  ASSERT_TRUE(load_debug_file_with_report(path("PROG.MAP"), LOAD_DEBUG_INFORMATION));
  EXPECT_EQ(get_stored_object_bytes(), 0U);
  EXPECT_EQ(status_lines()[3], "0 object bytes loaded.");
  EXPECT_EQ(ctx_get_source_file_slot(1).str(), "C:\\SRC\\MAIN.C");

  // A base name without extension brings both; mode 0 reads no map.
  ASSERT_TRUE(load_debug_file(path("prog"), LOAD_OBJECT_RECORDS));
  EXPECT_EQ(get_stored_object_bytes(), 5U);
  EXPECT_EQ(get_debug_symbol_count(), 0U);
}

TEST_F(registry, map_file_edges) {
  struct {
    const char* name;
    map_writer map;
    bool loads;
    const char* error;
    std::uint32_t lines, symbols;
  } cases[] = {
      {"the signature alone is no map file", map_writer().cut(26), false,
       ") : File not found -or- Unknown file type.", 0, 0},
      {"one byte past it is; its reading runs past the end", map_writer().cut(27), false,
       "ERROR - MAP file ends inside a record.", 0, 0},
      {"a header byte other than 1A", map_writer(0x1B).files({}), false,
       "ERROR - Invalid header in MAP file.", 0, 0},
      {"a record cut inside its name", map_writer().files({"a.c"}).record(1, 1, 1, "x").cut(40),
       false, "ERROR - MAP file ends inside a record.", 0, 0},
      {"no file names, no records", map_writer().files({}), true, nullptr, 0, 0},
      {"a name over 255 characters is cut",
       map_writer().files({"a.c"}).record(4, 0, 0, std::string(300, 'n')).record(6, 1, 2, ""),
       true, nullptr, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous load that a failed one must not leave half-replaced.
    write_program("prog.s19", "prog.map");
    ASSERT_TRUE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
    c.map.write(path("alone.map"));
    texts().clear();
    EXPECT_EQ(load_debug_file_with_report(path("alone.map"), LOAD_OBJECT_AND_DEBUG), c.loads);
    if (c.error != nullptr) {
      bool found = false;
      for (const std::string& t : status_lines()) found = found || t.find(c.error) != std::string::npos;
      EXPECT_TRUE(found) << joined();
    }
    if (!c.loads) {
      EXPECT_EQ(status_lines().back(), "Error during load.");
    }
    const bool detected = std::string(c.error == nullptr ? "" : c.error).find("Unknown file") ==
                          std::string::npos;
    if (detected) {
      EXPECT_EQ(get_debug_line_count(), c.lines);
      EXPECT_EQ(get_debug_symbol_count(), c.symbols);
      EXPECT_EQ(get_stored_object_bytes(), 0U);
    } else {
      EXPECT_EQ(get_debug_symbol_count(), 3U);  // the previous database stays
      EXPECT_EQ(get_stored_object_bytes(), 5U);
    }
    if (c.symbols == 1) {
      ASSERT_NE(ctx_find_address_record(4), nullptr);
      EXPECT_EQ(ctx_find_address_record(4)->symbol->name, std::string(255, 'n'));
    }
  }
}

TEST_F(registry, modes_and_refusals) {
  write_program("prog.s19", "prog.map");
  ASSERT_TRUE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
  texts().clear();
  for (std::uint8_t mode : {std::uint8_t{3}, std::uint8_t{255}}) {
    EXPECT_FALSE(load_debug_file_with_report(path("prog.s19"), mode));
    EXPECT_EQ(status_lines().front(),
              "Error - Load mode " + std::to_string(mode) + " is not supported.");
    texts().clear();
  }
  EXPECT_EQ(get_debug_symbol_count(), 3U);
  EXPECT_EQ(get_stored_object_bytes(), 5U);

  // Mode 1 on an object file: its records go, none come.
  ASSERT_TRUE(load_debug_file(path("prog.s19"), LOAD_DEBUG_INFORMATION));
  EXPECT_EQ(get_stored_object_bytes(), 0U);
  EXPECT_EQ(get_debug_symbol_count(), 3U);

  // A name no loader takes: its line, and the context as it was.
  texts().clear();
  write("notes.txt", "hello\n");
  EXPECT_FALSE(load_debug_file_with_report(path("notes.txt"), LOAD_OBJECT_AND_DEBUG));
  EXPECT_EQ(status_lines(), (std::vector<std::string>{"Error (" + path("notes.txt") +
                                                          ") : File not found -or- Unknown file type.",
                                                      "Error during load."}));
  EXPECT_EQ(get_debug_symbol_count(), 3U);
  EXPECT_EQ(get_debug_info_loaded(), 0);

  // Before start-up and after shut-down nothing loads.
  close_file_loaders();
  EXPECT_FALSE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
  init_file_loaders();
  EXPECT_TRUE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
}

TEST_F(registry, trace_files_byte_for_byte) {
  write_program("prog.s19", "prog.map");
  ASSERT_TRUE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
  EXPECT_FALSE(std::filesystem::exists(path("cwd/load.dat")));
  EXPECT_FALSE(std::filesystem::exists(path("lib/datalist.dat")));

  // The probe trace is opened only by a start-up that finds the flag on.
  set_trace_files(1);
  close_file_loaders();
  init_file_loaders();
  write("notes.txt", "hello\n");
  EXPECT_FALSE(load_debug_file(path("notes.txt"), LOAD_OBJECT_AND_DEBUG));
  ASSERT_TRUE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
  close_file_loaders();
  const std::uint8_t elf_code = elf_probe_file(path("notes.txt"));
  elf_close();
  const std::string notes = path("notes.txt");
  EXPECT_EQ(file_text(path("lib/test.dat")),
            "TESTING FOR VALID LOAD FILES FOR EACH EXISTING DLL\r\n"
            "01 - S-RECORD/TVK-MAP - Valid file NOT found.\r\n"
            " Cause = ERROR - Neither MAP nor S-Record file " + notes + " exists.\r\n"
            "02 - IEEE695          - Valid file NOT found.\r\n"
            " Cause = ERROR - Invalid 695 header, no Module Beginning.\r\n"
            "03 - ELF/DWARF        - Valid file NOT found.\r\n Cause = " +
                elf_error_text(elf_code).str() + "\r\n"
            "04 - ImageCraft(v1.1) - Valid file NOT found.\r\n"
            " Cause = ERROR - Unexpected text at line 1.\r\n"
            "05 - Intel HEX        - Valid file NOT found.\r\n"
            " Cause = ERROR - Unexpected text in file " + notes + "\r\n"
            "\r\n"
            "TESTING FOR VALID LOAD FILES FOR EACH EXISTING DLL\r\n"
            "01 - S-RECORD/TVK-MAP - Valid file found.\r\n");
  EXPECT_EQ(file_text(path("cwd/load.dat")),
            "\r\ndebug_dll_load_address = 00000100\r\n AABBCCDD\r\n"
            "\r\ndebug_dll_load_address = 00000080\r\n EE\r\n\r\n");
  EXPECT_EQ(file_text(path("lib/datalist.dat")),
            "Total Records = 2\r\nTotal Bytes = 5\r\n\r\n"
            "Address $00000080(length=0001) :\r\n EE\r\n"
            "Address $00000100(length=0004) :\r\n AABBCCDD\r\n");
  EXPECT_EQ(file_text(path("lib/file.dat")),
            " 00000001  C:\\SRC\\MAIN.C\r\n 00000002  C:\\SRC\\UTIL.C\r\n");
  EXPECT_EQ(file_text(path("lib/line.dat")),
            "00000080 C:\\SRC\\UTIL.C/    7\r\n00000100 C:\\SRC\\MAIN.C/   12\r\n"
            "00000102 C:\\SRC\\MAIN.C/   13\r\n");
  EXPECT_EQ(file_text(path("lib/symbol.dat")),
            "00-0000 00000000...FFFFFFFF 00000200 counter\r\n"
            "00-0000 00000000...FFFFFFFF 00000080 helper\r\n"
            "00-0000 00000000...FFFFFFFF 00000100 main\r\n");
  EXPECT_EQ(file_text(path("lib/address.dat")),
            "00000080 0000-0000 helper\r\n00000100 0000-0000 main\r\n"
            "00000200 0000-0000 counter\r\n");
  EXPECT_EQ(file_text(path("lib/type.dat")), "");
}

// Each file the library writes for diagnosis, with something in its way: the load (or the
// command) goes on as without the file, nothing in the way is written through, and one status
// line says where the file could not be written.
TEST_F(registry, diagnostic_files_in_the_way_never_fail_what_they_describe) {
  enum class obstacle { planted_link, read_only_directory, file_of_another_user };
  constexpr uid_t kOtherUser = 65534;
  const struct {
    const char* name;
    const char* folder;
  } files[] = {
      {"test.dat", "lib"}, {"load.dat", "cwd"},    {"file.dat", "lib"},
      {"line.dat", "lib"}, {"symbol.dat", "lib"},  {"address.dat", "lib"},
      {"type.dat", "lib"}, {"datalist.dat", "lib"}, {"ieee695.dat", "lib"},
  };
  const char* kPrecious = "precious\n";
  write_program("prog.s19", "prog.map");
  set_trace_files(1);
  for (obstacle kind :
       {obstacle::planted_link, obstacle::read_only_directory, obstacle::file_of_another_user}) {
    if (kind == obstacle::file_of_another_user && ::geteuid() != 0) continue;
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(f.name) + " obstacle " + std::to_string(static_cast<int>(kind)));
      const std::string folder = path(f.folder);
      const std::string file = folder + "/" + f.name;
      std::filesystem::remove_all(folder);
      std::filesystem::create_directory(folder);
      write("victim.txt", kPrecious);
      std::string in_the_way = path("victim.txt");
      if (kind == obstacle::planted_link) {
        ASSERT_EQ(::symlink(in_the_way.c_str(), file.c_str()), 0);
      } else if (kind == obstacle::file_of_another_user) {
        std::ofstream(file) << kPrecious;
        ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
        in_the_way = file;
      }
      {
        file_permissions_in_force checks;
        if (kind == obstacle::read_only_directory) {
          if (!checks.in_force()) GTEST_SKIP() << "permission checks cannot be put in force";
          ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        }
        texts().clear();
        close_file_loaders();
        init_file_loaders();
        if (std::string_view(f.name) == kDebugLogName) {
          open_debug_log(short_string(file));
          EXPECT_FALSE(debug_log_open());
        } else {
          EXPECT_TRUE(load_debug_file_with_report(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
          EXPECT_EQ(status_lines().back(), "File loaded properly.");
        }
        close_file_loaders();
        ::chmod(folder.c_str(), 0755);
      }
      int told = 0;
      for (const std::string& line : status_lines())
        if (line.starts_with("Warning - " + file + " could not be written (")) ++told;
      EXPECT_EQ(told, 1) << joined();
      EXPECT_EQ(file_text(in_the_way), kPrecious);
      if (kind == obstacle::read_only_directory) {
        EXPECT_FALSE(std::filesystem::exists(file));
      }
    }
  }
  init_file_loaders();
}

// Operations of a loader that misbehaves, at a number of its own.
std::string& fault_point() {
  static std::string point;
  return point;
}
void maybe_throw(const char* where) {
  if (fault_point() == where) throw std::runtime_error(std::string("broken ") + where);
  if (fault_point() == std::string("command ") + where) throw CommandException("lost link");
}
void faulty_probe() { maybe_throw("probe"); set_loader_error_code(0); }
void faulty_name() { store_loader_name("FAULTY"); }
void faulty_open() { maybe_throw("open"); set_loader_error_code(0); }
void faulty_next() {
  static int calls = 0;
  set_loader_error_code(0);
  if (++calls % 2 == 0) {
    set_debug_dll_load_length(0);
    return;
  }
  std::array<std::uint8_t, 256> data{1, 2, 3};
  set_debug_dll_load_address(0x40);
  set_debug_dll_load_length(3);
  set_debug_dll_load_data(data);
  maybe_throw("next");
}
void faulty_debug() {
  set_loader_error_code(0);
  ctx_put_debug_file("half.c", false);
  maybe_throw("debug");
}
void faulty_close() { maybe_throw("close"); }
void faulty_text() { set_loader_error_message("ERROR - faulty"); }
constexpr file_loader_type kFaulty = {faulty_probe, faulty_name,  faulty_open, faulty_next,
                                      faulty_debug, faulty_close, faulty_text};

TEST_F(registry, no_exception_leaves_a_load_and_nothing_stays_half_built) {
  write_program("prog.s19", "prog.map");
  write("notes.txt", "hello\n");
  struct {
    const char* point;
    bool loads;
    const char* line;
  } cases[] = {
      {"", true, nullptr},
      {"probe", false, ") : File not found -or- Unknown file type."},
      {"open", false, "broken open"},
      {"next", false, "broken next"},
      {"debug", false, "broken debug"},
      {"close", false, "broken close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    fault_point() = "";
    ASSERT_TRUE(load_debug_file(path("prog.s19"), LOAD_OBJECT_AND_DEBUG));
    // The faulty loader sits before the Intel HEX loader and takes any file the others refuse.
    replace_file_loader(LOADER_IMAGECRAFT, kFaulty);
    fault_point() = c.point;
    texts().clear();
    EXPECT_EQ(load_debug_file(path("notes.txt"), LOAD_OBJECT_AND_DEBUG), c.loads);
    if (c.line != nullptr) {
      bool found = false;
      for (const std::string& t : status_lines()) found = found || t.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << joined();
    }
    if (c.loads) {
      EXPECT_EQ(get_stored_object_bytes(), 3U);
      EXPECT_EQ(get_debug_file_count(), 1U);
    } else if (std::string(c.point) == "probe") {
      EXPECT_EQ(get_debug_symbol_count(), 3U);  // detection failed: the old load stays
      EXPECT_EQ(get_stored_object_bytes(), 5U);
    } else {
      EXPECT_EQ(get_stored_object_bytes(), 0U);
      EXPECT_EQ(get_debug_file_count(), 0U);
      EXPECT_EQ(get_debug_symbol_count(), 0U);
    }
    register_file_loaders();
  }

  // The command's own end goes on, the half-made load gone.
  replace_file_loader(LOADER_IMAGECRAFT, kFaulty);
  fault_point() = "command debug";
  EXPECT_THROW(load_debug_file(path("notes.txt"), LOAD_OBJECT_AND_DEBUG), CommandException);
  EXPECT_EQ(get_debug_file_count(), 0U);
  EXPECT_EQ(get_stored_object_bytes(), 0U);
  fault_point() = "";
  register_file_loaders();
}

std::vector<std::string>& commands_run() {
  static std::vector<std::string> lines;
  return lines;
}

TEST_F(registry, elf_files_go_through_the_adapter) {
  const std::string elf = test::fixture_path("gcc_x64_dwarf4");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  commands_run().clear();
  install_load_command_runner([](std::string_view line) { commands_run().emplace_back(line); });
  ASSERT_TRUE(load_debug_file_with_report(elf, LOAD_OBJECT_AND_DEBUG));
  EXPECT_EQ(status_lines().front(), elf + " detected as file type 'ELF/DWARF'.");
  EXPECT_EQ(get_file_loader_number(), LOADER_ELF_DWARF);
  EXPECT_GT(get_debug_line_count(), 0U);
  EXPECT_GT(get_debug_file_count(), 0U);
  EXPECT_EQ(ctx_get_source_file_slot(1).str(), std::string(get_debug_file_name(1)));
  ASSERT_EQ(commands_run().size(), 2U);
  EXPECT_EQ(commands_run()[0].rfind("pc ", 0), 0U);
  // Every segment's bytes, none longer than 256, in address order.
  std::array<std::uint8_t, kLoadDataRoom> data{};
  std::int32_t address = 0;
  std::int32_t last = INT32_MIN;
  std::uint16_t length = 0;
  std::uint32_t total = 0;
  ctx_begin_object_records();
  while (ctx_fetch_object_record(address, length, data)) {
    EXPECT_LE(length, 256U);
    EXPECT_GE(address, last);
    last = address;
    total += length;
  }
  EXPECT_EQ(total, get_stored_object_bytes());
  EXPECT_EQ(total, get_object_byte_count());
  EXPECT_GT(total, 0U);
}

// In a file gcc assembled, forty variables name one list of 1001 register entries over their
// function, and forty DW_OP_fbreg locals sit at one offset in a function whose frame base is a
// list of 1001 entries: each reads its thousand entries, each list is stored once for all of
// its variables, and the database stays within a small multiple of the file.
TEST_F(registry, a_location_list_that_many_variables_come_out_with_is_stored_once) {
  const std::string elf = test::fixture_path("shared_location_lists");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  constexpr std::size_t kEntries = 1001;
  constexpr std::size_t kVariables = 40;
  constexpr std::uintmax_t kMostPerFileByte = 4;
  ASSERT_TRUE(load_debug_file(elf, LOAD_DEBUG_INFORMATION));
  const debug_database& db = active_context().db;
  std::map<std::string, std::size_t> variables;
  std::map<std::string, std::set<const location_list_type*>> stored;
  for (std::size_t n = 0; n < db.symbols.size(); ++n) {
    const debug_symbol_record& s = db.symbols[n];
    const std::span<const location_list_type> list = s.location_list();
    if (list.empty()) continue;
    SCOPED_TRACE(s.name.str());
    ++variables[s.name.str()];
    stored[s.name.str()].insert(list.data());
    ASSERT_EQ(list.size(), kEntries);
    for (std::uint32_t i = 0; i < kEntries; ++i) {
      const location_list_type& e = list[i];
      EXPECT_EQ(e.low_pc, list[0].low_pc + 2 * i) << i;
      EXPECT_EQ(e.high_pc, e.low_pc + 1) << i;
      if (s.name == "v") {
        EXPECT_EQ(std::make_pair(e.kind, e.value), std::make_pair(std::uint32_t{LOCATION_REGISTER}, i % 8)) << i;
      } else {
        EXPECT_EQ(e.kind, LOCATION_FRAME_BASE) << i;
        EXPECT_EQ(std::vector(e.expression.begin(), e.expression.end()), (std::vector<std::uint8_t>{0x91, 0x78})) << i;
        EXPECT_EQ(std::vector(e.frame_base_expression.begin(), e.frame_base_expression.end()),
                  (std::vector<std::uint8_t>{0x77, static_cast<std::uint8_t>(i % 64)}))
            << i;
      }
    }
  }
  EXPECT_EQ(variables, (std::map<std::string, std::size_t>{{"v", kVariables}, {"w", kVariables}}));
  EXPECT_EQ(stored["v"].size(), 1U);
  EXPECT_EQ(stored["w"].size(), 1U);
  EXPECT_LE(db.storage.capacity(), kMostPerFileByte * std::filesystem::file_size(elf));
}

// The first match of a pattern in a reference reader's output, or empty.
std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// A hexadecimal number of a reader's output in eight digits, as the loader writes offsets.
std::string offset_text(const std::string& hex) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", std::stoul(hex, nullptr, 16));
  return text;
}

// An ELF load that fails says why in one line before "Error during load.", in the words of the
// loader's error text and a reason readelf confirms.
TEST_F(registry, a_failed_elf_load_says_why) {
  const std::string dwarf5 = test::fixture_path("gcc_x64_dwarf5");
  const std::string dwarf4 = test::fixture_path("gcc_x64_dwarf4");
  if (!std::ifstream(dwarf5).good() || !std::ifstream(dwarf4).good()) GTEST_SKIP() << "no gcc fixtures";
  const std::string compressed = test::fixture_path("gcc_x64_compressed");
  // The first section of those the loader reads that readelf flags as compressed (C).
  const std::string sections = test::tool_output(QDX_READELF, "-SW", compressed);
  const std::string kCompressedDwarf =
      R"(\] (\.debug_(?:abbrev|info|str|line|loc|frame|ranges|aranges)) +\w+ +(?:[0-9a-f]+ +){4}[A-Z]*C)";
  const std::string unit = R"(Compilation Unit @ offset (?:0x)?([0-9a-f]+):)";
  const std::string units = test::tool_output(QDX_READELF, "--debug-dump=info", dwarf5);
  // A DIE whose abbreviation code is one its unit's table lacks: the DIE after the last unit's
  // own, where readelf finds it. That unit and its table lie past offset 0 and apart, so the
  // reason's three offsets cannot stand for one another.
  const std::string info = test::tool_output(QDX_READELF, "-SW --debug-dump=info", dwarf4);
  const std::regex last_unit(unit + R"([^]*?Abbrev Offset: (?:0x)?([0-9a-f]+)[^]*?\n <1><([0-9a-f]+)>: Abbrev)");
  std::smatch m;
  std::string unit_offset, abbrev_offset, die;
  for (auto at = info.cbegin(); std::regex_search(at, info.cend(), m, last_unit); at = m[0].second) {
    unit_offset = m[1].str();
    abbrev_offset = m[2].str();
    die = m[3].str();
  }
  const std::string info_offset = first_match(info, R"(\.debug_info +PROGBITS +[0-9a-f]+ ([0-9a-f]+))");
  ASSERT_FALSE(die.empty());
  ASSERT_FALSE(info_offset.empty());
  ASSERT_NE(std::stoul(unit_offset, nullptr, 16), 0U);
  ASSERT_NE(std::stoul(abbrev_offset, nullptr, 16), 0U);
  ASSERT_NE(unit_offset, abbrev_offset);
  EXPECT_EQ(info.find("Abbrev Number: 127 "), std::string::npos);
  std::vector<std::uint8_t> lacking = test::read_bytes(dwarf4);
  lacking.at(std::stoul(info_offset, nullptr, 16) + std::stoul(die, nullptr, 16)) = 127;
  test::write_bytes(path("lacking.elf"), lacking);
  struct {
    const char* name;
    std::string file;
    std::string line;
  } cases[] = {
      {"DWARF 5, gcc's default", dwarf5,
       "ERROR - Debug information is not Dwarf version 2.0. The compilation unit at .debug_info offset " +
           offset_text(first_match(units, unit)) + " is DWARF " + first_match(units, R"(Version: +(\d+))") +
           "; DWARF 2, 3 and 4 are read."},
      {"compressed DWARF", compressed,
       "ERROR - Debug information is not Dwarf version 2.0. Its " +
           first_match(sections, kCompressedDwarf) +
           " section is compressed, which is not read: link with --compress-debug-sections=none, "
           "or build without -gz."},
      {"a position-independent executable", test::fixture_path("gcc_x64_pie"),
       "ERROR - File is not an executable ELF file. It is a position-independent executable or a shared object "
       "(ELF type 3): only executables linked with -no-pie load."},
      {"a shared object", test::fixture_path("gcc_x64_shared"),
       "ERROR - File is not an executable ELF file. It is a position-independent executable or a shared object "
       "(ELF type 3): only executables linked with -no-pie load."},
      {"an abbreviation code its table lacks", path("lacking.elf"),
       "ERROR - DWARF debug information is not valid  Debug information not loaded. Abbreviation code 127 of the "
       "DIE at .debug_info offset " + offset_text(die) + " is not in the table (at .debug_abbrev offset " +
           offset_text(abbrev_offset) + ") of the compilation unit at " + offset_text(unit_offset) + "."},
  };
  // Both are of type 3 to readelf.
  const std::string types = test::tool_output(QDX_READELF, "-hW '" + test::fixture_path("gcc_x64_pie") + "'",
                                              test::fixture_path("gcc_x64_shared"));
  EXPECT_EQ(first_match(types, R"(Type:\s+(DYN \(Position-Independent Executable file\)))"),
            "DYN (Position-Independent Executable file)");
  EXPECT_EQ(first_match(types, R"(Type:\s+(DYN \(Shared object file\)))"), "DYN (Shared object file)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::ifstream(c.file).good()) << c.file;
    texts().clear();
    ASSERT_FALSE(load_debug_file_with_report(c.file, LOAD_OBJECT_AND_DEBUG));
    const std::vector<std::string> lines = status_lines();
    ASSERT_GE(lines.size(), 2U) << joined();
    EXPECT_EQ(lines[lines.size() - 2], c.line);
    EXPECT_EQ(lines.back(), "Error during load.");
    // The one reason: no other line says the file is missing or of no known type.
    for (const std::string& l : lines) EXPECT_EQ(l.find("Unknown file type"), std::string::npos) << l;
  }
}

// One DWARF section of an uncut file as the reference reader reads it: where each of its units
// begins (compilation units, abbreviation tables, strings, line programs, call-frame entries,
// location and range lists), where the items a cut can fall between begin (DIEs and null
// entries, opcodes, the ends of lists), and the offsets into it that the DIEs name, in the order
// of the DIEs, each with its compilation unit.
struct section_reading {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> boundaries;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> named;  // offset, unit
  // .debug_info's: the units .debug_aranges names, in the order of its sets.
  std::vector<std::uint32_t> named_by_aranges;

  std::uint32_t last_start() const { return starts.back(); }
  // The last unit that begins before a cut.
  std::uint32_t start_before(std::uint32_t cut) const {
    return *std::prev(std::lower_bound(starts.begin(), starts.end(), cut));
  }
  std::uint32_t start_from(std::uint32_t at) const {
    return *std::lower_bound(starts.begin(), starts.end(), at);
  }
  std::uint32_t boundary_at_most(std::uint32_t at) const {
    return *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), at));
  }
  std::uint32_t boundary_after(std::uint32_t at) const {
    return *std::upper_bound(boundaries.begin(), boundaries.end(), at);
  }
};

// Writes a little-endian field of a file's bytes in place.
void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads a little-endian field of a file's bytes.
std::uint64_t get(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes.at(at + i)} << (8 * i);
  return value;
}

std::uint32_t hex_number(const std::string& digits) {
  return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

std::vector<std::uint32_t> hex_matches(const std::string& text, const std::string& pattern) {
  std::vector<std::uint32_t> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back(hex_number((*it)[1].str()));
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::string hex8(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// A file as readelf reads it, with where its section headers lie (ELF64, little-endian).
struct dwarf_file {
  std::vector<std::uint8_t> bytes;
  std::size_t header_table = 0;
  std::size_t header_entry = 0;
  std::map<std::string, section_reading> sections;
};

// readelf's answer in two runs: the headers, and each section's dump (not wide, which would
// name the forms).
struct readelf_answer {
  std::string headers;
  std::map<std::string, std::string> dumps;
};

readelf_answer read_with_readelf(const std::string& elf) {
  const std::string text = test::tool_output(
      QDX_READELF, "-p .debug_str --debug-dump=info,abbrev,rawline,frames,loc,Ranges,aranges", elf);
  const std::regex dump_start(
      R"((?:^|\n)(?:Contents of the |Raw dump of debug contents of section |String dump of section ')(\.debug_\w+))");
  readelf_answer answer;
  std::size_t end = text.size();
  std::vector<std::pair<std::string, std::size_t>> starts;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), dump_start);
       it != std::sregex_iterator(); ++it)
    starts.emplace_back((*it)[1].str(), static_cast<std::size_t>(it->position()));
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    answer.dumps[it->first] = text.substr(it->second, end - it->second);
    end = it->second;
  }
  answer.headers = test::tool_output(QDX_READELF, "-hSW", elf);
  return answer;
}

dwarf_file read_dwarf_file(const std::string& elf) {
  dwarf_file file;
  file.bytes = test::read_bytes(elf);
  readelf_answer answer = read_with_readelf(elf);
  auto dump = [&answer](const std::string& name) -> const std::string& {
    return answer.dumps[name];
  };
  const std::string& headers = answer.headers;
  file.header_table = std::stoul(first_match(headers, R"(Start of section headers: +(\d+))"));
  file.header_entry = std::stoul(first_match(headers, R"(Size of section headers: +(\d+))"));
  std::map<std::string, section_reading>& sections = file.sections;
  const std::regex header_line(
      R"(\[\s*(\d+)\] (\.debug_\w+) +\w+ +[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+))");
  for (auto it = std::sregex_iterator(headers.begin(), headers.end(), header_line);
       it != std::sregex_iterator(); ++it) {
    section_reading& r = sections[(*it)[2].str()];
    r.index = static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
    r.size = hex_number((*it)[3].str());
  }
  // The DIEs in their order: each group of the pattern is one section's offset.
  const std::string& info = dump(".debug_info");
  const std::regex named(
      R"(Compilation Unit @ offset (?:0x)?([0-9a-f]+):|Abbrev Offset: (?:0x)?([0-9a-f]+))"
      R"(|\(indirect string, offset: (?:0x)?([0-9a-f]+)\)|DW_AT_stmt_list *: (?:0x)?([0-9a-f]+))"
      R"(|DW_AT_(?:location|frame_base) *: (?:0x)?([0-9a-f]+) \(location list\))"
      R"(|DW_AT_ranges *: (?:0x)?([0-9a-f]+)|\n <\d+><([0-9a-f]+)>:)");
  const char* const group_section[] = {
      "",           ".debug_info",  ".debug_abbrev", ".debug_str", ".debug_line",
      ".debug_loc", ".debug_ranges"};
  std::uint32_t unit = 0;
  for (auto it = std::sregex_iterator(info.begin(), info.end(), named);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[7].matched) {
      sections[".debug_info"].boundaries.push_back(hex_number((*it)[7].str()));
      continue;
    }
    for (std::size_t g = 1; g < std::size(group_section); ++g) {
      if (!(*it)[g].matched) continue;
      const std::uint32_t offset = hex_number((*it)[g].str());
      if (g == 1) {
        unit = offset;
        sections[".debug_info"].starts.push_back(offset);
      } else {
        sections[group_section[g]].named.emplace_back(offset, unit);
      }
    }
  }
  for (const char* lists : {".debug_loc", ".debug_ranges"}) {
    section_reading& r = sections[lists];
    for (const auto& [offset, of_unit] : r.named) r.starts.push_back(offset);
    std::sort(r.starts.begin(), r.starts.end());
    r.starts.erase(std::unique(r.starts.begin(), r.starts.end()), r.starts.end());
  }
  sections[".debug_abbrev"].starts =
      hex_matches(dump(".debug_abbrev"), R"(Number TAG \((?:0x)?([0-9a-f]+)\))");
  sections[".debug_str"].starts = hex_matches(dump(".debug_str"), R"(\n +\[ *([0-9a-f]+)\]  )");
  const std::string& lines = dump(".debug_line");
  sections[".debug_line"].starts = hex_matches(lines, R"(\n +Offset: +(?:0x)?([0-9a-f]+))");
  sections[".debug_line"].boundaries = hex_matches(lines, R"(\n +\[0x([0-9a-f]+)\])");
  // Each address-range set begins where the one before it ends (32-bit DWARF: a 4-byte length).
  const std::string& aranges = dump(".debug_aranges");
  const std::regex set_unit(R"(Length: +(\d+)\s+Version: +\d+\s+Offset into \.debug_info: +(?:0x)?([0-9a-f]+))");
  std::uint32_t set = 0;
  for (auto it = std::sregex_iterator(aranges.begin(), aranges.end(), set_unit); it != std::sregex_iterator(); ++it) {
    const std::uint32_t named_unit = hex_number((*it)[2].str());
    sections[".debug_info"].named_by_aranges.push_back(named_unit);
    sections[".debug_aranges"].starts.push_back(set);
    sections[".debug_aranges"].named.emplace_back(set, named_unit);
    set += 4 + static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
  }
  const std::string& frames = dump(".debug_frame");
  sections[".debug_frame"].starts =
      hex_matches(frames, R"(\n([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ (?:CIE|FDE))");
  const std::string& loc = dump(".debug_loc");
  sections[".debug_loc"].boundaries = hex_matches(loc, R"(\n +([0-9a-f]{8}) <End of list>)");
  // readelf gives each pair of a range list the list's offset: its end-of-list pair follows the
  // pairs it shows, each two 64-bit addresses.
  section_reading& ranges = sections[".debug_ranges"];
  const std::string& pairs_dump = dump(".debug_ranges");
  for (std::uint32_t start : ranges.starts) {
    const std::regex pair("\n +" + hex8(start).substr(2) + " [0-9a-f]{16} ");
    const auto pairs = std::distance(
        std::sregex_iterator(pairs_dump.begin(), pairs_dump.end(), pair), std::sregex_iterator());
    ranges.boundaries.push_back(start + 16 * static_cast<std::uint32_t>(pairs));
  }
  std::sort(ranges.boundaries.begin(), ranges.boundaries.end());
  return file;
}

// The file with one section's size in its section header cut.
std::vector<std::uint8_t> with_section_cut(const dwarf_file& file, const section_reading& section,
                                           std::uint32_t size) {
  constexpr std::size_t kSizeField = 0x20;
  std::vector<std::uint8_t> bytes = file.bytes;
  for (std::size_t i = 0; i < 8; ++i)
    bytes.at(file.header_table + section.index * file.header_entry + kSizeField + i) =
        static_cast<std::uint8_t>(std::uint64_t{size} >> (8 * i));
  return bytes;
}

// The line a cut section's damage gets, at the first place the load meets it. A section's own
// reader finds the unit, table, string or entry the cut is inside as it reads; a list or a line
// program is met where its DIE names it (the first DIE naming one the cut is inside, or one at or
// beyond the cut), and so is a string or table at or beyond the cut. A section cut to nothing
// that its DIEs do not name is said at offset 0. .debug_info cut between units is met where
// .debug_aranges names a unit at or beyond the cut.
std::string damage_line(const std::string& name, const section_reading& r, std::uint32_t cut) {
  const std::map<std::string, std::string> what = {{".debug_info", "the compilation unit"},
                                                   {".debug_abbrev", "the abbreviation table"},
                                                   {".debug_str", "the string"},
                                                   {".debug_line", "the line program"},
                                                   {".debug_frame", "the entry"},
                                                   {".debug_loc", "the location list"},
                                                   {".debug_ranges", "the range list"},
                                                   {".debug_aranges", "the address-range set"}};
  const bool inside = cut != 0 && !std::binary_search(r.starts.begin(), r.starts.end(), cut);
  const bool read_whole = name == ".debug_info" || name == ".debug_abbrev" ||
                          name == ".debug_str" || name == ".debug_frame";
  std::uint32_t at = 0;
  std::string unit;
  if (name == ".debug_aranges") {
    // A set names its unit in its first 10 bytes.
    at = r.start_before(cut);
    const auto set = std::find_if(r.named.begin(), r.named.end(), [at](const auto& n) { return n.first == at; });
    if (cut >= at + 10) unit = " (of the compilation unit at .debug_info offset " + hex8(set->second) + ")";
  } else if (inside && read_whole) {
    at = r.start_before(cut);
  } else if (name == ".debug_info" && cut != 0) {
    const auto named = std::find_if(r.named_by_aranges.begin(), r.named_by_aranges.end(),
                                    [cut](std::uint32_t named_unit) { return named_unit >= cut; });
    if (named == r.named_by_aranges.end()) return "no address-range set names a unit past the cut";
    at = *named;
  } else if (!(cut == 0 && (name == ".debug_info" || name == ".debug_abbrev"))) {
    const auto named = std::find_if(r.named.begin(), r.named.end(), [&](const auto& n) {
      return n.first >= cut || (inside && n.first == r.start_before(cut));
    });
    if (named == r.named.end()) return "no DIE names a damaged place";
    at = named->first;
    unit = " (of the compilation unit at .debug_info offset " + hex8(named->second) + ")";
  }
  return "ERROR - " + name + " is damaged: " + what.at(name) + " at offset " + hex8(at) + unit +
         (at >= cut ? " lies beyond" : " runs past") + " the end of the section.";
}

// Files gcc and clang made, one DWARF section cut short in the section header: the load says,
// before its last line, once, which unit of which section runs past the end or which place a
// DIE (or an address-range set) names beyond it, and then either loads the rest and says the
// file is damaged, or fails where the rest cannot be read, never as a failure of memory.
TEST_F(registry, a_section_cut_short_is_said_before_the_loads_last_line) {
  using cut_point = std::function<std::uint32_t(const section_reading&)>;
  struct cut_case {
    const char* section;
    const char* where;
    cut_point cut;
    bool rest_loads;
    enum { gcc_and_clang, with_range_lists, with_address_ranges } builds = gcc_and_clang;
  };
  const cut_point to_nothing = [](const section_reading&) { return 0U; };
  const cut_point before_last_byte = [](const section_reading& r) { return r.size - 1; };
  const cut_point at_last_start = [](const section_reading& r) { return r.last_start(); };
  const cut_case cases[] = {
      {".debug_info", "at a DIE at 77% of it",
       [](const section_reading& r) { return r.boundary_at_most(r.size * 77 / 100); }, true},
      {".debug_info", "inside the last unit's length",
       [](const section_reading& r) { return r.last_start() + 2; }, false},
      {".debug_info", "inside the last unit's header",
       [](const section_reading& r) { return r.last_start() + 7; }, false},
      {".debug_info", "inside the last unit's first DIE",
       [](const section_reading& r) { return r.boundary_after(r.last_start()) + 1; }, false},
      {".debug_info", "before its last byte", before_last_byte, true},
      // The units after the cut are simply gone: only the address-range sets that name them tell.
      {".debug_info", "between its last two units", at_last_start, true, cut_case::with_address_ranges},
      {".debug_info", "to nothing", to_nothing, true},
      {".debug_abbrev", "inside the last table",
       [](const section_reading& r) { return r.last_start() + 3; }, false},
      {".debug_abbrev", "at the last table's first byte", at_last_start, false},
      {".debug_abbrev", "before its last byte", before_last_byte, false},
      {".debug_abbrev", "to nothing", to_nothing, true},
      {".debug_str", "inside a string at 50% of it",
       [](const section_reading& r) { return r.start_before(r.size / 2) + 1; }, true},
      {".debug_str", "at the first byte of a string from 50% of it on",
       [](const section_reading& r) { return r.start_from(r.size / 2); }, true},
      {".debug_str", "before its last byte", before_last_byte, true},
      {".debug_str", "to nothing", to_nothing, true},
      {".debug_line", "at an opcode in the middle of the last program's opcodes",
       [](const section_reading& r) {
         const std::uint32_t first = r.boundary_after(r.last_start());
         return r.boundary_at_most(first + (r.size - first) / 2);
       },
       true},
      {".debug_line", "inside the last program's length",
       [](const section_reading& r) { return r.last_start() + 2; }, false},
      {".debug_line", "inside the last program's header",
       [](const section_reading& r) { return r.last_start() + 7; }, false},
      {".debug_line", "at the last program's first byte", at_last_start, true},
      {".debug_line", "before its last byte, in an opcode", before_last_byte, true},
      {".debug_line", "to nothing", to_nothing, true},
      {".debug_frame", "in the middle of the last entry",
       [](const section_reading& r) { return r.last_start() + (r.size - r.last_start()) / 2; },
       true},
      {".debug_frame", "inside the last entry's length",
       [](const section_reading& r) { return r.last_start() + 2; }, true},
      {".debug_frame", "before its last byte", before_last_byte, true},
      {".debug_loc", "inside the first entry of the last list",
       [](const section_reading& r) { return r.last_start() + 3; }, true},
      {".debug_loc", "inside the last expression of the last list",
       [](const section_reading& r) { return r.boundary_after(r.last_start()) - 1; }, true},
      {".debug_loc", "before the end-of-list entry of the last list",
       [](const section_reading& r) { return r.boundary_after(r.last_start()); }, true},
      {".debug_loc", "at the first byte of a list from 10% of it on",
       [](const section_reading& r) { return r.start_from(r.size / 10); }, true},
      {".debug_loc", "at the last list's first byte", at_last_start, true},
      {".debug_loc", "before its last byte", before_last_byte, true},
      {".debug_loc", "to nothing", to_nothing, true},
      {".debug_ranges", "inside the first pair of the last list",
       [](const section_reading& r) { return r.last_start() + 3; }, true, cut_case::with_range_lists},
      {".debug_ranges", "inside the second pair of the list before the last",
       [](const section_reading& r) { return r.starts.at(r.starts.size() - 2) + 16 + 3; }, true,
       cut_case::with_range_lists},
      {".debug_ranges", "before the end-of-list entry of the last list",
       [](const section_reading& r) { return r.boundary_after(r.last_start()); }, true, cut_case::with_range_lists},
      {".debug_ranges", "at the last list's first byte", at_last_start, true},
      {".debug_ranges", "before its last byte", before_last_byte, true},
      {".debug_ranges", "to nothing", to_nothing, true},
      // Nothing names an address-range set: only a set its end cuts shows.
      {".debug_aranges", "inside the last set's header", [](const section_reading& r) { return r.last_start() + 5; },
       true, cut_case::with_address_ranges},
      {".debug_aranges", "inside the last set's ranges", [](const section_reading& r) { return r.size - 9; }, true,
       cut_case::with_address_ranges},
  };
  // Every section of a gcc and a clang build; a range list's own pairs in every build that has
  // range lists.
  const std::vector<std::string> builds = {"gcc_x64_o2_dwarf4", "clang_x64_o2_dwarf4"};
  const std::vector<std::string> range_builds = {"gcc_x64_dwarf4", "gcc_x64_o2_dwarf4",
                                                 "clang_x64_o2_dwarf4", "gcc_x64_o2_split_dwarf4",
                                                 "clang_x64_o2_split_dwarf4"};
  // clang writes no .debug_aranges: a cut between its units leaves nothing that names them.
  const std::vector<std::string> address_range_builds = {"gcc_x64_dwarf4", "gcc_x64_o2_dwarf4"};
  std::map<std::string, dwarf_file> files;  // read once each, when a row first cuts one
  const std::string kDamaged = "File loaded, but its debug information is damaged.";
  for (const cut_case& c : cases) {
    const std::vector<std::string>& row_builds = c.builds == cut_case::with_range_lists      ? range_builds
                                                 : c.builds == cut_case::with_address_ranges ? address_range_builds
                                                                                             : builds;
    for (const std::string& fixture : row_builds) {
      SCOPED_TRACE(fixture + ": " + c.section + " cut " + c.where);
      const std::string elf = test::fixture_path(fixture);
      if (!std::ifstream(elf).good()) continue;
      if (files.count(fixture) == 0) files.emplace(fixture, read_dwarf_file(elf));
      const dwarf_file& file = files.at(fixture);
      const section_reading& r = file.sections.at(c.section);
      ASSERT_FALSE(r.starts.empty());
      const std::uint32_t cut = c.cut(r);
      ASSERT_LT(cut, r.size);
      test::write_bytes(path("cut.elf"), with_section_cut(file, r, cut));
      texts().clear();
      EXPECT_EQ(load_debug_file_with_report(path("cut.elf"), LOAD_OBJECT_AND_DEBUG), c.rest_loads);
      const std::vector<std::string> lines = status_lines();
      const std::string expected = damage_line(c.section, r, cut);
      const auto said = std::find(lines.begin(), lines.end(), expected);
      ASSERT_NE(said, lines.end()) << expected << "\n" << joined();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) {
                                return l.find(" is damaged: ") != std::string::npos;
                              }),
                1)
          << joined();
      EXPECT_LT(said - lines.begin() + 1, static_cast<std::ptrdiff_t>(lines.size()));
      EXPECT_EQ(lines.back(), c.rest_loads ? kDamaged : "Error during load.");
      // A cut is no failure of memory.
      for (const std::string& l : lines) EXPECT_EQ(l.find("Memory allocation"), std::string::npos) << l;
      // A load that asked for no debug information neither reads nor judges it.
      texts().clear();
      EXPECT_TRUE(load_debug_file_with_report(path("cut.elf"), LOAD_OBJECT_RECORDS)) << joined();
      EXPECT_GT(get_stored_object_bytes(), 0U);
      const std::vector<std::string> object_lines = status_lines();
      for (const std::string& l : object_lines) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
      EXPECT_EQ(object_lines.back(), "File loaded properly.");
    }
  }
  for (const auto& [fixture, file] : files) {
    SCOPED_TRACE(fixture + " uncut");
    texts().clear();
    ASSERT_TRUE(load_debug_file_with_report(test::fixture_path(fixture), LOAD_OBJECT_AND_DEBUG));
    const std::vector<std::string> lines = status_lines();
    EXPECT_EQ(lines.back(), "File loaded properly.");
    for (const std::string& l : lines) EXPECT_EQ(l.find(" is damaged"), std::string::npos) << l;
  }
}

// The parts of an ELF file as readelf places them, in the order the load meets them.
struct file_layout {
  std::uint64_t size = 0;
  std::uint64_t header_size = 0;
  std::uint64_t section_table = 0, section_table_size = 0, section_entry = 0;
  std::uint64_t program_table = 0, program_table_size = 0;
  std::uint32_t names_index = 0;
  struct section {
    std::uint32_t index;
    std::string name, type;
    std::uint64_t offset, size;
  };
  std::vector<section> sections;
  struct segment {
    std::uint32_t index;
    std::uint64_t offset, address, size;
  };
  std::vector<segment> loads;  // by address
};

file_layout read_file_layout(const std::string& elf) {
  file_layout l;
  l.size = std::filesystem::file_size(elf);
  const std::string headers = test::tool_output(QDX_READELF, "-hSlW", elf);
  auto number = [&headers](const char* pattern) { return std::stoull(first_match(headers, pattern)); };
  l.header_size = number(R"(Size of this header: +(\d+))");
  l.section_table = number(R"(Start of section headers: +(\d+))");
  l.section_entry = number(R"(Size of section headers: +(\d+))");
  l.section_table_size = l.section_entry * number(R"(Number of section headers: +(\d+))");
  l.program_table = number(R"(Start of program headers: +(\d+))");
  l.program_table_size = number(R"(Size of program headers: +(\d+))") * number(R"(Number of program headers: +(\d+))");
  l.names_index = static_cast<std::uint32_t>(number(R"(Section header string table index: +(\d+))"));
  const std::regex section_line(R"(\[\s*(\d+)\] (\S+) +(\w+) +[0-9a-f]+ ([0-9a-f]+) ([0-9a-f]+))");
  for (auto it = std::sregex_iterator(headers.begin(), headers.end(), section_line); it != std::sregex_iterator(); ++it)
    l.sections.push_back({static_cast<std::uint32_t>(std::stoul((*it)[1].str())), (*it)[2].str(), (*it)[3].str(),
                          std::stoull((*it)[4].str(), nullptr, 16), std::stoull((*it)[5].str(), nullptr, 16)});
  const std::regex program_line(R"(\n  (\w+) +0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x[0-9a-f]+ )");
  std::uint32_t index = 0;
  for (auto it = std::sregex_iterator(headers.begin(), headers.end(), program_line); it != std::sregex_iterator();
       ++it, ++index)
    if ((*it)[1].str() == "LOAD" && std::stoull((*it)[4].str(), nullptr, 16) != 0)
      l.loads.push_back({index, std::stoull((*it)[2].str(), nullptr, 16), std::stoull((*it)[3].str(), nullptr, 16),
                         std::stoull((*it)[4].str(), nullptr, 16)});
  std::stable_sort(l.loads.begin(), l.loads.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  return l;
}

std::string file_cut_line(const std::string& what, std::uint64_t offset, std::uint64_t size, std::uint64_t end,
                          bool plural = false) {
  const std::string verb = offset >= end ? (plural ? ", lie beyond" : ", lies beyond")
                                         : (plural ? ", run past" : ", runs past");
  return "ERROR - The file is cut short: " + what + ", " + std::to_string(size) + " bytes at file offset " +
         hex8(static_cast<std::uint32_t>(offset)) + verb + " its end at file offset " +
         hex8(static_cast<std::uint32_t>(end)) + ".";
}

// The line a file ending at `end` gets: the part its end falls in, of those its headers still
// place (the header tables, the sections holding bytes of the file where the section header table
// is whole, named where the section names are, the loadable segments where the program header
// table is whole): the smallest whose bytes straddle the end, else, where the end falls between
// parts, the first wholly beyond it. Empty when the end cuts none.
std::string first_cut_part(const file_layout& l, std::uint64_t end) {
  constexpr std::uint64_t kIdentification = 16;
  if (end < kIdentification) return file_cut_line("the ELF identification", 0, kIdentification, end);
  if (end < l.header_size) return file_cut_line("the ELF header", 0, l.header_size, end);
  struct part {
    std::string what;
    std::uint64_t offset, size;
    bool plural = false;
  };
  auto in_file = [end](std::uint64_t offset, std::uint64_t size) { return offset + size <= end; };
  std::vector<part> parts = {{"the program header table", l.program_table, l.program_table_size},
                             {"the section header table", l.section_table, l.section_table_size}};
  if (in_file(l.section_table, l.section_table_size)) {
    const auto names = std::find_if(l.sections.begin(), l.sections.end(),
                                    [&l](const auto& s) { return s.index == l.names_index; });
    const bool named = names != l.sections.end() && in_file(names->offset, names->size);
    for (const auto& s : l.sections) {
      if (s.type == "NOBITS" || s.type == "NULL" || s.size == 0) continue;
      const std::string what = "section " + std::to_string(s.index) +
                               (named ? " (" + s.name + ")" : s.index == l.names_index ? " (the section names)" : "");
      parts.push_back({what, s.offset, s.size});
    }
  }
  if (in_file(l.program_table, l.program_table_size)) {
    std::vector<file_layout::segment> loads = l.loads;
    std::sort(loads.begin(), loads.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    for (const auto& g : loads)
      parts.push_back({"the bytes of the loadable segment of program header " + std::to_string(g.index), g.offset,
                       g.size, true});
  }
  const part* straddling = nullptr;
  const part* beyond = nullptr;
  for (const part& p : parts) {
    if (in_file(p.offset, p.size)) continue;
    if (p.offset < end) {
      if (straddling == nullptr || p.size < straddling->size) straddling = &p;
    } else if (beyond == nullptr || p.offset < beyond->offset ||
               (p.offset == beyond->offset && p.size < beyond->size)) {
      beyond = &p;
    }
  }
  const part* named = straddling != nullptr ? straddling : beyond;
  if (named == nullptr) return {};
  return file_cut_line(named->what, named->offset, named->size, end, named->plural);
}

// The first stretch of the file after the program header table that no section or segment holds
// and that has room for `size` bytes: the linker's padding before the code's page.
std::optional<std::uint64_t> free_room(const file_layout& l, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held = {{0, l.program_table + l.program_table_size}};
  for (const auto& s : l.sections)
    if (s.type != "NOBITS" && s.size != 0) held.emplace_back(s.offset, s.offset + s.size);
  for (const auto& g : l.loads) held.emplace_back(g.offset, g.offset + g.size);
  std::sort(held.begin(), held.end());
  std::uint64_t free_from = 0;
  for (const auto& [from, to] : held) {
    const std::uint64_t start = (free_from + 7) & ~std::uint64_t{7};
    if (from >= start + size) return start;
    free_from = std::max(free_from, to);
  }
  return std::nullopt;
}

// A file cut anywhere (every 50th of it, and at every edge of its headers, header tables and
// sections) fails its load and names the part its end falls in: first as cut, when its section
// header table, at the file's end, is gone; then with that table and the section names moved into
// the padding before the code, so the end falls inside a section the headers still place. Never
// as a memory failure, and nothing is kept of it.
TEST_F(registry, a_file_cut_anywhere_says_which_part_its_end_falls_in) {
  for (const std::string fixture : {"gcc_x64_o2_dwarf4", "clang_x64_o2_dwarf4"}) {
    const std::string elf = test::fixture_path(fixture);
    if (!std::ifstream(elf).good()) continue;
    const std::vector<std::uint8_t> whole = test::read_bytes(elf);
    const file_layout l = read_file_layout(elf);
    ASSERT_EQ(l.size, whole.size());
    ASSERT_FALSE(l.sections.empty());
    const auto names = std::find_if(l.sections.begin(), l.sections.end(),
                                    [&l](const auto& s) { return s.index == l.names_index; });
    ASSERT_NE(names, l.sections.end());
    const std::optional<std::uint64_t> room = free_room(l, l.section_table_size + names->size);
    ASSERT_TRUE(room) << "no padding to move the section headers into";
    file_layout moved = l;
    moved.section_table = *room;
    std::find_if(moved.sections.begin(), moved.sections.end(), [&l](const auto& s) {
      return s.index == l.names_index;
    })->offset = *room + l.section_table_size;
    std::vector<std::uint8_t> moved_bytes = whole;
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(l.section_table), l.section_table_size,
                moved_bytes.begin() + static_cast<std::ptrdiff_t>(*room));
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(names->offset), names->size,
                moved_bytes.begin() + static_cast<std::ptrdiff_t>(*room + l.section_table_size));
    auto put64 = [&moved_bytes](std::uint64_t at, std::uint64_t v) {
      for (std::size_t i = 0; i < 8; ++i) moved_bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    };
    constexpr std::size_t kSectionTableField = 0x28;
    constexpr std::size_t kSectionOffsetField = 0x18;
    put64(kSectionTableField, *room);
    put64(*room + l.names_index * l.section_entry + kSectionOffsetField, *room + l.section_table_size);
    const std::uint64_t moved_end = *room + l.section_table_size + names->size;
    std::set<std::uint64_t> ends = {0, 3, 4, 15, 16, l.header_size - 1, l.header_size};
    for (std::uint64_t k = 1; k < 50; ++k) ends.insert(l.size * k / 50);
    for (std::uint64_t at = l.section_table; at <= l.section_table + l.section_table_size; at += l.section_entry) {
      ends.insert(at);
      ends.insert(at + 1);
    }
    ends.insert(l.program_table + l.program_table_size - 1);
    for (const auto& s : l.sections)
      for (std::uint64_t at : {s.offset, s.offset + 1, s.offset + s.size - 1, s.offset + s.size}) ends.insert(at);
    for (const std::uint64_t end : ends) {
      if (end >= l.size) continue;
      for (const bool headers_moved : {false, true}) {
        // The moved headers must stay in the file.
        if (headers_moved && end < moved_end) continue;
        SCOPED_TRACE(fixture + " cut at " + std::to_string(end) + (headers_moved ? ", section headers moved" : ""));
        const std::vector<std::uint8_t>& from = headers_moved ? moved_bytes : whole;
        const std::vector<std::uint8_t> cut(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(end));
        test::write_bytes(path("cut.elf"), cut);
        texts().clear();
        const bool loaded = load_debug_file_with_report(path("cut.elf"), LOAD_OBJECT_AND_DEBUG);
        const std::vector<std::string> lines = status_lines();
        for (const std::string& line : lines) EXPECT_EQ(line.find("Memory allocation"), std::string::npos) << line;
        const std::string expected = first_cut_part(headers_moved ? moved : l, end);
        if (end < 4) {
          EXPECT_FALSE(loaded);
          EXPECT_EQ(lines, (std::vector<std::string>{"Error (" + path("cut.elf") + ") : File not found -or- Unknown file type.",
                                                     "Error during load."}));
          continue;
        }
        if (expected.empty()) {
          // The end cuts nothing the headers place: only what lay after all of it is gone.
          EXPECT_TRUE(loaded) << joined();
          continue;
        }
        EXPECT_FALSE(loaded);
        ASSERT_GE(lines.size(), 3U) << joined();
        EXPECT_EQ(lines[lines.size() - 3], expected) << joined();
        EXPECT_EQ(lines[lines.size() - 2], "Error Loading Elf/Dware : Object Data Out of Range 1.");
        EXPECT_EQ(lines.back(), "Error during load.");
        // A file refused at detection leaves the last load's records; one refused at its open, none.
        if (end >= l.header_size) {
          EXPECT_EQ(get_stored_object_bytes(), 0U) << "nothing of a file cut short is kept";
        }
      }
    }
  }
}

// A unit made with -gsplit-dwarf keeps its DIEs in a .dwo file, which no load reads: a load asked
// for debug information says so, naming the first file as readelf does (a relative name joined to
// its unit's compilation directory, as the file is opened), before its counts; one that asked only
// for object records says nothing of it.
TEST_F(registry, debug_information_in_dwo_files_is_said_not_loaded) {
  const std::string elf = test::fixture_path("gcc_x64_gsplit_dwarf4");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  const std::string info = test::tool_output(QDX_READELF, "--debug-dump=info", elf);
  const std::regex dwo_name(R"(DW_AT_GNU_dwo_name *: (?:\(indirect string, offset: (?:0x)?[0-9a-f]+\): )?(\S+))");
  std::vector<std::string> files;
  for (auto it = std::sregex_iterator(info.begin(), info.end(), dwo_name); it != std::sregex_iterator(); ++it)
    files.push_back((*it)[1].str());
  ASSERT_EQ(files.size(), 2U) << "one per unit of the fixture";
  const std::string comp_dir =
      first_match(info, R"(DW_AT_comp_dir *: (?:\(indirect string, offset: (?:0x)?[0-9a-f]+\): )?(\S+))");
  ASSERT_EQ(files.front().front(), '/') << "gcc names the file as it wrote it";
  // The same file with the first name made relative, as a build run from its directory writes it.
  const std::string relative = files.front().substr(files.front().rfind('/') + 1);
  std::vector<std::uint8_t> bytes = test::read_bytes(elf);
  const std::string stored = files.front() + '\0';
  const auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
  ASSERT_NE(at, bytes.end());
  std::copy(relative.c_str(), relative.c_str() + relative.size() + 1, at);
  test::write_bytes(path("relative.elf"), bytes);
  for (const auto& [file, first] :
       {std::pair{elf, files.front()}, std::pair{path("relative.elf"), comp_dir + "/" + relative}}) {
    const std::string note =
        short_string("WARNING - The debug information of 2 compilation units is in separate .dwo files, which are not "
                     "read: only their line records are loaded. The first is " + first + ".")
            .str();
    for (const std::uint8_t mode : {LOAD_OBJECT_AND_DEBUG, LOAD_DEBUG_INFORMATION, LOAD_OBJECT_RECORDS}) {
      SCOPED_TRACE(file + ", mode " + std::to_string(mode));
      texts().clear();
      ASSERT_TRUE(load_debug_file_with_report(file, mode));
      const std::vector<std::string> lines = status_lines();
      const auto said = std::find(lines.begin(), lines.end(), note);
      if (mode == LOAD_OBJECT_RECORDS) {
        EXPECT_EQ(said, lines.end()) << joined();
      } else {
        ASSERT_NE(said, lines.end()) << note << "\n" << joined();
        EXPECT_LT(said - lines.begin(), static_cast<std::ptrdiff_t>(lines.size()) - 4) << "before the counts";
        EXPECT_GT(get_debug_line_count(), 0U) << "the line records are loaded";
      }
      EXPECT_EQ(lines.back(), "File loaded properly.");
    }
  }
}

}  // namespace
}  // namespace qdx

namespace qdx {
namespace {

TEST_F(registry, hloadmap_loads_debug_information_alone) {
  write_program("prog.s19", "prog.map");
  set_debug_info_active(0);
  execute_command_line("HLOADMAP " + path("prog.s19"));
  EXPECT_EQ(debug_info_active(), 1);
  EXPECT_EQ(get_debug_symbol_count(), 3U);
  EXPECT_EQ(get_stored_object_bytes(), 0U);
  EXPECT_EQ(status_lines().back(), "File loaded properly.");
}

// Types in .debug_types are not read: a load asked for debug information says so before its
// counts, and what has one of them is untyped.
TEST_F(registry, types_in_type_units_are_said_not_loaded) {
  const std::string elf = test::fixture_path("gcc_x64_type_units_dwarf4");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  ASSERT_NE(test::tool_output(QDX_READELF, "-S", elf).find(".debug_types"), std::string::npos);
  const std::string note =
      "WARNING - The types in .debug_types are not read: objects and members of those types are untyped.";
  for (const std::uint8_t mode : {LOAD_OBJECT_AND_DEBUG, LOAD_DEBUG_INFORMATION, LOAD_OBJECT_RECORDS}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    texts().clear();
    ASSERT_TRUE(load_debug_file_with_report(elf, mode));
    const std::vector<std::string> lines = status_lines();
    const auto said = std::find(lines.begin(), lines.end(), note);
    if (mode == LOAD_OBJECT_RECORDS) {
      EXPECT_EQ(said, lines.end()) << joined();
    } else {
      ASSERT_NE(said, lines.end()) << joined();
      EXPECT_LT(said - lines.begin(), static_cast<std::ptrdiff_t>(lines.size()) - 4) << "before the counts";
    }
    EXPECT_EQ(lines.back(), "File loaded properly.");
  }
}

// A symbol table that cannot be read whole is said, as readelf lays it out, and the load goes on
// to say it is damaged: what only it places (an object declared, and defined where no debug
// information describes it) is not available, never read as a number.
TEST_F(registry, a_damaged_symbol_table_is_said_and_places_nothing) {
  const std::string elf = test::fixture_path("gcc_x64_dwarf4_declared");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  const std::string headers = test::tool_output(QDX_READELF, "-hSW", elf);
  const std::size_t table = std::stoul(first_match(headers, R"(Start of section headers: +(\d+))"));
  const std::size_t entry = std::stoul(first_match(headers, R"(Size of section headers: +(\d+))"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(headers, m, std::regex(R"(\[\s*(\d+)\] \.symtab +SYMTAB +[0-9a-f]+ ([0-9a-f]+) ([0-9a-f]+))")));
  const std::size_t index = std::stoul(m[1]);
  const std::size_t offset = hex_number(m[2]);
  const std::size_t size = hex_number(m[3]);
  auto index_of = [&](const char* name) {
    std::smatch n;
    EXPECT_TRUE(std::regex_search(headers, n, std::regex(std::string(R"(\[\s*(\d+)\] \)") + name + " ")));
    return n.empty() ? std::size_t{0} : std::stoul(n[1]);
  };
  const std::size_t strtab = index_of(".strtab");
  const std::size_t shstrtab = index_of(".shstrtab");
  const std::vector<std::uint8_t> original = test::read_bytes(elf);
  const std::size_t header = table + index * entry;
  const std::string section = "section " + std::to_string(index) + " (.symtab)";
  const std::string strings = "section " + std::to_string(strtab) + " (.strtab)";
  const std::size_t locals = get(original, header + 0x2C, 4);
  ASSERT_GT(locals, 2U);
  // Entries whose name is not the empty one at offset 0, as readelf -s lists them.
  std::size_t names_past_first = 0;
  for (std::size_t at = offset; at < offset + size; at += 24) names_past_first += get(original, at, 4) > 0 ? 1 : 0;
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string said;
  } cases[] = {
      {"link", [&](auto& b) { put(b, header + 0x28, 4, 999); }, section + ": its link 999 names no string table"},
      {"other strings", [&](auto& b) { put(b, header + 0x28, 4, shstrtab); },
       section + ": its link " + std::to_string(shstrtab) + " names another string table than .strtab (" +
           std::to_string(strtab) + ")"},
      {"entry size", [&](auto& b) { put(b, header + 0x38, 8, 0); }, section + ": its entries are 0 bytes long, not 24"},
      {"size", [&](auto& b) { put(b, header + 0x20, 8, size - 7); },
       section + ": its " + std::to_string(size - 7) + " bytes are no whole number of entries"},
      // Cut among the locals, by whole entries: fewer than sh_info counts.
      {"cut", [&](auto& b) { put(b, header + 0x20, 8, 48); },
       section + ": it holds 2 entries, fewer than the " + std::to_string(locals) + " local ones its header counts"},
      {"emptied", [&](auto& b) { put(b, header + 0x20, 8, 0); },
       section + ": it holds 0 entries, fewer than the " + std::to_string(locals) + " local ones its header counts"},
      {"names", [&](auto& b) { for (std::size_t at = offset; at < offset + size; at += 24) put(b, at, 4, 0xFFFFFFF0); },
       section + ": " + std::to_string(size / 24) + " of its names lie outside its string table, " + strings},
      // One bad name makes the rest suspect too.
      {"one name", [&](auto& b) { put(b, offset + 24, 4, 0x7FFFFFF0); },
       section + ": 1 of its names lie outside its string table, " + strings},
      // The string table cut short: the names past its new end.
      {"strings cut", [&](auto& b) { put(b, table + strtab * entry + 0x20, 8, 1); },
       section + ": " + std::to_string(names_past_first) + " of its names lie outside its string table, " + strings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = original;
    c.damage(bytes);
    test::write_bytes(path("damaged.elf"), bytes);
    texts().clear();
    ASSERT_TRUE(load_debug_file_with_report(path("damaged.elf"), LOAD_DEBUG_INFORMATION));
    const std::vector<std::string> lines = status_lines();
    const std::string expected =
        "WARNING - The symbol table is damaged, " + c.said + ": what only it places is not available.";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << joined();
    EXPECT_EQ(lines.back(), "File loaded, but its debug information is damaged.");
    const debug_symbol_record* eab = find_symbol_by_name(active_context(), "eab", 0, 0);
    ASSERT_NE(eab, nullptr);
    EXPECT_EQ(eab->attribute, LOCATION_UNAVAILABLE);
    // Outside every unit the external cab is meant, placed or not, never the other unit's static.
    const debug_symbol_record* cab = find_symbol_by_name(active_context(), "cab", 0, 0);
    ASSERT_NE(cab, nullptr);
    EXPECT_EQ(cab->attribute, LOCATION_UNAVAILABLE);
  }
  texts().clear();
  ASSERT_TRUE(load_debug_file_with_report(elf, LOAD_DEBUG_INFORMATION));
  for (const std::string& line : status_lines()) EXPECT_EQ(line.find("symbol table"), std::string::npos) << line;
  EXPECT_EQ(status_lines().back(), "File loaded properly.");
}

// A symbol table's object is a place only where the program has one: in a section it loads or at
// an absolute value that fits in 32 bits and that no linker leaves for what it dropped. Elsewhere
// a declared object it would place is not available, never at the value cut or read as 0.
TEST_F(registry, a_symbol_table_object_with_no_place_in_the_program_places_nothing) {
  const std::string elf = test::fixture_path("gcc_x64_dwarf4_declared");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  const std::string sections = test::tool_output(QDX_READELF, "-SW", elf);
  const std::string symbols = test::tool_output(QDX_READELF, "-sW", elf);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sections, m, std::regex(R"(\.symtab +SYMTAB +[0-9a-f]+ ([0-9a-f]+) )")));
  const std::size_t table = hex_number(m[1]);
  ASSERT_TRUE(std::regex_search(sections, m, std::regex(R"(\[\s*(\d+)\] \.comment )")));
  const std::uint64_t comment = std::stoul(m[1]);
  auto entry_of = [&](const char* row) {
    std::smatch n;
    EXPECT_TRUE(std::regex_search(symbols, n, std::regex(std::string(R"((\d+): )") + row)));
    return n.empty() ? std::size_t{0} : table + 24 * std::stoul(n[1]);
  };
  // eab an absolute address, cab an object of .data (the global one; a unit has a static cab).
  const std::size_t eab = entry_of(R"(0+1234 +0 NOTYPE +GLOBAL +DEFAULT +ABS eab\b)");
  const std::size_t cab = entry_of(R"([0-9a-f]+ +4 OBJECT +GLOBAL +DEFAULT +3 cab\b)");
  const std::vector<std::uint8_t> original = test::read_bytes(elf);
  const struct {
    const char* what;
    std::size_t entry;
    std::size_t field;  // st_value 8, st_shndx 6
    std::size_t width;
    std::uint64_t value;
  } cases[] = {
      {"all ones", eab, 8, 8, 0xFFFFFFFF},
      {"all ones but the last bit", eab, 8, 8, 0xFFFFFFFE},
      {"past 32 bits", eab, 8, 8, 0x123456789},
      {"in a section not loaded", cab, 6, 2, comment},
      {"in no section there is", cab, 6, 2, 200},
  };
  const char* names[] = {"eab", "cab"};
  // Where memory starts at 0 (the first segment moved there), 0 is a place too.
  const std::size_t first_segment_address = std::stoul(first_match(test::tool_output(QDX_READELF, "-hW", elf),
                                                                    R"(Start of program headers: +(\d+))")) + 16;
  ASSERT_NE(test::tool_output(QDX_READELF, "-lW", elf).find("LOAD           0x000000 0x0000000000400000"),
            std::string::npos);
  for (const bool memory_at_zero : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (memory_at_zero ? ", memory at 0" : ""));
      std::vector<std::uint8_t> bytes = original;
      put(bytes, c.entry + c.field, c.width, c.value);
      if (memory_at_zero) put(bytes, first_segment_address, 8, 0);
      test::write_bytes(path("placed.elf"), bytes);
      texts().clear();
      ASSERT_TRUE(load_debug_file_with_report(path("placed.elf"), LOAD_DEBUG_INFORMATION)) << joined();
      const debug_symbol_record* changed = find_symbol_by_name(active_context(), names[c.entry == cab], 0, 0);
      ASSERT_NE(changed, nullptr);
      EXPECT_EQ(changed->attribute, LOCATION_UNAVAILABLE);
      const debug_symbol_record* other = find_symbol_by_name(active_context(), names[c.entry != cab], 0, 0);
      ASSERT_NE(other, nullptr);
      EXPECT_NE(other->attribute, LOCATION_UNAVAILABLE);
    }
  }
}

// A program whose symbol table names no function (an assembly program's labels have no type)
// still has its objects and addresses placed by it.
TEST_F(registry, a_symbol_table_without_functions_still_places_declared_objects) {
  const std::string elf = test::fixture_path("gcc_x64_dwarf4_declared");
  if (!std::ifstream(elf).good()) GTEST_SKIP() << "no gcc fixture";
  const std::string headers = test::tool_output(QDX_READELF, "-SW", elf);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(headers, m, std::regex(R"(\.symtab +SYMTAB +[0-9a-f]+ ([0-9a-f]+) ([0-9a-f]+))")));
  const std::size_t offset = hex_number(m[1]);
  const std::size_t size = hex_number(m[2]);
  std::vector<std::uint8_t> bytes = test::read_bytes(elf);
  constexpr std::uint8_t kFunction = 2;
  // st_info, the fifth byte of each 24-byte entry: STT_FUNC becomes STT_NOTYPE.
  for (std::size_t at = offset + 4; at < offset + size; at += 24)
    if ((bytes.at(at) & 0xF) == kFunction) bytes[at] &= 0xF0;
  test::write_bytes(path("untyped.elf"), bytes);
  ASSERT_NE(test::tool_output(QDX_READELF, "-sW", elf).find(" FUNC "), std::string::npos);
  ASSERT_EQ(test::tool_output(QDX_READELF, "-sW", path("untyped.elf")).find(" FUNC "), std::string::npos);
  texts().clear();
  ASSERT_TRUE(load_debug_file_with_report(path("untyped.elf"), LOAD_DEBUG_INFORMATION)) << joined();
  const debug_symbol_record* eab = find_symbol_by_name(active_context(), "eab", 0, 0);
  ASSERT_NE(eab, nullptr);
  EXPECT_NE(eab->attribute, LOCATION_UNAVAILABLE);
  EXPECT_EQ(eab->address, 0x1234U);
}

}  // namespace
}  // namespace qdx
