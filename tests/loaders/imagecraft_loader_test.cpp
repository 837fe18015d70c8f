// The ImageCraft loader through the load driver, on debug files the test's own writer lays out
// from a description (source files with directories, structures and unions of files and
// functions, functions with blocks, lines and locals, globals of every kind of type string):
// the database against that description; the format's edge cases; records the loader cannot
// read, which end the run where they stand; nesting that would have the walks read the file
// without end; and type strings too long and deep for a recursion.
#include "loaders/imagecraft_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "core/trace.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "loader_support.h"
#include "loaders/loader_registry.h"

namespace qdx {
namespace {

// The debug file a description stands for.
struct ic_field {
  std::string offset, name, type;
};
struct ic_struct {
  bool is_union;
  std::string size, tag;
  std::vector<ic_field> fields;
};
struct ic_record {
  std::string keyword, first, second, third;
};
struct ic_function {
  std::string name, start;
  std::vector<ic_struct> structs;
  std::vector<ic_record> body;  // BLOCK, LINE, BLOCKEND, DEFLOCAL, DEFSTATIC ...
  std::string end;
};
struct ic_file {
  std::string dir;  // no DIR record when empty
  std::string name;
  std::vector<ic_struct> structs;
  std::vector<ic_record> globals;
  std::vector<ic_function> functions;
};

std::string record(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line + "\n";
}

std::string struct_text(const ic_struct& s) {
  std::string text = record({s.is_union ? "UNION" : "STRUCT", s.size, s.tag});
  for (const ic_field& f : s.fields) text += record({"FIELD", f.offset, f.name, f.type});
  return text + record({s.is_union ? "UNIONEND" : "STRUCTEND"});
}

std::string debug_file_text(const std::vector<ic_file>& files) {
  std::string text = "IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\n";
  for (const ic_file& f : files) {
    if (!f.dir.empty()) text += record({"DIR", f.dir});
    text += record({"FILE", f.name});
    for (const ic_struct& s : f.structs) text += struct_text(s);
    for (const ic_record& g : f.globals) text += record({g.keyword, g.first, g.second, g.third});
    for (const ic_function& fn : f.functions) {
      text += record({"FUNC", fn.name, fn.start});
      for (const ic_struct& s : fn.structs) text += struct_text(s);
      for (const ic_record& r : fn.body) text += record({r.keyword, r.first, r.second, r.third});
      text += record({"FUNCEND", fn.end});
    }
  }
  return text;
}

std::vector<ic_file> sample_files() {
  return {
      {"C:\\work",
       "main.c",
       {{false, "4", "node", {{"0", "value", "I"}, {"2", "next", "pS[node]"}}},
        {true, "4", "word", {{"0", "l", "L"}, {"0", "b", "A[4:4]c"}}},
        {false, "0", "empty", {{"0", "x", "I"}}}},
       {{"DEFGLOBAL", "head", "2000", "pS[node]"},
        {"DEFGLOBAL", "table", "2004", "A[20:2:5]I"},
        {"DEFSTATIC", "raw", "2020", "A[4]C"},
        {"DEFGLOBAL", "p1", "2024", "pC"},
        {"DEFGLOBAL", "p2", "2026", "pC"},
        {"DEFGLOBAL", "vp", "2028", "pV"},
        {"DEFGLOBAL", "fp", "202A", "pf"},
        {"DEFGLOBAL", "w", "202C", "S[word]"},
        {"DEFGLOBAL", "deep", "2030", "ppA[8:4]s"},
        {"DEFGLOBAL", "d", "2034", "D"}},
       {{"main",
         "100",
         {{false, "2", "pair", {{"0", "a", "c"}, {"1", "b", "C"}}}},
         {{"BLOCK", "10", "100", ""},
          {"DEFLOCAL", "i", "-2", "I"},
          {"DEFLOCAL", "pr", "-4", "S[pair]"},
          {"DEFLOCAL", "n", "-8", "S[node]"},
          {"DEFSTATIC", "ignored", "3000", "I"},
          {"LINE", "11", "104", ""},
          {"LINE", "12", "10A", ""},
          {"BLOCKEND", "13", "110", ""}},
         "112"}}},
      {"", "util.c", {}, {}, {{"helper", "200", {}, {{"LINE", "5", "200", ""},
                                                      {"LINE", "6", "208", ""},
                                                      {"DEFLOCAL", "i", "-2", "l"}},
                               "20A"}}},
      {"D:\\lib\\", "main.c", {}, {{"DEFGLOBAL", "libvar", "4000", "i"}}, {}},
  };
}

const debug_type_record* type_numbered(std::uint32_t number) {
  const debug_type_record* t = nullptr;
  return ctx_find_type_record(number, t) ? t : nullptr;
}

// A type as text: built-in codes as their number, pointers "p<size>>target", arrays
std::vector<std::string> names_of(const debug_more_record& m) {
  return {m.names().begin(), m.names().end()};
}
array_dyn_lw_array table_of(const debug_more_record& m) {
  array_dyn_lw_array table;
  for (std::span<const std::uint32_t> row : m.member_table()) table.emplace_back(row.begin(), row.end());
  return table;
}
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// "A<element size>[dims]>element", structures and unions by tag, "untyped".
std::string shape(std::uint32_t number) {
  std::string text;
  for (;;) {
    if (number < kImageCraftFirstTypeNumber) return text + std::to_string(number);
    const debug_type_record* t = type_numbered(number);
    if (t == nullptr) return text + "no record";
    const debug_more_record& m = t->more;
    switch (t->type_code) {
      case type_code::small_pointer:
        text += "p" + std::to_string(m.size) + ">";
        number = m.target_type;
        continue;
      case type_code::unknown: return text + "p" + std::to_string(m.size) + ">?";
      case type_code::array: {
        text += "A" + std::to_string(m.size) + "[";
        for (std::size_t i = 0; i < m.dims_or_members().size(); ++i)
          text += (i > 0 ? "x" : "") + std::to_string(m.dims_or_members()[i]);
        text += "]>";
        number = m.element_type;
        continue;
      }
      case type_code::structure: return text + "S:" + t->name.str();
      case type_code::union_type: return text + "U:" + t->name.str();
      case type_code::untyped: return text + "untyped";
      default: return text + "code " + std::to_string(t->type_code);
    }
  }
}

const debug_type_record* type_named(const std::string& name) {
  for (const debug_type_record* t = get_debug_type_list(); t != nullptr; t = t->next)
    if (t->name == name) return t;
  return nullptr;
}

class imagecraft_loader : public host_capture {
 protected:
  std::string write(const std::string& text, const std::string& name = "app.dbg") const {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
    return dir_.file(name);
  }
  std::vector<std::string> status_lines() const { return test::status_lines_of(texts()); }
  const debug_symbol_record* symbol(const std::string& name, std::uint32_t at) {
    return find_symbol_by_name(active_context(), name, at, 0);
  }
  test::scratch_folder dir_;
};

TEST_F(imagecraft_loader, a_whole_file_loads_as_its_description_says) {
  const std::string path = write(debug_file_text(sample_files()));
  ASSERT_TRUE(load_debug_file_with_report(path, LOAD_OBJECT_AND_DEBUG)) << joined();
  EXPECT_EQ(status_lines(), (std::vector<std::string>{
                                path + " detected as file type 'ImageCraft(v1.1)'.",
                                "6 source line records in 3 files.", "17 symbols defined.",
                                "0 object bytes loaded.", "File loaded properly."}));
  EXPECT_EQ(get_file_loader_number(), LOADER_IMAGECRAFT);

  // A DIR with or without its backslash; a FILE after no DIR keeps the directory before it.
  EXPECT_EQ(get_debug_file_name(1), "C:\\work\\main.c");
  EXPECT_EQ(get_debug_file_name(2), "C:\\work\\util.c");
  EXPECT_EQ(get_debug_file_name(3), "D:\\lib\\main.c");

  // Symbols: scope from the file's or the function's addresses, types by their shape.
  struct {
    const char* name;
    std::uint32_t at;
    std::uint8_t attribute;
    std::string type;
    std::uint32_t address, scope_start, scope_end;
  } symbols[] = {
      {"head", 0, 8, "p2>S:node", 0x2000, 0x100, 0x112},
      {"table", 0, 8, "A2[2x5]>4", 0x2004, 0x100, 0x112},
      {"raw", 0, 8, "untyped", 0x2020, 0x100, 0x112},
      {"p1", 0, 8, "p2>2", 0x2024, 0x100, 0x112},
      {"p2", 0, 8, "p2>2", 0x2026, 0x100, 0x112},
      {"vp", 0, 8, "p4>?", 0x2028, 0x100, 0x112},
      {"fp", 0, 8, "p2>88", 0x202A, 0x100, 0x112},
      {"w", 0, 8, "U:word", 0x202C, 0x100, 0x112},
      {"deep", 0, 8, "p2>p2>A2[4]>5", 0x2030, 0x100, 0x112},
      {"d", 0, 8, "10", 0x2034, 0x100, 0x112},
      {"libvar", 0, 8, "5", 0x4000, 0, 0},
      {"main", 0x104, 4, "88", 0x100, 0x100, 0x112},
      {"helper", 0x204, 4, "88", 0x200, 0x200, 0x20A},
      {"i", 0x104, 98, "4", 0xFFFFFFFE, 0x100, 0x112},
      {"pr", 0x104, 98, "S:pair", 0xFFFFFFFC, 0x100, 0x112},
      {"n", 0x104, 98, "S:node", 0xFFFFFFF8, 0x100, 0x112},
      {"i", 0x204, 98, "7", 0xFFFFFFFE, 0x200, 0x20A},
  };
  for (const auto& e : symbols) {
    SCOPED_TRACE(e.name);
    const debug_symbol_record* s = symbol(e.name, e.at);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attribute, e.attribute);
    EXPECT_EQ(s->flags, 1);
    EXPECT_EQ(shape(s->type_number), e.type);
    EXPECT_EQ(s->address, e.address);
    EXPECT_EQ(s->scope_start, e.scope_start);
    EXPECT_EQ(s->scope_end, e.scope_end);
    if (e.attribute == 98) {
      // Locals: a more block of one byte after the large pointer size, one extra record.
      ASSERT_TRUE(s->more);
      EXPECT_EQ(s->more->more_length, 1);
      EXPECT_EQ(s->more->more_flag, 4);
      EXPECT_EQ(bytes_of(s->more->bytes()), std::vector<std::uint8_t>{0});
      ASSERT_TRUE(s->extra_info);
      EXPECT_EQ(s->extra_info->kind, 0);
      EXPECT_EQ(bytes_of(s->extra_info->data()), std::vector<std::uint8_t>{0});
      EXPECT_EQ(ctx_find_address_record(s->address), nullptr);
    } else {
      EXPECT_FALSE(s->more);
      ASSERT_NE(ctx_find_address_record(e.address), nullptr);
      const debug_symbol_record* of_address = ctx_find_address_record(e.address)->symbol;
      EXPECT_EQ(of_address, s);
    }
  }
  EXPECT_EQ(symbol("ignored", 0x104), nullptr);  // a DEFSTATIC inside a function

