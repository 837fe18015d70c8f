// Expressions over real files, against gdb reading the same files: an i386 program of initialised
// data at fixed addresses (DWARF 2 and DWARF 4 builds) loaded through the load driver, its data
// image behind the read hooks, and every expression of one table evaluated as a debugger user
// writes it; the address, the type and the value line compared with gdb's `print`, `print &` and
// `ptype` of the same expression. The same for the data as an S-record with a map file. Where
// this system is meant to show something else than gdb, the row says what and why, and the
// comparison checks that it does.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "debugdb/debug_context.h"
#include "debugdb/evaluation_fixtures.h"
#include "debugdb/expression_evaluator.h"
#include "debugdb/symbol_services.h"
#include "debugdb/value_format.h"
#include "fresh_library.h"
#include "loader_support.h"
#include "loaders/loader_registry.h"

namespace qdx {
namespace {

// How a value line shows the value, and so which of gdb's readings it is compared with.
enum class shown {
  number,      // "$hex" or "-$hex" against gdb's print
  real,        // scientific notation against gdb's print
  truth,       // "True"/"False" against gdb's true/false
  enumerator,  // the enumerator's name against gdb's
  pointer,     // the pointer's value against the address gdb's print gives
  address,     // the place itself (symbol kind 1) against gdb's address of the expression
  dump4,       // 4 bytes as one value, most significant first, against gdb's 4 bytes there
  dump8,       // the same with 8 bytes
  refused,     // no answer: the expression does not evaluate here
};

struct expectation {
  shown how;
  // Why this system shows something other than gdb; empty: it shows what gdb shows.
  const char* divergence = nullptr;
  // Our type where it is meant to differ from gdb's.
  const char* type = nullptr;
};

struct row {
  const char* expression;
  expectation dwarf2;
  std::optional<expectation> dwarf4 = std::nullopt;  // empty: as in DWARF 2
};

// The divergences the design asks for.
constexpr const char* kArrayIsItsAddress =
    "an array named alone stands for its address (symbol kind 1); gdb prints its elements";
constexpr const char* kGroupPerDimension =
    "an array takes exactly one index group per dimension; gdb selects a row";
constexpr const char* kDereferenceOfPointers =
    "'*' dereferences pointers only; gdb takes an array's first element";
constexpr const char* kStructureDump =
    "a structure shows \"[Structure] : \" and its first 8 bytes as one value; gdb prints members";
constexpr const char* kUnionDump =
    "a union shows \"[Union] : \" and its first 8 bytes as one value; gdb prints members";
constexpr const char* kArrayDump =
    "an array reached through a pointer shows \"[Unknown] : \" and 8 bytes as one value";
constexpr const char* kWideIntegerDump =
    "an 8-byte integer shows its 8 bytes as one value and \"[untyped]\"";
constexpr const char* kUntypedStructure =
    "DWARF 3 and 4 give member offsets as constants: the structure is stored untyped (199) and "
    "shows \"[untyped] : \" and 4 bytes";
constexpr const char* kPointsToUntyped =
    "DWARF 3 and 4 give member offsets as constants: a structure pointed to is untyped (199)";
constexpr const char* kNoMembersOfUntyped =
    "DWARF 3 and 4 give member offsets as constants: the structure is untyped, no member is "
    "reached";

constexpr expectation kNumber{shown::number};
constexpr expectation kPointer{shown::pointer};
constexpr expectation kAddress{shown::address};
constexpr expectation kStructure{shown::dump8, kStructureDump};
constexpr expectation kUntyped{shown::dump4, kUntypedStructure, "untyped"};
constexpr expectation kNoMember{shown::refused, kNoMembersOfUntyped};

const row kRows[] = {
    {"s8", kNumber},
    {"u8", kNumber},
    {"letter", kNumber},
    {"s16", kNumber},
    {"u16", kNumber},
    {"s32", kNumber},
    {"u32", kNumber},
    {"sl", kNumber},
    {"ul", kNumber},
    {"s64", {shown::dump8, kWideIntegerDump}},
    {"u64", {shown::dump8, kWideIntegerDump}},
    {"f32", {shown::real}},
    {"f64", {shown::real}},
    {"flag", {shown::truth}},
    {"fast", {shown::enumerator}},
    {"back", {shown::enumerator}},
    {"tword", kNumber},
    {"limit", kNumber},
    {"ticks", kNumber},
    {"row", {shown::address, kArrayIsItsAddress, "int (*)[5]"}},
    {"row[3]", kNumber},
    {"&row", kAddress},
    {"&row[4]", kAddress},
    {"*row", {shown::refused, kDereferenceOfPointers}},
    {"grid[2][1]", kNumber},
    {"grid[0][3]", kNumber},
    {"grid[1]", {shown::refused, kGroupPerDimension}},
    {"text", {shown::address, kArrayIsItsAddress, "char (*)[8]"}},
    {"text[2]", kNumber},
    {"origin", kStructure, kUntyped},
    {"origin.y", kNumber, kNoMember},
    {"&origin.y", kAddress, kNoMember},
    {"points",
     {shown::address, kArrayIsItsAddress, "struct point (*)[3]"},
     expectation{shown::address, kPointsToUntyped, "untyped (*)[3]"}},
    {"points[2].y", kNumber, kNoMember},
    {"points[1].tag", kNumber, kNoMember},
    {"&points[1]", kAddress, expectation{shown::address, kPointsToUntyped, "untyped *"}},
    {"seg.to.tag", kNumber, kNoMember},
    {"seg.from.x", kNumber, kNoMember},
    {"seg.label", kPointer, kNoMember},
    {"&seg.to", kAddress, kNoMember},
    {"head", kPointer, expectation{shown::pointer, kPointsToUntyped, "untyped *"}},
    {"*head", kStructure, kUntyped},
    {"head->value", kNumber, kNoMember},
    {"head->next", kPointer, kNoMember},
    {"head->next->value", kNumber, kNoMember},
    {"head->next->next", kPointer, kNoMember},
    {"*head->next", kStructure, kNoMember},
    {"(*head).next", kPointer, kNoMember},
    {"phead", kPointer, expectation{shown::pointer, kPointsToUntyped, "untyped **"}},
    {"(*phead)->value", kNumber, kNoMember},
    {"(*phead)->next->value", kNumber, kNoMember},
    {"num", {shown::dump8, kUnionDump}},
    {"num.whole", kNumber},
    {"num.bytes[1]", kNumber},
    {"num.halves[1]", kNumber},
    {"&num.halves[1]", kAddress},
    {"pnum", kPointer},
    {"*pnum", {shown::dump8, kUnionDump}},
    {"pnum->halves[0]", kNumber},
    {"pnum->bytes[3]", kNumber},
    {"prow", kPointer},
    {"*prow", kNumber},
    {"prow[2]", kNumber},
    {"pgrid", kPointer},
    {"*pgrid", {shown::dump8, kArrayDump}},
    {"pgrid[1][2]", kNumber},
    {"pprow", kPointer},
    {"*pprow", kPointer},
    {"**pprow", kNumber},
    {"pprow[0][1]", kNumber},
    {"ppoint", kPointer, expectation{shown::pointer, kPointsToUntyped, "untyped *"}},
    {"*ppoint", kStructure, kUntyped},
    {"ppoint->x", kNumber, kNoMember},
    {"ppoint[1].y", kNumber, kNoMember},
    {"(*ppoint).tag", kNumber, kNoMember},
    {"packed.s", kNumber, kNoMember},
    {"packed.p", kPointer, kNoMember},
    {"*packed.p", kNumber, kNoMember},
    {"packed.p[1]", kNumber, kNoMember},
    {"packed.i", kNumber, kNoMember},
    {"greeting", kPointer},
    {"*greeting", kNumber},
    {"op", kPointer},
};

// gdb's answers to a list of commands on one file, one text per command (empty where gdb
// answered with an error), in one run.
std::vector<std::string> gdb_answers(const std::string& file,
                                     const std::vector<std::string>& commands) {
  std::string line = "-batch -nx";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].find('\''), std::string::npos) << commands[i];
    line += " -ex 'echo @@" + std::to_string(i) + "\\n' -ex '" + commands[i] + "'";
  }
  std::vector<std::string> answers(commands.size());
  std::istringstream out(test::tool_output(QDX_GDB, line, file));
  static const std::regex marker(R"(^@@(\d+)$)");
  std::smatch m;
  std::optional<std::size_t> current;
  for (std::string l; std::getline(out, l);) {
    if (std::regex_match(l, m, marker)) {
      current = std::stoul(m[1]);
      continue;
    }
    if (current && *current < answers.size())
      answers[*current] += (answers[*current].empty() ? "" : "\n") + l;
  }
  return answers;
}

