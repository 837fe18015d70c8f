// The IEEE-695 loader through the load driver, on modules the test's own encoder lays out after
// the standard's record layout: the object image and the database against what the encoder was
// given; the record reader's encodings; damaged modules as one table; every cut of a module; and
// the state a failed load leaves behind.
#include "loaders/ieee695_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "ieee695_writer.h"
#include "loader_support.h"
#include "loaders/ieee695_reader.h"
#include "loaders/loader_registry.h"

namespace qdx {
namespace {

using test::ieee695_block;
using test::ieee695_module_writer;
using test::ieee695_program;
using test::ieee695_writer;

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i * 7);
  return b;
}

std::vector<std::uint8_t> fields(const ieee695_writer& w) {
  return w.bytes;
}

constexpr std::uint32_t kInt = 0x10;

// A program with every part the loader reads: sections with two chunks in one LD, a repeated
// chunk and a chunk of the greatest count; types of several kinds; module variables; two
// functions with a local of the same name, one with a nested block that shadows it; a source
// file with an included one; public symbols with their value before and after their attribute.
ieee695_program sample_program() {
  ieee695_program p;
  p.types = {
      {"point", 0x100, 'S', fields(ieee695_writer().number(4).number(kInt).text("x").number(0)
                                       .number(kInt).text("y").number(2))},
      {"pint", 0x101, 'P', fields(ieee695_writer().number(kInt))},
      {"table", 0x102, 'Z', fields(ieee695_writer().number(kInt).number(9))},
      {"color", 0x103, 'N', fields(ieee695_writer().text("red").number(0).text("green").number(1))},
      {"handler", 0x104, 'X', fields(ieee695_writer().number(0).number(0).number(0).number(kInt))},
      {"counter_t", 0x105, 'T', fields(ieee695_writer().number(7))},
      {"big", 0x106, 'R', fields(ieee695_writer().number(kInt).number(0).number(0x12345678))},
      {"opaque", 0x107, 'G', {}},
  };
  p.module_variables = {{"counter", 8, 0x105, 0x2000}, {"mode", 3, kInt, 0x2004},
                        {"limit", 19, kInt, 0x2010}};
  ieee695_block inner{6, "inner", 4, 0, 0x120, 0x13F, {{"i", 1, kInt, 0xFFFFFFFA}, {"k", 10, kInt, 3}},
                      {}, {}};
  ieee695_block main{4, "main", 8, 0x104, 0x100, 0x17F,
                     {{"i", 1, kInt, 0xFFFFFFFE}, {"p", 2, 0x101, 5}, {"s", 3, kInt, 0x2008}},
                     {inner}, {{"j", 1, kInt, 0xFFFFFFFC}}};
  ieee695_block helper{4, "helper", 2, 0x104, 0x180, 0x1BF, {{"i", 1, kInt, 0xFFFFFFFE}}, {}, {}};
  p.functions = {main, helper};
  p.sources = {{"C:\\src\\main.c",
                {{10, 0x100}, {11, 0x104}, {12, 0x120}, {13, 0x140}},
                {{"C:\\src\\util.h", {{3, 0x180}, {4, 0x190}}, {}}}}};
  p.externals = {{"counter", 8, 0x105, 0x2000}, {"start", 19, 0, 0x1C0, true}};
  p.data = {{1, 0x100, {counting_bytes(16, 1), counting_bytes(5, 0x40)}},
            {2, 0x400, {counting_bytes(8, 0x80)}, 3},
            {3, 0x800, {counting_bytes(127, 9)}}};
  return p;
}

struct stored_record {
  std::int32_t address;
  std::vector<std::uint8_t> bytes;
  bool operator==(const stored_record&) const = default;
};

void PrintTo(const stored_record& r, std::ostream* os) {
  *os << "$" << std::hex << r.address << std::dec << " (" << r.bytes.size() << " bytes)";
}

std::vector<stored_record> stored_records() {
  std::vector<stored_record> out;
  std::array<std::uint8_t, kLoadDataRoom> data{};
  std::int32_t address = 0;
  std::uint16_t length = 0;
  ctx_begin_object_records();
  while (ctx_fetch_object_record(address, length, data))
    out.push_back({address, std::vector<std::uint8_t>(data.begin(), data.begin() + length)});
  return out;
}