  // Structures and unions with their members; an empty size makes a definition untyped.
  const debug_type_record* node = type_named("node");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type_code, type_code::structure);
  EXPECT_EQ(node->more.size, 4U);
  EXPECT_EQ(names_of(node->more), (std::vector<std::string>{"value", "next"}));
  ASSERT_EQ(node->more.dims_or_members().size(), 2U);
  EXPECT_EQ(shape(node->more.dims_or_members()[0]), "4");
  EXPECT_EQ(shape(node->more.dims_or_members()[1]), "p2>S:node");
  EXPECT_EQ(table_of(node->more), (array_dyn_lw_array{{0}, {2}}));
  const debug_type_record* word = type_named("word");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(names_of(word->more), (std::vector<std::string>{"l", "b"}));
  EXPECT_EQ(shape(word->more.dims_or_members()[1]), "A1[4]>3");
  EXPECT_TRUE(word->more.member_table().empty());
  ASSERT_NE(type_named("empty"), nullptr);
  EXPECT_EQ(type_named("empty")->type_code, type_code::untyped);
  const debug_type_record* pair = type_named("pair");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(table_of(pair->more), (array_dyn_lw_array{{0}, {1}}));
  // Equal pointer strings are types of their own.
  EXPECT_NE(symbol("p1", 0)->type_number, symbol("p2", 0)->type_number);