// "$12 = value" as value.
std::string printed(const std::string& answer) {
  static const std::regex history(R"(^\$\d+ = ([\s\S]*)$)");
  std::smatch m;
  return std::regex_match(answer, m, history) ? m[1].str() : std::string();
}

std::optional<std::uint64_t> first_hex(const std::string& text) {
  static const std::regex hex(R"(0x([0-9a-fA-F]+))");
  std::smatch m;
  if (!std::regex_search(text, m, hex)) return std::nullopt;
  return std::stoull(m[1], nullptr, 16);
}

// A C type as gdb's ptype prints it, in the form both sides can give: no members or enumerators
// (this system's type names carry none), no qualifiers (const and volatile are one record kind
// looked through), no parameter lists (subroutine types keep only their result).
std::string gdb_type(const std::string& ptype) {
  std::string t = ptype.rfind("type = ", 0) == 0 ? ptype.substr(7) : ptype;
  std::string flat;
  int depth = 0;
  for (char c : t) {
    if (c == '{') ++depth;
    if (depth == 0) flat += c == '\n' ? ' ' : c;
    if (c == '}') --depth;
  }
  flat = std::regex_replace(flat, std::regex(R"(\b(const|volatile)\b)"), "");
  flat = std::regex_replace(flat, std::regex(R"(\(([^()*]*)\))"), "()");
  flat = std::regex_replace(flat, std::regex(R"(\s+)"), " ");
  return std::regex_replace(flat, std::regex(R"(^ | $)"), "");
}