// Where the file places each byte of the data part: a run's bytes one after another from its load
// address on, at byte position per_address * address + offset.
std::map<std::uint64_t, std::uint8_t> placed_bytes(const ieee695_program& p,
                                                   std::uint32_t per_address) {
  std::map<std::uint64_t, std::uint8_t> out;
  for (const test::ieee695_run& r : p.data) {
    const std::vector<std::uint8_t> bytes = test::run_bytes(r);
    for (std::size_t k = 0; k < bytes.size(); ++k)
      out[std::uint64_t{per_address} * r.address + k] = bytes[k];
  }
  return out;
}

// Where the stored records put their bytes, by the same count; no byte may be given twice.
std::map<std::uint64_t, std::uint8_t> stored_bytes(std::uint32_t per_address) {
  std::map<std::uint64_t, std::uint8_t> out;
  for (const stored_record& r : stored_records())
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
      const std::uint64_t at =
          std::uint64_t{per_address} * static_cast<std::uint32_t>(r.address) + i;
      EXPECT_TRUE(out.emplace(at, r.bytes[i]).second) << "byte " << at << " given twice";
    }
  return out;
}

// The records an address of every byte gives (the update images): one a chunk, each at the
// address after the one before, a repeated chunk once more per repetition.
std::vector<stored_record> chunk_records(const ieee695_program& p) {
  std::vector<stored_record> out;
  for (const test::ieee695_run& r : p.data) {
    std::uint32_t address = r.address;
    for (std::size_t c = 0; c < r.chunks.size(); ++c) {
      const std::uint32_t times = c == 0 ? r.repeat + 1 : 1;
      for (std::uint32_t k = 0; k < times; ++k) {
        out.push_back({static_cast<std::int32_t>(address), r.chunks[c]});
        address += static_cast<std::uint32_t>(r.chunks[c].size());
      }
    }
  }
  return out;
}

constexpr std::uint32_t kWordBytes = bytes_per_address(object_address_unit::target_word);