  // Line records of BLOCK, LINE and BLOCKEND with their files.
  const std::uint32_t lines[][3] = {{0x100, 1, 10}, {0x104, 1, 11}, {0x10A, 1, 12},
                                    {0x110, 1, 13}, {0x200, 2, 5},  {0x208, 2, 6}};
  for (const auto& l : lines) {
    const debug_line_record* r = ctx_find_line_by_address(l[0]);
    ASSERT_NE(r, nullptr) << l[0];
    EXPECT_EQ(r->file_number, l[1]);
    EXPECT_EQ(r->line_number, l[2]);
  }
}

TEST_F(imagecraft_loader, edges_of_the_format) {
  const std::string head = "IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\n";
  // The probe takes the header whatever follows; the open wants the version line.
  set_load_file_name(write("\n  IMAGECRAFT DEBUG FORMAT  \r\nanything\n"));
  imagecraft_probe_file();
  EXPECT_EQ(get_loader_error_code(), 0);
  imagecraft_close();
  imagecraft_open();
  EXPECT_EQ(get_loader_error_code(), kImageCraftErrorVersion);
  imagecraft_error_text();
  EXPECT_EQ(get_loader_error_message().str(),
            "ERROR - File is not ImageCraft debug file version 1.1.");
  set_load_file_name(write("imagecraft debug format\nVERSION 1.1\n"));
  imagecraft_probe_file();
  EXPECT_EQ(get_loader_error_code(), kImageCraftErrorHeader);
  EXPECT_EQ(get_loader_error_message().str(), "ERROR - Unexpected text at line 1.");
  // A name without its extension finds the ".dbg" file; neither names the ".dbg" one.
  write(head, "named.dbg");
  set_load_file_name(dir_.file("named"));
  imagecraft_open();
  EXPECT_EQ(get_loader_error_code(), 0);
  imagecraft_close();
  set_load_file_name(dir_.file("missing"));
  imagecraft_probe_file();
  EXPECT_EQ(get_loader_error_message().str(),
            "ERROR - Load file " + dir_.file("missing.dbg") + " does not exist.");

  // A FUNC without a name is named by the number of the next type, 1001 for the first.
  ASSERT_TRUE(load_debug_file(write(head + "FILE a.c\nFUNC\nLINE 3 300\nFUNCEND 310\n"
                                           "DEFGLOBAL q 400 pI\n"),
                              LOAD_DEBUG_INFORMATION));
  const debug_symbol_record* nameless = symbol("1001", 0);
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->address, 0U);
  EXPECT_EQ(symbol("q", 0)->type_number, 1002U);
  ASSERT_NE(ctx_find_line_by_address(0x300), nullptr);
  EXPECT_EQ(ctx_find_line_by_address(0x300)->line_number, 3U);

  // A structure whose FIELD points at its own tag, used before its definition, and the tag of
  // a file used inside a function.
  ASSERT_TRUE(load_debug_file(write(head + "FILE a.c\nDEFGLOBAL l 10 pS[list]\n"
                                           "STRUCT 4 list\nFIELD 2 next pS[list]\nSTRUCTEND\n"
                                           "FUNC f 20\nDEFLOCAL x -2 S[list]\nFUNCEND 30\n"),
                              LOAD_DEBUG_INFORMATION));
  EXPECT_EQ(shape(symbol("l", 0)->type_number), "p2>S:list");
  EXPECT_EQ(shape(symbol("x", 0x20)->type_number), "S:list");
  // A definition with no end keyword writes nothing; the records after it are read on.
  ASSERT_TRUE(load_debug_file(write(head + "FILE a.c\nDEFGLOBAL g 10 I\nSTRUCT 4 open\n"
                                           "FIELD 0 a I\n"),
                              LOAD_DEBUG_INFORMATION));
  EXPECT_EQ(type_named("open"), nullptr);
  EXPECT_NE(symbol("g", 0), nullptr);
}

