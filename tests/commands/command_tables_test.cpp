#include "commands/command_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands/tokenizer.h"
#include "core/short_string.h"
#include "core/status.h"
#include "core/trace_capture.h"
#include "fresh_library.h"

namespace qdx {
namespace {

struct table_entry {
  const char* name;
  std::int32_t code;
};

// Every row of both tables, in table order.
const table_entry kSpecificRows[] = {
    {"_G", 0},
    {"_GO", 0},
    {"_RUN", 0},
    {"_HGO", 1},
    {"_BR", 2},
    {"_HLOAD", 4},
    {"_LOAD", 4},
    {"_GOTIL", 9},
    {"_ST", 10},
    {"_STEP", 10},
    {"_T", 10},
    {"_BF", 11},
    {"_FILL", 11},
    {"_BF.B", 11},
    {"_FILL.B", 11},
    {"_TRACE", 12},
    {"_STEPTIL", 13},
    {"_SYSTEMDATA", 14},
    {"_RESET", 16},
    {"_HST", 17},
    {"_HT", 17},
    {"_HSTEP", 17},
    {"_LPT1", 21},
    {"_LPT2", 22},
    {"_LPT3", 23},
    {"_GOTILROM", 24},
    {"_WATCHDOG", 29},
    {"_STEPFOR", 34},
    {"_HSTEPFOR", 35},
    {"_CSTEPFOR", 35},
    {"_VERIFY", 36},
    {"_NOBR", 40},
    {"_TIME", 41},
    {"_LOADALL", 42},
    {"_PC", 48},
    {"_A2", 70},
    {"_B2", 71},
    {"_C2", 72},
    {"_D2", 73},
    {"_A0", 74},
    {"_A1", 75},
    {"_B0", 76},
    {"_B1", 77},
    {"_C0", 78},
    {"_C1", 79},
    {"_D0", 80},
    {"_D1", 81},
    {"_Y0", 82},
    {"_Y1", 83},
    {"_X0", 84},
    {"_N3", 85},
    {"_M01", 86},
    {"_OMR", 87},
    {"_SR", 88},
    {"_LC", 89},
    {"_LC2", 90},
    {"__PC", 91},
    {"_FIRA", 92},
    {"_R0", 93},
    {"_R1", 94},
    {"_R2", 95},
    {"_R3", 96},
    {"_R4", 97},
    {"_R5", 98},
    {"_N", 99},
    {"_SP", 100},
    {"_LA", 101},
    {"_LA2", 102},
    {"_HWS0", 103},
    {"_HWS1", 104},
    {"_COUNT", 110},
    {"_COUNTER", 111},
    {"_SERIAL", 140},
    {"_SERIALON", 141},
    {"_SERIALOFF", 142},
    {"_LOADV", 144},
    {"_ASCIIF3", 188},
    {"_ASCIIF6", 189},
    {"_RUNNING", 192},
    {"_GOEXIT", 193},
    {"_LOAD_BIN", 196},
    {"_LOADV_BIN", 197},
    {"_R", 200},
    {"_BGND_TIME", 201},
    {"_QUIET", 208},
    {"_IO_DELAY_CNT", 209},
    {"_DUMP_TRACE", 211},
    {"_BF.W", 212},
    {"_FILL.W", 212},
    {"_BF.L", 213},
    {"_FILL.L", 213},
    {"_SS", 214},
    {"VER", 319},
    {"VERSION", 319},
    {"RESET_DELAY", 320},
    {"_CAPTURE", 406},
    {"_CAPTUREOFF", 407},
    {"_SHOWTRACE", 410},
    {"_LPT4", 424},
    {"_LPT5", 425},
    {"_TEST1", 500},
    {"_TEST2", 501},
    {"_TEST3", 502},
    {"_PCI1", 511},
    {"_PCI2", 512},
    {"_PCI3", 513},
    {"_PCI4", 514},
    {"_PCI5", 515},
    {"_PCI6", 516},
    {"_PCI_DELAY", 517},
    {"_LPTADDR", 530},
    {"_SYNCH", 552},
    {"CONFIRMUNSECURE", 559},
};

const table_entry kGeneralRows[] = {
    {"_SHOWCODE", 1180},   {"_SHOWCODE1", 1180}, {"_SHOWCODE2", 1180},
    {"_SHOWCODE3", 1180},  {"_SHOWCODE4", 1180}, {"_CODE", 1180},
    {"_CODE1", 1180},      {"_CODE2", 1180},     {"_CODE3", 1180},
    {"_CODE4", 1180},      {"_DASM", 1181},      {"_MACROSTOP", 1182},
    {"_VIDEOMODE", 1183},  {"_SCRIPT", 1184},    {"_MACRO", 1184},
    {"_MACS", 1184},       {"_LISTON", 1185},    {"_LISTOFF", 1186},
    {"_MAP", 1187},        {"_SHOWMAP", 1187},   {"_CLEARSYMBOL", 1188},
    {"_NOSYMBOL", 1188},   {"_CLEARMAP", 1189},  {"_NOMAP", 1189},
    {"_REM", 1190},        {"_BELL", 1191},      {"_QUIT", 1192},
    {"_EXIT", 1192},       {"_HELP", 1193},      {"_VAR.B", 1194},
    {"_VAR.W", 1195},      {"_VAR.L", 1196},     {"_VAR.S", 1197},
    {"_SYMBOL", 1198},     {"_LOADMAP", 1199},   {"_WHEREIS", 1200},
    {"_CLEARVAR", 1201},   {"_INFO", 1202},      {"_EVAL", 1205},
    {"_TEST", 1209},       {"_DUMP", 1210},      {"_DUMP.B", 1210},
    {"_DUMP.W", 1211},     {"_DUMP.L", 1212},    {"_MD", 1213},
    {"_SHOW", 1213},       {"_LF", 1214},        {"_LOGFILE", 1214},
    {"_MACROSTART", 1215}, {"_MACROEND", 1216},  {"_SHOWPC", 1217},
    {"_SHOWPC1", 1217},    {"_SHOWPC2", 1217},   {"_SHOWPC3", 1217},
    {"_SHOWPC4", 1217},    {"_LOADDESK", 1220},  {"_MD1", 1221},
    {"_MDF3", 1221},       {"_SHOWF3", 1221},    {"_MD2", 1222},
    {"_MDF6", 1222},       {"_SHOWF6", 1222},    {"_SYSINFO", 1224},
    {"_R", 1225},          {"R", 1225},          {"_UPLOAD_SREC", 1226},
    {"_ASM", 1227},        {"_REG", 1228},       {"_STATUS", 1228},
    {"VERSION", 1229},     {"VER", 1229},        {"__LFR", 1230},
    {"_SAVEDESK", 1231},   {"_MM", 1232},        {"_MEM", 1232},
    {"_MM.B", 1232},       {"_MMB", 1232},       {"_MEM.B", 1232},
    {"_MM.W", 1233},       {"_MMW", 1233},       {"_MEM.W", 1233},
    {"_MM.L", 1234},       {"_MML", 1234},       {"_MEM.L", 1234},
    {"_RTVAR.B", 1235},    {"_RTVARB", 1235},    {"_RTVAR.W", 1236},
    {"_RTVARW", 1236},     {"_RTVAR.L", 1237},   {"_RTVARL", 1237},
    {"_RTVAR.S", 1238},    {"_RTVARS", 1238},    {"_SNAPSHOT", 1239},
    {"_COLORS", 1240},     {"_COLOR", 1240},     {"_SOURCEPATH", 1241},
    {"_RTCAPTURE", 1242},  {"_VAR", 1243},       {"_RTVAR", 1244},
    {"__FINDVAR", 1245},   {"_BETA", 1246},      {"_DEBUG1", 1247},
    {"_DEBUGINT", 1248},   {"__TR", 1249},       {"_DELAY", 1250},
    {"_HLOADMAP", 1251},   {"_SHOWPOPUP", 1252},
};

template <std::size_t N>
std::int32_t rows_of(const table_entry (&)[N]) {
  return static_cast<std::int32_t>(N);
}

// The look-up order: first table exact, first table with the underscore added, then the same
// two for the second table.
std::int32_t expected_code(const std::string& word) {
  auto find = [&](const auto& rows, bool underscore) {
    for (const table_entry& e : rows)
      if ((underscore ? "_" + word : word) == e.name) return e.code;
    return kCommandNotFound;
  };
  for (auto code : {find(kSpecificRows, false), find(kSpecificRows, true),
                    find(kGeneralRows, false), find(kGeneralRows, true)})
    if (code != kCommandNotFound) return code;
  return kCommandNotFound;
}

std::int32_t code_of_line(const std::string& line) {
  tokenize_command_line(short_string(line));
  return command_code();
}

using command_tables = fresh_library;

TEST_F(command_tables, both_texts_load_every_row_in_order) {
  EXPECT_EQ(specific_commands_text().substr(0, 11), "^ 113^  20^");
  EXPECT_EQ(general_commands_text().substr(0, 11), "^ 107^  20^");
  ASSERT_EQ(specific_command_rows(), rows_of(kSpecificRows));
  ASSERT_EQ(general_command_rows(), rows_of(kGeneralRows));
  for (std::int32_t r = 1; r <= rows_of(kSpecificRows); ++r) {
    const table_entry& e = kSpecificRows[r - 1];
    EXPECT_EQ(specific_command_name(r).str(),
              std::string(e.name).append(16 - std::strlen(e.name), ' '));
    EXPECT_EQ(specific_command_code(r), e.code) << e.name;
  }
  for (std::int32_t r = 1; r <= rows_of(kGeneralRows); ++r) {
    const table_entry& e = kGeneralRows[r - 1];
    EXPECT_EQ(general_command_name(r).str(),
              std::string(e.name).append(16 - std::strlen(e.name), ' '));
    EXPECT_EQ(general_command_code(r), e.code) << e.name;
  }
}

TEST_F(command_tables, every_row_is_found_with_and_without_its_underscore) {
  std::vector<table_entry> all(std::begin(kSpecificRows), std::end(kSpecificRows));
  all.insert(all.end(), std::begin(kGeneralRows), std::end(kGeneralRows));
  for (const table_entry& e : all) {
    std::string name = e.name;
    EXPECT_EQ(code_of_line(name), expected_code(name)) << name;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(code_of_line(lower), expected_code(name)) << lower;
    if (name.front() == '_') {
      std::string bare = name.substr(1);
      EXPECT_EQ(code_of_line(bare), expected_code(bare)) << bare;
    }
  }
}

TEST_F(command_tables, the_first_table_shadows_the_second) {
  struct {
    const char* word;
    std::int32_t code;
  } cases[] = {
      {"R", 200},       {"_r", 200},   {"VER", 319},       {"version", 319},
      {"PC", 48},       {"_PC", 48},   {"__pc", 91},       {"_LFR", 1230},
      {"__LFR", 1230},  {"LFR", -1},   {"_FINDVAR", 1245}, {"_TR", 1249},
      {"_version", -1}, {"go", 0},     {"_GO", 0},         {"IO_DELAY_CNT", 209},
      {"mm.w", 1233},   {"bf.w", 212},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of_line(c.word), c.code) << c.word;
}

TEST_F(command_tables, rows_beyond_the_last) {
  EXPECT_EQ(specific_command_code(200), kNoSuchRowCode);
  EXPECT_EQ(specific_command_code(0), kNoSuchRowCode);
  EXPECT_EQ(general_command_name(108).str(), std::string(16, ' '));
}

TEST_F(command_tables, malformed_texts_end_the_program) {
  struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"no leading mark", "x   1^  20^_G                 0^", "0001"},
      {"count not a number", "^ 1x1^  20^_G                 0^", "0001"},
      {"no mark after count", "^   1x  20^_G                 0^", "0001"},
      {"width not a number", "^   1^  2z^_G                 0^", "0001"},
      {"no mark after width", "^   1^  20x_G                 0^", "0001"},
      {"header cut short", "^   1^  2", "0001"},
      {"negative width", "^   1^ -20^_G                 0^", "0001"},
      {"no closing mark", "^   1^  20^_G                 0x", "0002"},
      {"rows run past the end", "^   2^  20^_G                 0^", "0002"},
  };
  for (const auto& c : cases) {
    trace_capture trace;
    std::vector<table_row> list{table_row("stale")};
    std::int32_t rows = 0;
    std::int32_t width = 0;
    try {
      load_constant_array(c.text, list, rows, width);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const CommandException& e) {
      EXPECT_EQ(std::string(e.what()), kExitingApplication) << c.name;
    }
    EXPECT_TRUE(list.empty()) << c.name;
    EXPECT_TRUE(trace_capture::contains("Error " + std::string(c.error) +
                                        " in loading a Constant Array! Call TVK"))
        << c.name;
  }
  std::vector<table_row> list;
  std::int32_t rows = 0;
  std::int32_t width = 0;
  load_constant_array("^   2^   6^AB  12CD  34^", list, rows, width);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(width, 6);
  EXPECT_EQ(list[1].str(), "CD  34");
}

}  // namespace
}  // namespace qdx