class ieee695_loader : public host_capture {
 protected:
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    test::write_bytes(dir_.file(name), bytes);
    return dir_.file(name);
  }
  std::string write(const ieee695_program& p, const std::string& name = "app.695") const {
    return write(name, ieee695_module_writer().encode(p));
  }
  std::vector<std::string> status_lines() const { return test::status_lines_of(texts()); }
  bool said(const std::string& text) const {
    for (const std::string& line : status_lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // The open's verdict on a file, as detection sees it.
  std::pair<std::uint8_t, std::string> open_result(const std::string& path) {
    set_load_file_name(path);
    DEBUG_DLL_OPEN_695();
    const std::uint8_t code = get_loader_error_code();
    ieee695_error_text();
    DEBUG_DLL_CLOSE_695();
    return {code, get_loader_error_message().str()};
  }
  const debug_symbol_record* symbol(const std::string& name, std::uint32_t at) {
    return find_symbol_by_name(active_context(), name, at, 0);
  }

  test::scratch_folder dir_;
};

std::vector<std::uint8_t> frame_of(const debug_symbol_record* s) {
  if (s == nullptr || !s->extra_info) return {};
  EXPECT_EQ(s->extra_info->kind, 1U);
  return {s->extra_info->data().begin(), s->extra_info->data().end()};
}

TEST_F(ieee695_loader, a_whole_module_loads_as_the_encoder_was_given_it) {
  const ieee695_program p = sample_program();
  const std::string path = write(p);
  ASSERT_TRUE(load_debug_file_with_report(path, LOAD_OBJECT_AND_DEBUG)) << joined();
  EXPECT_EQ(status_lines(), (std::vector<std::string>{
                                path + " detected as file type 'IEEE695'.",
                                "6 source line records in 2 files.", "15 symbols defined.",
                                "180 object bytes loaded.", "File loaded properly."}));
  EXPECT_EQ(get_file_loader_number(), LOADER_IEEE695);
  EXPECT_EQ(stored_bytes(kWordBytes), placed_bytes(p, kWordBytes));

  // Types in their order, with their fields as the file encodes them.
  std::size_t n = 0;
  for (const debug_type_record* t = get_debug_type_list(); t != nullptr; t = t->next, ++n) {
    ASSERT_LT(n, p.types.size());
    SCOPED_TRACE(p.types[n].name);
    EXPECT_EQ(t->name, p.types[n].name);
    EXPECT_EQ(t->type_number, static_cast<std::int32_t>(p.types[n].index));
    EXPECT_EQ(t->type_code, p.types[n].code);
    EXPECT_EQ(std::vector<std::uint8_t>(t->more.bytes().begin(), t->more.bytes().end()),
              p.types[n].fields);
  }
  EXPECT_EQ(n, p.types.size());

  // Symbols by name at an address: attribute, type, value, scope, the frame of locals.
  struct {
    const char* name;
    std::uint32_t at;
    std::uint8_t attribute;
    std::uint32_t type, value, scope_start, scope_end;
    std::vector<std::uint8_t> frame;
  } symbols[] = {
      {"counter", 0x50, 8, 0x105, 0x2000, 0, 0xFFFFFFFF, {}},
      {"mode", 0x50, 3, kInt, 0x2004, 0, 0xFFFFFFFF, {}},
      {"limit", 0x50, 19, kInt, 0x2010, 0, 0xFFFFFFFF, {}},
      {"main", 0x50, 4, 0x104, 0x100, 0, 0xFFFFFFFF, {8, 0}},
      {"helper", 0x50, 4, 0x104, 0x180, 0, 0xFFFFFFFF, {2, 0}},
      {"inner", 0x110, 6, 0, 0x120, 0x100, 0x17F, {4, 0}},
      {"i", 0x110, 1, kInt, 0xFFFFFFFE, 0x100, 0x17F, {8, 0}},
      {"i", 0x130, 1, kInt, 0xFFFFFFFA, 0x120, 0x13F, {4, 0}},
      {"i", 0x190, 1, kInt, 0xFFFFFFFE, 0x180, 0x1BF, {2, 0}},
      {"p", 0x110, 2, 0x101, 5, 0x100, 0x17F, {}},
      {"s", 0x110, 3, kInt, 0x2008, 0x100, 0x17F, {}},
      {"k", 0x130, 10, kInt, 3, 0x120, 0x13F, {}},
      {"j", 0x150, 1, kInt, 0xFFFFFFFC, 0x100, 0x17F, {8, 0}},
      {"start", 0x50, 19, 0, 0x1C0, 0, 0xFFFFFFFF, {}},
  };
  for (const auto& e : symbols) {
    SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(e.at));
    const debug_symbol_record* s = symbol(e.name, e.at);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attribute, e.attribute);
    EXPECT_EQ(s->flags, 1);
    EXPECT_EQ(s->type_number, e.type);
    EXPECT_EQ(s->address, e.value);
    EXPECT_EQ(s->scope_start, e.scope_start);
    EXPECT_EQ(s->scope_end, e.scope_end);
    EXPECT_EQ(frame_of(s), e.frame);
  }
  EXPECT_EQ(symbol("i", 0x50), nullptr);
  EXPECT_EQ(get_symbol_out_of_scope(), 1);

  // Address records for addressed attributes and blocks only.
  const std::map<std::uint32_t, std::string> addresses = {
      {0x100, "main"}, {0x120, "inner"}, {0x180, "helper"}, {0x2000, "counter"},
      {0x2004, "mode"}, {0x2008, "s"},    {0x2010, "limit"}, {0x1C0, "start"}};
  for (const auto& [address, name] : addresses) {
    const debug_address_record* a = ctx_find_address_record(address);
    ASSERT_NE(a, nullptr) << address;
    EXPECT_EQ(a->symbol->name, name);
  }
  EXPECT_EQ(ctx_find_address_record(5), nullptr);  // a register variable

  // Source files in their order, each line record with its file.
  EXPECT_EQ(get_debug_file_count(), 2U);
  EXPECT_EQ(get_debug_file_name(1), "C:\\src\\main.c");
  EXPECT_EQ(get_debug_file_name(2), "C:\\src\\util.h");
  const std::uint32_t lines[][3] = {{0x100, 1, 10}, {0x104, 1, 11}, {0x120, 1, 12},
                                    {0x140, 1, 13}, {0x180, 2, 3},  {0x190, 2, 4}};
  for (const auto& l : lines) {
    const debug_line_record* r = ctx_find_line_by_address(l[0]);
    ASSERT_NE(r, nullptr) << l[0];
    EXPECT_EQ(r->file_number, l[1]);
    EXPECT_EQ(r->line_number, l[2]);
  }

  // A name without its extension finds the ".695" file.
  EXPECT_TRUE(load_debug_file(dir_.file("app"), LOAD_OBJECT_RECORDS));
  EXPECT_EQ(stored_bytes(kWordBytes), placed_bytes(p, kWordBytes));
}