std::vector<std::string>& trace_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// The trace lines kept while it lives.
struct kept_trace {
  kept_trace() {
    trace_lines().clear();
    attach_trace_callback([](const char* line) { trace_lines().emplace_back(line); });
  }
  ~kept_trace() { detach_trace_callback(); }
  kept_trace(const kept_trace&) = delete;
  kept_trace& operator=(const kept_trace&) = delete;
};

// A record the loader cannot read ends the run there: what was stored before it stays, the load
// counts as done, and a trace line names the record. A FUNC inside a function and a definition
// inside a definition are read as the walks of the format read them.
TEST_F(imagecraft_loader, an_odd_record_ends_the_run_there_and_what_was_stored_stays) {
  const std::string head = "IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\n";
  struct {
    const char* name;
    std::string body;
    std::vector<std::string> symbols;  // every symbol stored, each in scope at `at`
    std::uint32_t at;
    std::uint32_t lines;
    std::uint32_t files;
    const char* trace;  // the trace line of the record that ended the run; none when it did not end
  } cases[] = {
      {"an address that is no number, in the second walk",
       "FILE a.c\nDEFGLOBAL g 10 I\nDEFGLOBAL bad 1G0 I\nDEFGLOBAL h 20 I\n", {"g"}, 0, 0, 1,
       "ImageCraft debug information read up to line 5: '1G0' is not a hexadecimal address."},
      // The first walk ends before the second stores anything.
      {"an address beyond 32 bits, in the first walk", "FILE a.c\nDEFGLOBAL g 10 I\nLINE 12 100000000\n", {}, 0, 0,
       1, "ImageCraft debug information read up to line 5: '100000000' is not a hexadecimal address."},
      {"a line number that is no number", "FILE a.c\nLINE 12 100\n\nLINE x13 104\nLINE 14 108\n", {}, 0, 1, 1,
       "ImageCraft debug information read up to line 6: 'x13' is not a decimal number."},
      {"an array of no elements", "FILE a.c\nDEFGLOBAL a 10 I\nDEFGLOBAL z 20 A[4:2:0]I\nDEFGLOBAL b 30 I\n",
       {"a"}, 0, 0, 1, "ImageCraft debug information read up to line 5: the array's dimensions multiply to 0."},
      {"a record before the first FILE", "LINE 1 100\nFILE a.c\nDEFGLOBAL g 10 I\n", {}, 0, 0, 0,
       "ImageCraft debug information read up to line 3: LINE before the first FILE record."},
      // f ends at the first FUNCEND after it, as g does.
      {"a FUNC inside a function", "FILE a.c\nFUNC f 10\nLINE 1 12\nFUNC g 20\nLINE 2 24\nFUNCEND 30\n",
       {"f", "g"}, 0x12, 2, 1, nullptr},
      {"a definition inside a definition",
       "FILE a.c\nSTRUCT 4 s\nFIELD 0 a I\nUNION 2 u\nFIELD 0 b C\nUNIONEND\nFIELD 2 c I\nSTRUCTEND\n", {}, 0,
       0, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    texts().clear();
    const kept_trace trace;
    const std::string path = write(head + c.body);
    ASSERT_TRUE(load_debug_file_with_report(path, LOAD_OBJECT_AND_DEBUG)) << joined();
    std::vector<std::string> expected = {path + " detected as file type 'ImageCraft(v1.1)'."};
    if (c.trace != nullptr) expected.push_back("WARNING - An unknown error has occurred.");
    expected.insert(expected.end(), {std::to_string(c.lines) + " source line records in " + std::to_string(c.files) +
                                         " files.",
                                     std::to_string(c.symbols.size()) + " symbols defined.",
                                     "0 object bytes loaded.", "File loaded properly."});
    EXPECT_EQ(status_lines(), expected);
    for (const std::string& name : c.symbols) EXPECT_NE(symbol(name, c.at), nullptr) << name;
    auto names_the_record = [&](const std::string& l) { return l.find(c.trace) != std::string::npos; };
    const bool traced =
        c.trace != nullptr && std::any_of(trace_lines().begin(), trace_lines().end(), names_the_record);
    EXPECT_EQ(traced, c.trace != nullptr);
  }
  // What the walks of the two nested cases made.
  EXPECT_EQ(names_of(type_named("s")->more), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(table_of(type_named("s")->more), (array_dyn_lw_array{{0}, {0}, {2}}));
  EXPECT_EQ(names_of(type_named("u")->more), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(load_debug_file(write(head + "FILE a.c\nFUNC f 10\nLINE 1 12\nFUNC g 20\nLINE 2 24\nFUNCEND 30\n"),
                              LOAD_DEBUG_INFORMATION));
  for (const char* name : {"f", "g"}) {
    SCOPED_TRACE(name);
    const debug_symbol_record* f = symbol(name, 0x12);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->address, name[0] == 'f' ? 0x10U : 0x20U);
    EXPECT_EQ(f->scope_start, 0x10U);
    EXPECT_EQ(f->scope_end, 0x30U);
  }

  // The file table's refusal fails the load, with no text of its own.
  std::string many_files;
  for (std::uint32_t n = 1; n <= kMaxDebugFiles; ++n) many_files += "FILE f" + std::to_string(n) + "\n";
  texts().clear();
  EXPECT_FALSE(load_debug_file_with_report(write(head + "FILE a.c\n" + many_files), LOAD_OBJECT_AND_DEBUG));
  EXPECT_EQ(status_lines().at(1), "ERROR - Unknown");
  EXPECT_EQ(get_debug_file_count(), 0U);
}

// Functions left open, one inside another, would have every FUNC read all the records after it:
// the walks end the run once they have read the file over several times.
TEST_F(imagecraft_loader, functions_nested_without_end_end_the_run) {
  const std::size_t functions = 20000;
  std::string text = "IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\nFILE a.c\n";
  for (std::size_t i = 0; i < functions; ++i) text += "FUNC f" + std::to_string(i) + " 10\nDEFLOCAL x -2 pI\n";
  text += "FUNCEND 20\n";
  texts().clear();
  ASSERT_TRUE(load_debug_file_with_report(write(text), LOAD_DEBUG_INFORMATION));
  EXPECT_EQ(status_lines().at(1), "WARNING - An unknown error has occurred.");
  // The first functions were stored; the run ended long before the last.
  EXPECT_NE(symbol("f0", 0x10), nullptr);
  EXPECT_GT(get_debug_symbol_count(), 0U);
  EXPECT_LT(get_debug_symbol_count(), functions);
}

TEST_F(imagecraft_loader, type_strings_of_any_length_and_depth) {
  const std::size_t depth = 100000;
  std::string pointers(depth, 'p');
  pointers += "I";
  // Arrays of one and of two dimensions in turn, each with dimensions of its own.
  std::string arrays;
  for (std::size_t i = 0; i < depth / 10; ++i) arrays += i % 2 == 0 ? "A[2:1]" : "A[8:2:2]";
  arrays += "c";
  const std::string path = write("IMAGECRAFT DEBUG FORMAT\nVERSION 1.1\nFILE a.c\nDEFGLOBAL p 10 " +
                                 pointers + "\nDEFGLOBAL a 20 " + arrays + "\n");
  ASSERT_TRUE(load_debug_file(path, LOAD_DEBUG_INFORMATION)) << joined();
  EXPECT_EQ(get_debug_type_count(), depth + depth / 10);
  // The outermost pointer is the first number taken; each points at the next one.
  std::uint32_t number = symbol("p", 0)->type_number;
  EXPECT_EQ(number, static_cast<std::uint32_t>(kImageCraftFirstTypeNumber));
  std::size_t steps = 0;
  for (const debug_type_record* t = type_numbered(number); t != nullptr && steps <= depth;
       t = type_numbered(t->more.target_type)) {
    ASSERT_EQ(t->type_code, type_code::small_pointer);
    ++steps;
  }
  EXPECT_EQ(steps, depth);
  const std::string array_shape = shape(symbol("a", 0)->type_number);
  EXPECT_EQ(array_shape.substr(0, 20), "A2[1]>A2[2x2]>A2[1]>");
  EXPECT_EQ(array_shape.substr(array_shape.size() - 15), "A2[1]>A2[2x2]>3");
}

}  // namespace
}  // namespace qdx