// gcc's names of the integer types as gdb spells them.
std::string gdb_spelling(const std::string& name) {
  static const std::map<std::string, std::string> spelled = {
      {"short int", "short"},         {"short unsigned int", "unsigned short"},
      {"long int", "long"},           {"long unsigned int", "unsigned long"},
      {"long long int", "long long"}, {"long long unsigned int", "unsigned long long"},
  };
  auto it = spelled.find(name);
  return it == spelled.end() ? name : it->second;
}

// A stored type written as C: typedef names as they are, qualifiers looked through.
class type_writer {
 public:
  type_writer() {
    for (const debug_type_record* t = get_debug_type_list(); t != nullptr; t = t->next)
      types_.emplace(static_cast<std::uint32_t>(t->type_number), t);
  }
  // The type of an evaluated expression: of the place itself when it took the address.
  std::string address_or_value(const expression_result& r) const {
    if (r.symbol_kind != kSymbolAddress) return (*this)(r.type_code, r.type_record, "");
    return (*this)(r.type_code, r.type_record, wraps(r.type_record) ? "(*)" : "*");
  }
  std::string operator()(std::uint32_t code, const debug_type_record* record,
                         std::string declarator) const {
    if (record == nullptr)
      return code == 0 ? "void" + spaced(declarator) : "code " + std::to_string(code);
    const debug_more_record& m = record->more;
    switch (record->type_code) {
      case type_code::small_pointer:
      case type_code::large_pointer: {
        const bool wrap = wraps(looked_through(m.target_type));
        return write(m.target_type, wrap ? "(*" + declarator + ")" : "*" + declarator);
      }
      case type_code::array: {
        std::string dimensions;
        for (std::uint32_t d : m.dims_or_members()) dimensions += "[" + std::to_string(d) + "]";
        return write(m.element_type, declarator + dimensions);
      }
      case type_code::procedure:
        return write(m.return_type, declarator + "()");
      case type_code::qualifier:
        return write(m.target_type, declarator);
      case type_code::structure:
        return "struct " + record->name.str() + spaced(declarator);
      case type_code::union_type:
        return "union " + record->name.str() + spaced(declarator);
      case type_code::enumeration:
        return "enum " + record->name.str() + spaced(declarator);
      case type_code::untyped:
        return "untyped" + spaced(declarator);
      default:
        return gdb_spelling(record->name.str()) + spaced(declarator);
    }
  }

