#include "commands/command_tables.h"

#include "core/msgbox.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"

namespace qdx {

namespace {

// The leading underscore is part of the stored name; the tokenizer also finds a word typed
// without it.
constexpr char kSpecificCommandsText[] =
    "^ 113^  20^"
    "_G                 0"
    "_GO                0"
    "_RUN               0"
    "_HGO               1"
    "_BR                2"
    "_HLOAD             4"
    "_LOAD              4"
    "_GOTIL             9"
    "_ST               10"
    "_STEP             10"
    "_T                10"
    "_BF               11"
    "_FILL             11"
    "_BF.B             11"
    "_FILL.B           11"
    "_TRACE            12"
    "_STEPTIL          13"
    "_SYSTEMDATA       14"
    "_RESET            16"
    "_HST              17"
    "_HT               17"
    "_HSTEP            17"
    "_LPT1             21"
    "_LPT2             22"
    "_LPT3             23"
    "_GOTILROM         24"
    "_WATCHDOG         29"
    "_STEPFOR          34"
    "_HSTEPFOR         35"
    "_CSTEPFOR         35"
    "_VERIFY           36"
    "_NOBR             40"
    "_TIME             41"
    "_LOADALL          42"
    "_PC               48"
    "_A2               70"
    "_B2               71"
    "_C2               72"
    "_D2               73"
    "_A0               74"
    "_A1               75"
    "_B0               76"
    "_B1               77"
    "_C0               78"
    "_C1               79"
    "_D0               80"
    "_D1               81"
    "_Y0               82"
    "_Y1               83"
    "_X0               84"
    "_N3               85"
    "_M01              86"
    "_OMR              87"
    "_SR               88"
    "_LC               89"
    "_LC2              90"
    "__PC              91"
    "_FIRA             92"
    "_R0               93"
    "_R1               94"
    "_R2               95"
    "_R3               96"
    "_R4               97"
    "_R5               98"
    "_N                99"
    "_SP              100"
    "_LA              101"
    "_LA2             102"
    "_HWS0            103"
    "_HWS1            104"
    "_COUNT           110"
    "_COUNTER         111"
    "_SERIAL          140"
    "_SERIALON        141"
    "_SERIALOFF       142"
    "_LOADV           144"
    "_ASCIIF3         188"
    "_ASCIIF6         189"
    "_RUNNING         192"
    "_GOEXIT          193"
    "_LOAD_BIN        196"
    "_LOADV_BIN       197"
    "_R               200"
    "_BGND_TIME       201"
    "_QUIET           208"
    "_IO_DELAY_CNT    209"
    "_DUMP_TRACE      211"
    "_BF.W            212"
    "_FILL.W          212"
    "_BF.L            213"
    "_FILL.L          213"
    "_SS              214"
    "VER              319"
    "VERSION          319"
    "RESET_DELAY      320"
    "_CAPTURE         406"
    "_CAPTUREOFF      407"
    "_SHOWTRACE       410"
    "_LPT4            424"
    "_LPT5            425"
    "_TEST1           500"
    "_TEST2           501"
    "_TEST3           502"
    "_PCI1            511"
    "_PCI2            512"
    "_PCI3            513"
    "_PCI4            514"
    "_PCI5            515"
    "_PCI6            516"
    "_PCI_DELAY       517"
    "_LPTADDR         530"
    "_SYNCH           552"
    "CONFIRMUNSECURE  559"
    "^";

constexpr char kGeneralCommandsText[] =
    "^ 107^  20^"
    "_SHOWCODE       1180"
    "_SHOWCODE1      1180"
    "_SHOWCODE2      1180"
    "_SHOWCODE3      1180"
    "_SHOWCODE4      1180"
    "_CODE           1180"
    "_CODE1          1180"
    "_CODE2          1180"
    "_CODE3          1180"
    "_CODE4          1180"
    "_DASM           1181"
    "_MACROSTOP      1182"
    "_VIDEOMODE      1183"
    "_SCRIPT         1184"
    "_MACRO          1184"
    "_MACS           1184"
    "_LISTON         1185"
    "_LISTOFF        1186"
    "_MAP            1187"
    "_SHOWMAP        1187"
    "_CLEARSYMBOL    1188"
    "_NOSYMBOL       1188"
    "_CLEARMAP       1189"
    "_NOMAP          1189"
    "_REM            1190"
    "_BELL           1191"
    "_QUIT           1192"
    "_EXIT           1192"
    "_HELP           1193"
    "_VAR.B          1194"
    "_VAR.W          1195"
    "_VAR.L          1196"
    "_VAR.S          1197"
    "_SYMBOL         1198"
    "_LOADMAP        1199"
    "_WHEREIS        1200"
    "_CLEARVAR       1201"
    "_INFO           1202"
    "_EVAL           1205"
    "_TEST           1209"
    "_DUMP           1210"
    "_DUMP.B         1210"
    "_DUMP.W         1211"
    "_DUMP.L         1212"
    "_MD             1213"
    "_SHOW           1213"
    "_LF             1214"
    "_LOGFILE        1214"
    "_MACROSTART     1215"
    "_MACROEND       1216"
    "_SHOWPC         1217"
    "_SHOWPC1        1217"
    "_SHOWPC2        1217"
    "_SHOWPC3        1217"
    "_SHOWPC4        1217"
    "_LOADDESK       1220"
    "_MD1            1221"
    "_MDF3           1221"
    "_SHOWF3         1221"
    "_MD2            1222"
    "_MDF6           1222"
    "_SHOWF6         1222"
    "_SYSINFO        1224"
    "_R              1225"
    "R               1225"
    "_UPLOAD_SREC    1226"
    "_ASM            1227"
    "_REG            1228"
    "_STATUS         1228"
    "VERSION         1229"
    "VER             1229"
    "__LFR           1230"
    "_SAVEDESK       1231"
    "_MM             1232"
    "_MEM            1232"
    "_MM.B           1232"
    "_MMB            1232"
    "_MEM.B          1232"
    "_MM.W           1233"
    "_MMW            1233"
    "_MEM.W          1233"
    "_MM.L           1234"
    "_MML            1234"
    "_MEM.L          1234"
    "_RTVAR.B        1235"
    "_RTVARB         1235"
    "_RTVAR.W        1236"
    "_RTVARW         1236"
    "_RTVAR.L        1237"
    "_RTVARL         1237"
    "_RTVAR.S        1238"
    "_RTVARS         1238"
    "_SNAPSHOT       1239"
    "_COLORS         1240"
    "_COLOR          1240"
    "_SOURCEPATH     1241"
    "_RTCAPTURE      1242"
    "_VAR            1243"
    "_RTVAR          1244"
    "__FINDVAR       1245"
    "_BETA           1246"
    "_DEBUG1         1247"
    "_DEBUGINT       1248"
    "__TR            1249"
    "_DELAY          1250"
    "_HLOADMAP       1251"
    "_SHOWPOPUP      1252"
    "^";

constexpr char kFieldMark = '^';
constexpr std::size_t kCountAt = 1;
constexpr std::size_t kWidthAt = 6;
constexpr std::size_t kNumberWidth = 4;
constexpr std::size_t kRowsAt = 11;
constexpr std::size_t kCodeWidth = 4;

struct loaded_table {
  std::vector<table_row> rows;
  std::int32_t count = 0;
  std::int32_t width = 0;
};

struct tables_state {
  loaded_table specific;
  loaded_table general;
};

constinit unit_state<tables_state> state_holder;

tables_state& st() {
  return *state_holder;
}

bool mark_at(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] == kFieldMark;
}

bool header_number(std::string_view text, std::size_t at, std::int32_t& value) {
  if (at + kNumberWidth > text.size()) return false;
  return parse_long(text.substr(at, kNumberWidth), value);
}

[[noreturn]] void constant_array_failure(std::string_view message, std::vector<table_row>& list) {
  TKMessageDlg(false, message, mt_error, 0, mb_ok);
  list.clear();
  list.shrink_to_fit();
  terminate_program();
}

command_name row_name(const loaded_table& t, std::int32_t n) {
  std::size_t name_width = t.width > static_cast<std::int32_t>(kCodeWidth)
                               ? static_cast<std::size_t>(t.width) - kCodeWidth
                               : 0;
  if (n < 1 || n > static_cast<std::int32_t>(t.rows.size()))
    return command_name(std::string(name_width, ' '));
  std::string_view row = t.rows[static_cast<std::size_t>(n - 1)].view();
  return command_name(row.substr(0, std::min(name_width, row.size())));
}

std::int32_t row_code(const loaded_table& t, std::int32_t n) {
  if (n < 1 || n > static_cast<std::int32_t>(t.rows.size())) return kNoSuchRowCode;
  std::string_view row = t.rows[static_cast<std::size_t>(n - 1)].view();
  std::int32_t code = 0;
  parse_long(row.substr(row.size() >= kCodeWidth ? row.size() - kCodeWidth : 0), code);
  return code;
}

void load_table(std::string_view text, loaded_table& t) {
  load_constant_array(text, t.rows, t.count, t.width);
}

}  // namespace