// Each byte of the data part where the file places it, in the target's words and in bytes (the
// update images, which get one record a chunk, as they always have).
TEST_F(ieee695_loader, the_data_part_lands_where_the_file_places_it) {
  struct {
    const char* name;
    std::vector<test::ieee695_run> runs;
  } cases[] = {
      {"chunks of even lengths", {{1, 0x100, {counting_bytes(16, 1), counting_bytes(8, 2)}}}},
      {"odd chunks inside a run",
       {{1, 0x100, {counting_bytes(5, 1), counting_bytes(127, 2), counting_bytes(3, 3),
                    counting_bytes(8, 4)}}}},
      // Odd up to the record's 256 bytes, which end inside the third chunk.
      {"a run of more than one record",
       {{1, 0x100, {counting_bytes(127, 1), counting_bytes(126, 2), counting_bytes(5, 3),
                    counting_bytes(1, 4)}}}},
      {"an odd chunk repeated, then one more",
       {{1, 0x200, {counting_bytes(7, 1), counting_bytes(3, 9)}, 3}}},
      // The second run's address follows the first's bytes as bytes, not as words.
      {"a run at the address the one before plus its byte count",
       {{1, 0x300, {counting_bytes(4, 1)}}, {2, 0x304, {counting_bytes(4, 2)}}}},
      {"a run at the word after an odd run", {{1, 0x300, {counting_bytes(1, 1)}},
                                             {2, 0x301, {counting_bytes(6, 2)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ieee695_program p;
    p.data = c.runs;
    const std::string path = write(p);
    for (object_address_unit unit : {object_address_unit::target_word, object_address_unit::byte}) {
      const std::uint32_t per_address = bytes_per_address(unit);
      ASSERT_TRUE(load_debug_file(path, LOAD_OBJECT_RECORDS, unit)) << joined();
      EXPECT_EQ(stored_bytes(per_address), placed_bytes(p, per_address)) << per_address;
      if (unit == object_address_unit::byte) {
        EXPECT_EQ(stored_records(), chunk_records(p));
      }
    }
  }
}

// The number and string encodings and the record readers on bytes of their own.
TEST_F(ieee695_loader, reader_encodings_and_records) {
  using namespace ieee695;
  struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool (*read)(ieee695_reader&);
    bool answer;
    std::uint8_t code;
    std::uint32_t number;
    std::uint8_t current;
    bool ended;
  } cases[] = {
      {"0x80 is 0", {0x80, 0x11}, [](ieee695_reader& r) { return r.Get_HexNumber(); }, true, 0, 0,
       0x80, false},
      {"0x84 and four bytes", {0x84, 0x12, 0x34, 0x56, 0x78},
       [](ieee695_reader& r) { return r.Get_HexNumber(); }, true, 0, 0x12345678, 0x78, false},
      {"0x85 is too large", {0x85}, [](ieee695_reader& r) { return r.Get_HexNumber(); }, false,
       kIeee695ErrorNumberTooLarge, 0, 0x85, false},
      {"0x89 is no number", {0x89}, [](ieee695_reader& r) { return r.Get_HexNumber(); }, false,
       kIeee695ErrorNumber, 0, 0x89, false},
      {"a number in parentheses", {0xBE, 0x05, 0xBF, 0x01},
       [](ieee695_reader& r) { return r.Get_HexNumber(); }, true, 0, 5, 0xBF, false},
      {"parentheses left open to the end", {0xBE, 0x05, 0x22, 0x33},
       [](ieee695_reader& r) { return r.Get_HexNumber(); }, true, 0, 5, 0x33, true},
      {"a number cut by the end", {0x83, 0x01}, [](ieee695_reader& r) { return r.Get_HexNumber(); },
       false, 0, 0, 0x01, true},
      {"ASW 7 sets W7", {AS, letter('W'), 7, 0x81, 0x99, ME},
       [](ieee695_reader& r) { return r.GET_AS() && r.WVAR[7] == 0x99; }, true, 0, 0x99, ME, false},
      {"ASW 8 is refused", {AS, letter('W'), 8, 1, ME},
       [](ieee695_reader& r) { return r.GET_AS(); }, false, 0, 1, 1, false},
      {"an unknown AS letter skips its numbers", {AS, letter('C'), 1, 2, ME},
       [](ieee695_reader& r) { return r.GET_AS(); }, false, 0, 2, ME, false},
      {"AD of 16 bits per MAU", {AD, 16, 1, letter('M'), AS},
       [](ieee695_reader& r) { return r.GET_AD(); }, false, 0, 16, 16, false},
      {"AD without MAUs per address", {AD, 8, AS}, [](ieee695_reader& r) { return r.GET_AD(); },
       true, 0, 8, AS, false},
      {"ATN 7 without its column keeps one value", {AT, letter('N'), 1, 0, 7, 12, NN},
       [](ieee695_reader& r) { return r.get_atn(true) && r.atn_count == 1 && r.ATN_X[1] == 12; },
       true, kIeee695ErrorNumber, 12, NN, false},
      {"ATN value list up to the next record", {AT, letter('N'), 1, 0, 40, 1, 2, 3, NN},
       [](ieee695_reader& r) { return r.get_atn(true) && r.atn_count == 3 && r.ATN_X[3] == 3; },
       true, 0, 3, NN, false},
      {"ATN value list cut by the end", {AT, letter('N'), 1, 0, 40, 1, 2},
       [](ieee695_reader& r) { return r.get_atn(true) && r.atn_count == 2; }, true, 0, 2, 2, true},
      {"an empty string", {NN, 1, 0, ME},
       [](ieee695_reader& r) { return r.GET_NN() && r.Name_Str.empty(); }, true, 0, 1, ME, false},
      {"a string count of 0x80", {NN, 1, 0x80, ME}, [](ieee695_reader& r) { return r.GET_NN(); },
       false, kIeee695ErrorString, 1, 0x80, false},
      {"a string cut by the end", {NN, 1, 5, 'a', 'b'},
       [](ieee695_reader& r) { return r.GET_NN(); }, false, 0, 1, 'b', true},
      {"TY raw bytes to the next record", {TY, 0x81, 0x80, letter('N'), 1, 'S', 4, 0x82, 1, 2, NN},
       [](ieee695_reader& r) {
         return r.GET_TY() && r.ty_index == 0x80 && r.ty_code == 'S' &&
                std::vector<std::uint8_t>(r.more_bytes().begin(), r.more_bytes().end()) ==
                    std::vector<std::uint8_t>{4, 0x82, 1, 2};
       },
       true, 0, 'S', NN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_loader_error_code(0);
    ieee695_reader r;
    r.open(c.bytes);
    r.next_byte();
    EXPECT_EQ(c.read(r), c.answer);
    EXPECT_EQ(get_loader_error_code(), c.code);
    EXPECT_EQ(r.hexnumber, c.number);
    EXPECT_EQ(r.data_byte, c.current);
    EXPECT_EQ(r.ended(), c.ended);
  }

  // ASG ends the reading with its note.
  ieee695_reader r;
  r.open({AS, letter('G'), 0x82, 0x01, 0x00, ME});
  r.next_byte();
  r.keep_reading = true;
  EXPECT_TRUE(r.GET_AS());
  EXPECT_FALSE(r.keep_reading);
  EXPECT_TRUE(said("Note - Execution start record found. Start address = $00000100"));

  // More than 4096 raw bytes: the first 4000 stay, the latest go on from 4000.
  std::vector<std::uint8_t> ty = {TY, 0x81, 0x80, letter('N'), 1, 'R'};
  for (std::size_t i = 0; i < 5000; ++i) ty.push_back(static_cast<std::uint8_t>(i % 0x70));
  ty.push_back(NN);
  r.open(ty);
  r.next_byte();
  ASSERT_TRUE(r.GET_TY());
  ASSERT_EQ(r.ty_more_length, 4040);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(r.More_bytes[i], i % 0x70) << i;
  for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(r.More_bytes[4000 + i], (4960 + i) % 0x70) << i;
}

ieee695_block nested_blocks(int depth) {
  ieee695_block b{6, "b" + std::to_string(depth), 0, 0, 0x1000u - static_cast<std::uint32_t>(depth),
                  0x1000u + static_cast<std::uint32_t>(depth), {}, {}, {}};
  if (depth > 1) b.nested = {nested_blocks(depth - 1)};
  return b;
}

std::vector<std::uint8_t> replaced(std::vector<std::uint8_t> bytes,
                                   const std::vector<std::uint8_t>& from,
                                   const std::vector<std::uint8_t>& to) {
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  if (at == bytes.end()) return bytes;
  const auto offset = at - bytes.begin();
  bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(bytes.begin() + offset, to.begin(), to.end());
  return bytes;
}

TEST_F(ieee695_loader, header_checks_of_the_open) {
  using namespace ieee695;
  const std::vector<std::uint8_t> good = ieee695_module_writer().encode(sample_program());
  ieee695_program relocatable = sample_program();
  relocatable.object_format = 2;
  const std::vector<std::uint8_t> asw5 = {AS, letter('W'), 5};
  auto at_asw5 = std::search(good.begin(), good.end(), asw5.begin(), asw5.end()) - good.begin();
  std::vector<std::uint8_t> no_data_part = good;
  for (int i = 0; i < 4; ++i) no_data_part[static_cast<std::size_t>(at_asw5) + 4 + i] = 0;
  struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint8_t code;
    const char* text;
  } cases[] = {
      {"a whole module", good, 0, "ERROR - Unknown"},
      {"no module begin", replaced(good, {MB, 6}, {MB, 0x80}), 4,
       "ERROR - Invalid 695 header, no Module Beginning."},
      {"16 bits per MAU", replaced(good, {AD, 8}, {AD, 16}), 5,
       "ERROR - Invalid 695 header, no Address Descriptor."},
      {"ASW with index 8", replaced(good, {AS, letter('W'), 0}, {AS, letter('W'), 8}), 6,
       "ERROR - Invalid 695 header, missing File Part Pointer."},
      {"no data part", no_data_part, 7,
       "ERROR - Invalid 695 header, null Expansion or Data File Part."},
      {"an SB record in the AD extension part", replaced(good, {NN, 1}, {SB, 1, NN, 1}), 7,
       "ERROR - Invalid 695 header, null Expansion or Data File Part."},
      {"a relocatable module", ieee695_module_writer().encode(relocatable), 9,
       "ERROR - Not an ABSOLUTE 695 file, can not be loaded."},
      {"no object format before the end", std::vector<std::uint8_t>(good.begin(), good.begin() + 80),
       15, "ERROR - Unexpected end of 695 file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("case.695", c.bytes);
    EXPECT_EQ(open_result(path), std::make_pair(c.code, std::string(c.text)));
  }
  // Neither the name nor the name with ".695": the message names the one tried last.
  EXPECT_EQ(open_result(dir_.file("missing")),
            std::make_pair(kIeee695ErrorNoFile,
                           "ERROR - Load file " + dir_.file("missing.695") + " does not exist."));
}

TEST_F(ieee695_loader, damaged_parts_fail_with_their_text_or_end_as_the_format_says) {
  using namespace ieee695;
  auto with = [](auto change) {
    ieee695_program p = sample_program();
    change(p);
    return ieee695_module_writer().encode(p);
  };
  const std::vector<std::uint8_t> good = ieee695_module_writer().encode(sample_program());
  // An assembler module of length 0 with a block inside it, passed over by its nesting; one
  // whose length is given, passed over by that length whatever it holds.
  ieee695_writer nested_assembler;
  nested_assembler.raw({BB, 10, 0, 3, 'a', 's', 'm'});
  nested_assembler.begin_block(5, "x.s");
  nested_assembler.end_block();
  nested_assembler.raw({BE});
  ieee695_writer sized_assembler;
  sized_assembler.begin_block(10, "asm2");
  sized_assembler.raw({0xAA, BB, BB, 0x55});
  sized_assembler.end_block();
  ieee695_writer global_function;
  global_function.begin_block(4, "f", {0, 0, 0});
  global_function.end_block({0});
  struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool loads;
    const char* line;  // a status line the load must show
    std::uint32_t symbols;
    std::uint32_t object_bytes;
  } cases[] = {
      {"an unknown AS letter in the data part",
       replaced(good, {LD, 16}, {AS, letter('C'), 1, LD, 16}), false,
       "ERROR - Invalid 695 file Section Address.", 0, 0},
      {"ASG in the data part ends it",
       replaced(good, {SB, 2}, {AS, letter('G'), 0x81, 0x80, SB, 2}), true,
       "Note - Execution start record found. Start address = $00000080", 15, 21},
      {"ME in the data part ends it", replaced(good, {SB, 2}, {ME, SB, 2}), true, nullptr, 15, 21},
      // The records before the refused repetition stay, as after any failed object pass.
      {"a repeat of more than 1 MByte",
       with([](ieee695_program& p) { p.data[1].repeat = 0x20001; }), false,
       "ERROR - Repeated load data in 695 file exceeds 1 MByte.", 0, 29},
      {"a repeat count of 2^32 - 1",
       with([](ieee695_program& p) { p.data[1].repeat = 0xFFFFFFFF; }), false,
       "ERROR - Repeated load data in 695 file exceeds 1 MByte.", 0, 29},
      {"a global function among the debug part's blocks",
       with([&](ieee695_program& p) { p.extra_debug_blocks = global_function.bytes; }), false,
       "ERROR - Invalid 695 file debug block.", 0, 0},
      {"256 nested blocks", with([](ieee695_program& p) { p.functions = {nested_blocks(256)}; }),
       true, nullptr, 256 + 3 + 2, 180},
      {"257 nested blocks", with([](ieee695_program& p) { p.functions = {nested_blocks(257)}; }),
       false, "ERROR - Insufficient space to load 695 debug info.", 0, 0},
      {"an assembler module passed over by its nesting",
       with([&](ieee695_program& p) { p.extra_debug_blocks = nested_assembler.bytes; }), true,
       nullptr, 15, 180},
      {"an assembler module passed over by its length",
       with([&](ieee695_program& p) { p.extra_debug_blocks = sized_assembler.bytes; }), true,
       nullptr, 15, 180},
      {"a line number without its line attribute",
       replaced(good, {AT, letter('N'), 1, 0, 7, 11, 1}, {AT, letter('N'), 1, 0, 40, 11, 1}),
       false, "ERROR - Invalid 695 file debug block.", 0, 0},
      {"miscellaneous records of count 0 before a value",
       with([](ieee695_program& p) {
         p.functions[1].variables.insert(p.functions[1].variables.begin(),
                                         {"m", 62, 0, 0});
       }),
       false, "ERROR - Invalid 695 file debug block.", 0, 0},
      // A block begin whose type is refused is a damaged debug part, whose later blocks (the
      // module's) were never read: an ATI record of an attribute other than 8 and 19, which
      // clears a code, does not make it loaded.
      {"a block begin with a refused number, then an ATI of attribute 4",
       with([](ieee695_program& p) {
         p.extra_debug_blocks = {BB, 0x85};
         p.externals.push_back({"entry", 4, 0, 0x1C0});
       }),
       false, "ERROR - Number too larger in IEEE695 value.", 0, 0},
      {"a block begin with a refused number, no ATI",
       with([](ieee695_program& p) { p.extra_debug_blocks = {BB, 0x85}; }), false,
       "ERROR - Number too larger in IEEE695 value.", 0, 0},
      {"a block begin with a refused name",
       with([](ieee695_program& p) { p.extra_debug_blocks = {BB, 3, 0, 0x90}; }), false,
       "ERROR - Invalid string in 695 file.", 0, 0},
      // A debug part that stopped at its error stays failed whatever the externals hold.
      {"a debug part that stops at its error, then an ATI of attribute 4",
       with([&](ieee695_program& p) {
         p.extra_debug_blocks = global_function.bytes;
         p.externals.push_back({"entry", 4, 0, 0x1C0});
       }),
       false, "ERROR - Invalid 695 file debug block.", 0, 0},
      {"an unknown byte in the externals part",
       replaced(good, {NI, 33}, {SB, 33}), true,
       "External Section Error - Unknown Character Detected($E5).", 14, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    texts().clear();
    EXPECT_EQ(load_debug_file_with_report(write("case.695", c.bytes), LOAD_OBJECT_AND_DEBUG),
              c.loads)
        << joined();
    if (c.line != nullptr) {
      EXPECT_TRUE(said(c.line)) << joined();
    }
    EXPECT_EQ(get_debug_symbol_count(), c.symbols);
    EXPECT_EQ(get_stored_object_bytes(), c.object_bytes);
  }
}

// Block lengths that wrap around 2^32, lead back to an earlier block or into the block itself:
// the reader never goes back, so each load ends, with the format's text. The first row fails a
// reader that goes back at once, before the rows it would read for ever.
TEST_F(ieee695_loader, block_lengths_that_lead_back_end_the_load) {
  const std::map<std::string, std::string> expected = {
      {"loop-wraps-to-the-types.695", "ERROR - Invalid 695 file debug block."},
      {"loop-wraps-to-the-byte-before-it.695", "ERROR - Invalid 695 file debug block."},
      {"loop-points-at-itself.695", "ERROR - Invalid 695 file debug block."},
      {"loop-points-into-its-header.695", "ERROR - Invalid 695 file debug block."},
      {"loop-points-past-the-end.695", "ERROR - Unexpected end of 695 file."},
  };
  const std::vector<test::named_module> modules = test::modules_whose_lengths_lead_back(sample_program());
  ASSERT_EQ(modules.size(), expected.size());
  for (const test::named_module& m : modules) {
    SCOPED_TRACE(m.name);
    texts().clear();
    ASSERT_FALSE(load_debug_file_with_report(write(m.name, m.bytes), LOAD_OBJECT_AND_DEBUG));
    ASSERT_EQ(status_lines(), (std::vector<std::string>{dir_.file(m.name) + " detected as file type 'IEEE695'.",
                                                        expected.at(m.name), "Error during load."}));
    EXPECT_EQ(get_debug_type_count(), 0U);
  }
}

TEST_F(ieee695_loader, every_cut_of_a_module_fails_with_a_text) {
  const std::vector<std::uint8_t> whole = ieee695_module_writer().encode(sample_program());
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    texts().clear();
    const std::string path =
        write("cut.695", std::vector<std::uint8_t>(whole.begin(), whole.begin() + size));
    ASSERT_FALSE(load_debug_file_with_report(path, LOAD_OBJECT_AND_DEBUG)) << joined();
    ASSERT_TRUE(said("ERROR") || said("Unknown file type")) << joined();
    ASSERT_EQ(get_debug_symbol_count(), 0U);
  }
}

// The top bit turns numbers into longer forms and record codes into numbers and back.
TEST_F(ieee695_loader, every_damaged_byte_ends_in_a_load_or_a_text) {
  const std::vector<std::uint8_t> whole = ieee695_module_writer().encode(sample_program());
  for (std::size_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> bytes = whole;
    bytes[at] ^= 0x80;
    texts().clear();
    if (!load_debug_file_with_report(write("flip.695", bytes), LOAD_OBJECT_AND_DEBUG)) {
      ASSERT_TRUE(said("ERROR") || said("Error (")) << joined();
    }
  }
}

TEST_F(ieee695_loader, nothing_of_a_failed_load_reaches_the_next_one) {
  // A load that ends inside a repetition, then a module whose data part holds no record.
  ieee695_program repeating = sample_program();
  repeating.data = {{1, 0x100, {counting_bytes(16, 1)}, 0x10001}};
  EXPECT_FALSE(load_debug_file(write(repeating), LOAD_OBJECT_AND_DEBUG));
  ieee695_program empty = sample_program();
  empty.data.clear();
  ASSERT_TRUE(load_debug_file(write(empty), LOAD_OBJECT_AND_DEBUG));
  EXPECT_TRUE(stored_records().empty());

  // A module whose load chunk has no address of its own starts at 0, not where the last ended.
  ASSERT_TRUE(load_debug_file(write(sample_program()), LOAD_OBJECT_RECORDS));
  std::vector<std::uint8_t> bytes = ieee695_module_writer().encode(empty);
  bytes.pop_back();  // the data part is the last before the module end
  bytes.insert(bytes.end(), {ieee695::LD, 2, 0xAB, 0xCD, ieee695::ME});
  ASSERT_TRUE(load_debug_file(write("bare.695", bytes), LOAD_OBJECT_RECORDS));
  EXPECT_EQ(stored_records(), (std::vector<stored_record>{{0, {0xAB, 0xCD}}}));
}

TEST_F(ieee695_loader, the_register_file_at_start_up_and_the_trace_files_of_a_load) {
  // The register-name file is looked for beside the library (the test program here, whose
  // directory holds none); the registry works on without it.
  close_file_loaders();
  texts().clear();
  init_file_loaders();
  EXPECT_TRUE(said("Error loading register enumerations. Could not find IEEE695.INI"));

  std::filesystem::create_directory(dir_.file("lib"));
  std::filesystem::create_directory(dir_.file("cwd"));
  set_load_trace_directories(dir_.file("lib"), dir_.file("cwd"));
  set_trace_files(1);
  ASSERT_TRUE(load_debug_file(write(sample_program()), LOAD_OBJECT_AND_DEBUG));
  set_trace_files(0);
  std::ifstream types(dir_.file("lib/type.dat"));
  std::string first;
  std::getline(types, first);
  EXPECT_EQ(first, "T0100(0053) point\r");
  std::ifstream objects(dir_.file("cwd/load.dat"));
  std::string line;
  std::getline(objects, line);
  std::getline(objects, line);
  EXPECT_EQ(line, "debug_dll_load_address = 00000100\r");
}

}  // namespace
}  // namespace qdx