 private:
  static std::string spaced(const std::string& declarator) {
    return declarator.empty() ? "" : " " + declarator;
  }
  // A pointer to an array or a function is written in parentheses.
  static bool wraps(const debug_type_record* target) {
    return target != nullptr &&
           (target->type_code == type_code::array || target->type_code == type_code::procedure);
  }
  const debug_type_record* find(std::uint32_t number) const {
    auto it = types_.find(number);
    return it == types_.end() ? nullptr : it->second;
  }
  const debug_type_record* looked_through(std::uint32_t number) const {
    const debug_type_record* r = find(number);
    for (int steps = 0; r != nullptr && steps < 16 && r->type_code == type_code::qualifier; ++steps)
      r = find(r->more.target_type);
    return r;
  }
  std::string write(std::uint32_t number, const std::string& declarator) const {
    const debug_type_record* r = find(number);
    return (*this)(r != nullptr ? static_cast<std::uint32_t>(r->type_code) : number, r, declarator);
  }
  std::map<std::uint32_t, const debug_type_record*> types_;
};

// The value part of a value line: what follows the name's " : ".
std::string value_part(const std::string& line) {
  const std::size_t at = line.find(" : ");
  return at == std::string::npos ? std::string() : line.substr(at + 3);
}

std::optional<std::int64_t> our_number(const std::string& value) {
  static const std::regex number(R"(^(-?)\$([0-9A-F]+)$)");
  std::smatch m;
  if (!std::regex_match(value, m, number)) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(std::stoull(m[2], nullptr, 16));
  return m[1].length() != 0 ? -magnitude : magnitude;
}

// The bytes of a dump joined into one value, most significant first as the dump shows them.
std::optional<std::uint64_t> our_dump(const std::string& value, std::size_t count) {
  static const std::regex dump(
      R"(^(?:\[(?:Structure|Union|Unknown|untyped)\] : )?\$((?:[0-9A-F]{2} )+)(?: \[untyped\])?$)");
  std::smatch m;
  if (!std::regex_match(value, m, dump)) return std::nullopt;
  std::istringstream bytes(m[1]);
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (std::string b; bytes >> b; ++n) v = (v << 8) | std::stoul(b, nullptr, 16);
  return n == count ? std::optional(v) : std::nullopt;
}

// The evaluation answer and gdb's for one expression.
struct compared {
  std::uint8_t answer = 0;
  expression_result ours;
  std::string gdb_print, gdb_address, gdb_type, gdb_dump;
};