void load_constant_array(std::string_view text, std::vector<table_row>& list, std::int32_t& rows,
                         std::int32_t& width) {
  list.clear();
  rows = 0;
  width = 0;
  // A row must hold at least its code; negative numbers would walk outside the text.
  bool header_ok = mark_at(text, 0) && header_number(text, kCountAt, rows) &&
                   mark_at(text, kCountAt + kNumberWidth) && header_number(text, kWidthAt, width) &&
                   mark_at(text, kWidthAt + kNumberWidth) && rows >= 0 &&
                   width >= static_cast<std::int32_t>(kCodeWidth);
  if (!header_ok) constant_array_failure("Error 0001 in loading a Constant Array! Call TVK", list);
  std::size_t w = static_cast<std::size_t>(width);
  std::size_t end = kRowsAt + static_cast<std::size_t>(rows) * w;
  if (!mark_at(text, end))
    constant_array_failure("Error 0002 in loading a Constant Array! Call TVK", list);
  list.reserve(static_cast<std::size_t>(rows));
  for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r)
    list.emplace_back(text.substr(kRowsAt + r * w, w));
}

void load_specific_commands() {
  load_table(kSpecificCommandsText, st().specific);
}

void load_general_commands() {
  load_table(kGeneralCommandsText, st().general);
}

std::string_view specific_commands_text() {
  return kSpecificCommandsText;
}

std::string_view general_commands_text() {
  return kGeneralCommandsText;
}

std::int32_t specific_command_rows() {
  return st().specific.count;
}

std::int32_t general_command_rows() {
  return st().general.count;
}

command_name specific_command_name(std::int32_t n) {
  return row_name(st().specific, n);
}

command_name general_command_name(std::int32_t n) {
  return row_name(st().general, n);
}

std::int32_t specific_command_code(std::int32_t n) {
  return row_code(st().specific, n);
}

std::int32_t general_command_code(std::int32_t n) {
  return row_code(st().general, n);
}

void command_tables_init() {
  state_holder.create();
}

void command_tables_fini() {
  state_holder.release();
}

}  // namespace qdx