// Checks the value line against gdb's reading of the same thing; places shown in the unit given
// (bytes per address).
void check_value(shown how, const compared& c, std::uint32_t address_unit = 1) {
  const std::string value = value_part(c.ours.text.str());
  const std::string gdb = printed(c.gdb_print);
  switch (how) {
    case shown::number:
      ASSERT_TRUE(our_number(value)) << value;
      EXPECT_EQ(*our_number(value), std::stoll(gdb)) << gdb;
      break;
    case shown::real:
      EXPECT_DOUBLE_EQ(std::strtod(value.c_str(), nullptr), std::strtod(gdb.c_str(), nullptr))
          << value << " / " << gdb;
      break;
    case shown::truth:
      EXPECT_EQ(value, gdb == "true" ? "True" : gdb == "false" ? "False" : "?" + gdb);
      break;
    case shown::enumerator:
      EXPECT_EQ(value, gdb);
      break;
    case shown::pointer:
      ASSERT_TRUE(our_number(value)) << value;
      EXPECT_EQ(static_cast<std::uint64_t>(*our_number(value)), first_hex(gdb).value_or(~0ull))
          << gdb;
      break;
    case shown::address: {
      // The address of the expression, or the value of an expression that takes one.
      ASSERT_TRUE(our_number(value)) << value;
      const std::string& place = c.gdb_address.empty() ? gdb : printed(c.gdb_address);
      EXPECT_EQ(static_cast<std::uint64_t>(*our_number(value)) * address_unit,
                first_hex(place).value_or(~0ull))
          << place;
      break;
    }
    case shown::dump4:
    case shown::dump8: {
      const std::size_t n = how == shown::dump4 ? 4 : 8;
      ASSERT_TRUE(our_dump(value, n)) << value;
      EXPECT_EQ(*our_dump(value, n), first_hex(printed(c.gdb_dump)).value_or(~0ull)) << c.gdb_dump;
      break;
    }
    case shown::refused:
      break;
  }
}

// The fixture's data image behind the read hooks: each byte at its byte address, in the word of
// half that address, the even byte the low one (as the hooks read this target's memory).
void image_behind_read_hooks(const std::map<std::uint32_t, std::uint8_t>& bytes, std::uint32_t pc) {
  testing::use_fake_memory();
  testing::fake_memory& m = testing::memory();
  for (auto [address, b] : bytes)
    m.words[address / 2] |= static_cast<std::uint16_t>(b << (8 * (address & 1)));
  m.pc = pc;
}

// An S-record image as the download writes it: a run of bytes from its first record's address
// fills the words from that word address on, each word high byte first.
void word_image_behind_read_hooks(const std::map<std::uint32_t, std::uint8_t>& bytes) {
  testing::use_fake_memory();
  testing::fake_memory& m = testing::memory();
  std::uint32_t run = 0;
  for (auto [address, b] : bytes) {
    if (bytes.count(address - 1) == 0) run = address;
    const std::uint32_t offset = address - run;
    m.words[run + offset / 2] |= static_cast<std::uint16_t>(b << (offset % 2 == 0 ? 8 : 0));
  }
}

// The data memory of the object store as loaded: address -> byte. A value line reads data
// memory (it makes that the default space), so the image of the program space stays out.
std::map<std::uint32_t, std::uint8_t> stored_data_bytes() {
  std::map<std::uint32_t, std::uint8_t> bytes;
  std::array<std::uint8_t, kLoadDataRoom> data{};
  std::int32_t address = 0;
  std::uint16_t length = 0;
  ctx_begin_object_records();
  while (ctx_fetch_object_record(address, length, data)) {
    if (address < kDataMemoryOffset) continue;
    const auto at = static_cast<std::uint32_t>(address - kDataMemoryOffset);
    for (std::size_t i = 0; i < length; ++i) bytes[at + static_cast<std::uint32_t>(i)] = data[i];
  }
  return bytes;
}

// The addresses nm gives the fixture's names, of the kinds asked for (all when none is).
std::map<std::string, std::uint32_t> nm_addresses(const std::string& file,
                                                  std::string_view kinds = {}) {
  static const std::regex nm_re(R"(^([0-9a-f]+) ([A-Za-z]) (\S+)$)");
  std::map<std::string, std::uint32_t> found;
  std::istringstream nm(test::tool_output("nm", "", file));
  std::smatch m;
  for (std::string line; std::getline(nm, line);)
    if (std::regex_match(line, m, nm_re) &&
        (kinds.empty() || kinds.find(m[2].str()[0]) != std::string_view::npos))
      found[m[3]] = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
  return found;
}

constexpr std::uint8_t kSearchFunctionsToo = 2;

std::string values_fixture(int version) {
  return std::string(QDX_VALUES_FIXTURE_PREFIX) + "_dwarf" + std::to_string(version) + ".elf";
}

bool have_gdb() {
  return std::string(QDX_GDB).size() > 0 && std::filesystem::exists(QDX_GDB);
}

class gdb_reference : public fresh_library, public ::testing::WithParamInterface<int> {};

TEST_P(gdb_reference, every_expression_of_the_table_as_gdb_reads_the_same_file) {
  const int version = GetParam();
  const std::string path = values_fixture(version);
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no i386 fixture built here (gcc -m32)";
  ASSERT_TRUE(load_debug_file_with_report(path, LOAD_OBJECT_AND_DEBUG));
  image_behind_read_hooks(stored_data_bytes(), nm_addresses(path).at("_start"));

  std::vector<std::string> commands;
  std::vector<std::size_t> first_command;
  for (const row& r : kRows) {
    const expectation& e = version == 2 || !r.dwarf4 ? r.dwarf2 : *r.dwarf4;
    const std::string x = r.expression;
    first_command.push_back(commands.size());
    commands.push_back("print " + x);
    commands.push_back(x[0] == '&' ? "echo" : "print &" + x);
    commands.push_back("ptype " + x);
    commands.push_back(e.how == shown::dump4   ? "print/x *(unsigned int *)&(" + x + ")"
                       : e.how == shown::dump8 ? "print/x *(unsigned long long *)&(" + x + ")"
                                               : "echo");
  }
  const std::vector<std::string> gdb = gdb_answers(path, commands);
  const type_writer write_type;

  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const row& r = kRows[i];
    const expectation& e = version == 2 || !r.dwarf4 ? r.dwarf2 : *r.dwarf4;
    SCOPED_TRACE(std::string(r.expression) +
                 (e.divergence ? std::string(" (expected: ") + e.divergence + ")" : ""));
    // A divergence is always written down: only the readings gdb gives itself go without one.
    const bool gdb_form = e.how == shown::number || e.how == shown::real || e.how == shown::truth ||
                          e.how == shown::enumerator || e.how == shown::pointer ||
                          (e.how == shown::address && r.expression[0] == '&');
    EXPECT_EQ(e.divergence == nullptr, gdb_form && e.type == nullptr);

    compared c;
    const std::size_t k = first_command[i];
    c.gdb_print = gdb[k];
    c.gdb_address = gdb[k + 1];
    c.gdb_type = gdb[k + 2];
    c.gdb_dump = gdb[k + 3];
    // gdb answers every row: the table holds only what a C debugger can read in this file.
    ASSERT_FALSE(printed(c.gdb_print).empty()) << "gdb: " << c.gdb_print;
    c.answer = evaluate_symbol_expression(r.expression, 255, kSearchFunctionsToo, c.ours);
    if (e.how == shown::refused) {
      EXPECT_EQ(c.answer, 0) << c.ours.text.str();
      continue;
    }
    ASSERT_EQ(c.answer, 1);
    // The line is labelled with the expression as written, which C reads as gdb did.
    EXPECT_EQ(c.ours.text.str().rfind(std::string(r.expression) + " : ", 0), 0U) << c.ours.text.str();
    if (r.expression[0] != '&') {
      EXPECT_EQ(c.ours.address, first_hex(printed(c.gdb_address)).value_or(~0ull)) << c.gdb_address;
    }
    const std::string ours_type = write_type.address_or_value(c.ours);
    EXPECT_EQ(ours_type, e.type != nullptr ? std::string(e.type) : gdb_type(c.gdb_type))
        << c.gdb_type;
    check_value(e.how, c);
  }
}

// The same data as an S-record image with a map file of the names nm gives, at word addresses:
// the symbols of a map file have no type, so only names (and their addresses) evaluate.
constexpr const char* kMapUntyped =
    "a map symbol is untyped (199): \"[untyped] : \" and the 4 bytes at its word address";
constexpr const char* kMapWordAddress = "a map symbol's address is its word address, half gdb's";
constexpr const char* kMapNoTypeSteps = "a map symbol has no type: no dereference, member or index";

constexpr expectation kMapValue{shown::dump4, kMapUntyped};
constexpr expectation kMapAddress{shown::address, kMapWordAddress};
constexpr expectation kMapRefused{shown::refused, kMapNoTypeSteps};

const std::pair<const char*, expectation> kMapRows[] = {
    {"s16", kMapValue},        {"s32", kMapValue},     {"u32", kMapValue},
    {"ul", kMapValue},         {"letter", kMapValue},  {"tword", kMapValue},
    {"row", kMapValue},        {"origin", kMapValue},  {"head", kMapValue},
    {"num", kMapValue},        {"op", kMapValue},      {"&s32", kMapAddress},
    {"&origin", kMapAddress},  {"*head", kMapRefused}, {"row[1]", kMapRefused},
    {"origin.y", kMapRefused},
};

class gdb_reference_map : public fresh_library {};

TEST_F(gdb_reference_map, names_of_a_map_file_over_its_s_record_image) {
  const std::string elf = values_fixture(2);
  const std::string image = std::string(QDX_IMAGE_FIXTURE_DIR) + "/memory_values.S19";
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  if (!std::filesystem::exists(image)) GTEST_SKIP() << "no i386 fixture or srec_cat here";
  test::scratch_folder dir;
  std::filesystem::copy_file(image, dir.file("values.S19"));
  test::map_writer map;
  map.files({});
  // The data names: the image holds the data section.
  for (auto [name, address] : nm_addresses(elf, "Dd"))
    if (address % 2 == 0) map.record(address / 2, 0, 0, name);
  map.write(dir.file("values.MAP"));
  ASSERT_TRUE(load_debug_file_with_report(dir.file("values.S19"), LOAD_OBJECT_AND_DEBUG));
  word_image_behind_read_hooks(stored_data_bytes());

  std::vector<std::string> commands;
  for (const auto& [x, e] : kMapRows) {
    const std::string name = std::string(x).substr(x[0] == '&' ? 1 : 0);
    commands.push_back("print " + std::string(x));
    commands.push_back("print &" + name);
    commands.push_back("print/x *(unsigned int *)&(" + std::string(x) + ")");
  }
  const std::vector<std::string> gdb = gdb_answers(elf, commands);
  for (std::size_t i = 0; i < std::size(kMapRows); ++i) {
    const auto& [x, e] = kMapRows[i];
    SCOPED_TRACE(std::string(x) + " (expected: " + e.divergence + ")");
    compared c;
    c.gdb_print = gdb[3 * i];
    c.gdb_address = x[0] == '&' ? std::string() : gdb[3 * i + 1];
    c.gdb_dump = gdb[3 * i + 2];
    ASSERT_FALSE(printed(c.gdb_print).empty()) << "gdb: " << c.gdb_print;
    const std::int32_t address = symbol_to_address(x);
    short_string line;
    format_variable_line(x, true, false, line, true, false);
    c.ours.text = line;
    if (e.how == shown::refused) {
      EXPECT_EQ(address, -1);
      EXPECT_EQ(line.str(), "");
      continue;
    }
    EXPECT_EQ(static_cast<std::uint64_t>(address) * 2,
              first_hex(printed(gdb[3 * i + 1])).value_or(~0ull));
    EXPECT_EQ(current_source_location().type_number, type_code::untyped);
    check_value(e.how, c, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(dwarf, gdb_reference, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "dwarf" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace qdx
