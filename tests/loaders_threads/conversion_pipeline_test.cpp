// The conversion's two threads: what a work gives its output arrives in the order given, with
// every byte, across many batches, and lines with the output's file numbers; a refusal drops
// what follows or not by the rule; exceptions of either side come back to the caller and nothing
// hangs; the work runs ahead of the output by a few batches at most. Each case is checked
// against the same work given the output directly, as a single thread would.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/record_pool.h"
#include "debugdb/debug_records.h"
#include "loaders/conversion_pipeline.h"

namespace qdx {
namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A record of a kilobyte, so that a few thousand take many region chunks.
struct kilobyte_record {
  std::array<std::uint8_t, 1024> bytes;
};

// Writes every call into one log; a refused or throwing call is chosen by its log line. With
// records, each symbol also fills a record of its own with its number's low byte.
class logging_output final : public loader_output {
 public:
  std::vector<std::string> log;
  std::string refuse;    // the line of a store to refuse
  std::string throw_at;  // the line of a call that throws
  std::atomic<std::size_t> symbols_taken{0};  // read by the work as it gives
  record_pool<kilobyte_record>* records = nullptr;

  void status_line(std::string_view text) override { note("status " + std::string(text)); }
  void execute_command_line(std::string_view line) override { note("command " + std::string(line)); }
  // Numbered from 101, a searched name found again keeps its number: the run's own numbers differ.
  std::uint32_t put_debug_file(std::string_view path, bool search) override {
    if (!note("file " + std::string(path) + (search ? " searched" : ""))) return 0;
    if (search)
      for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i] == path) return static_cast<std::uint32_t>(101 + i);
    files.emplace_back(path);
    return static_cast<std::uint32_t>(100 + files.size());
  }
  bool put_debug_line(std::uint32_t address, std::uint32_t file, std::uint32_t line) override {
    return note("line " + std::to_string(address) + " " + std::to_string(file) + " " + std::to_string(line));
  }
  bool put_debug_type(const debug_type_draft& type) override {
    return note("type " + std::to_string(type.type_number) + " " + type.name + " " + hex_of(type.more.bytes()));
  }
  void last_type_stored() override { note("last type"); }
  const debug_symbol_record* put_debug_symbol(const symbol_draft& s) override {
    ++symbols_taken;
    std::string line = "symbol " + std::string(s.name) + " " + std::to_string(s.attribute) + "/" +
                       std::to_string(s.flags) + " type " + std::to_string(s.type_number) + " scope " +
                       std::to_string(s.scope_start) + "-" + std::to_string(s.scope_end) + " at " +
                       std::to_string(s.address);
    if (s.more)
      line += " more " + std::to_string(s.more->more_length) + "/" + std::to_string(s.more->more_flag) + " " +
              hex_of(s.more->bytes);
    for (const extra_info_data& e : s.extra_info) line += " extra " + std::to_string(e.kind) + " " + hex_of(e.data);
    for (const location_list_type& l : s.location_list)
      line += " entry " + std::to_string(l.low_pc) + "-" + std::to_string(l.high_pc) + " " + std::to_string(l.kind) +
              " " + hex_of(l.expression) + " " + hex_of(l.frame_base_expression);
    if (!note(line)) return nullptr;
    if (records != nullptr) {
      kilobyte_record& r = records->emplace_back();
      r.bytes.fill(static_cast<std::uint8_t>(records->size()));
    }
    names.emplace_back(s.name);
    // The handle is the symbol's place in the list of names.
    return reinterpret_cast<const debug_symbol_record*>(&names.back());
  }
  bool put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) override {
    return note("address " + std::to_string(address) + " of " + *reinterpret_cast<const std::string*>(symbol));
  }
  void put_formal_parameter(std::string_view function, std::string_view parameter) override {
    note("parameter " + std::string(function) + " " + std::string(parameter));
  }
  void set_compiler_kind(std::uint8_t kind) override { note("compiler " + std::to_string(kind)); }
  bool pc_to_entry_after_load() override { return true; }
  std::uint8_t small_pointer_size() override { return 2; }
  std::uint8_t large_pointer_size() override { return 4; }

 private:
  bool note(std::string line) {
    if (line == throw_at) throw std::runtime_error("output failed at " + line);
    const bool refused = line == refuse;
    log.push_back(std::move(line) + (refused ? " refused" : ""));
    return !refused;
  }
  std::vector<std::string> files;
  std::deque<std::string> names;
};

// A pass's worth of calls of every kind, names long enough that the bytes also fill batches, and
// a few names and status lines longer than a whole batch's bytes.
// Like pass 1 with `stop`, it ends at the first refused symbol or address record.
struct scripted_work {
  static constexpr std::uint32_t kLinesPerFile = 300;  // more than the calling thread stores at once
  std::size_t symbols = 3000;
  bool stop = false;
  std::size_t throw_after = SIZE_MAX;  // symbols given before the work throws
  std::vector<std::uint32_t> file_numbers;  // what its output answered

  std::uint8_t operator()(loader_output& out) {
    for (std::size_t n = 0; n < symbols; ++n) {
      if (n == throw_after) throw std::length_error("work failed");
      std::string name = "symbol_with_a_name_longer_than_the_short_string_" + std::to_string(n);
      if (n % 1000 == 500) name += std::string(70000 + n, 'n');
      const std::vector<std::uint8_t> more{0x91, static_cast<std::uint8_t>(n), 0x7F};
      const std::vector<std::uint8_t> frame_base{0x9C, static_cast<std::uint8_t>(n >> 8)};
      const std::vector<extra_info_data> extra{{0, frame_base}, {7, more}};
      std::vector<location_list_type> entries(n % 3);
      for (std::size_t e = 0; e < entries.size(); ++e) {
        entries[e].low_pc = static_cast<std::uint32_t>(n * 16 + e);
        entries[e].high_pc = entries[e].low_pc + 3;
        entries[e].kind = static_cast<std::uint32_t>(e);
        entries[e].expression = more;
        entries[e].frame_base_expression = frame_base;
      }
      symbol_draft s;
      s.attribute = static_cast<std::uint8_t>(n % 5);
      s.flags = 1;
      s.type_number = static_cast<std::uint32_t>(1000 + n);
      s.more = symbol_more_data{static_cast<std::uint16_t>(2 + n % 2), 4, more};
      s.scope_start = static_cast<std::uint32_t>(n);
      s.scope_end = static_cast<std::uint32_t>(n + 10);
      s.address = static_cast<std::uint32_t>(n * 2);
      s.extra_info = std::span(extra).first(n % 3 == 0 ? 0 : n % 3);
      s.location_list = entries;
      s.name = name;
      const debug_symbol_record* stored = out.put_debug_symbol(s);
      if (stop && stored == nullptr) return 20;
      if (n % 4 == 0 && !out.put_debug_address(static_cast<std::uint32_t>(n * 2), stored) && stop) return 20;
      if (n % 7 == 0) out.put_formal_parameter(name, "p" + std::to_string(n));
      if (n % 50 == 0) {
        debug_type_draft t;
        t.type_number = static_cast<std::int32_t>(5000 + n);
        t.name = "type" + std::to_string(n);
        t.more.more_length = 2;
        t.more.more_bytes = {1, static_cast<std::uint8_t>(n)};
        out.put_debug_type(t);
        out.status_line("status after " + std::to_string(n));
      }
      if (n % 1000 == 501) out.status_line(std::string(200000 + n, 's'));
      if (n % 600 == 0) {
        file_numbers.push_back(out.put_debug_file("file" + std::to_string(n % 1200), n % 1200 == 0));
        if (stop && file_numbers.back() == 0) return 13;
        for (std::uint32_t row = 0; row < kLinesPerFile; ++row)
          if (!out.put_debug_line(static_cast<std::uint32_t>(n) + row, file_numbers.back(), static_cast<std::uint32_t>(n / 2)) &&
              stop)
            return 20;
        out.execute_command_line("rem " + std::to_string(n));
        out.set_compiler_kind(static_cast<std::uint8_t>(n % 6));
      }
      if (out.large_pointer_size() != 4 || out.small_pointer_size() != 2 || !out.pc_to_entry_after_load())
        return 99;
    }
    out.last_type_stored();
    return 0;
  }
};

TEST(conversion_pipeline, every_call_arrives_in_order_with_its_bytes_as_if_given_at_once) {
  for (refusal_rule rule : {refusal_rule::stop_at_refusal, refusal_rule::try_every_store}) {
    logging_output direct;
    scripted_work alone;
    ASSERT_EQ(alone(direct), 0);
    logging_output out;
    scripted_work work;
    const pipeline_result r = run_pipelined(out, rule, std::ref(work));
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(out.log, direct.log) << "lines carry the output's file numbers";
    EXPECT_EQ(r.file_numbers, alone.file_numbers);
    EXPECT_NE(work.file_numbers, alone.file_numbers) << "the run's own numbers";
    EXPECT_GT(out.log.size(), 4 * 1024U) << "more calls than the batches hold";
  }
}

// The reading thread readies the pages of region chunks while it is ahead: the records the
// calling thread makes in them keep every byte, and the run gives what it gives without.
TEST(conversion_pipeline, records_made_in_chunks_readied_by_the_reading_thread_keep_their_bytes) {
  logging_output direct;
  scripted_work alone;
  ASSERT_EQ(alone(direct), 0);
  record_pool<kilobyte_record> records;
  logging_output out;
  out.records = &records;
  scripted_work work;
  constexpr std::size_t kReadyChunks = 8;
  const pipeline_result r =
      run_pipelined(out, refusal_rule::stop_at_refusal, std::ref(work), kReadyChunks);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out.log, direct.log);
  ASSERT_EQ(records.size(), work.symbols);
  for (std::size_t n = 0; n < records.size(); ++n) {
    const std::array<std::uint8_t, 1024>& bytes = records[n].bytes;
    const auto own = static_cast<std::uint8_t>(n + 1);
    ASSERT_TRUE(std::all_of(bytes.begin(), bytes.end(), [own](std::uint8_t b) { return b == own; })) << n;
  }
}

TEST(conversion_pipeline, a_refusal_drops_what_follows_only_when_the_rule_says_so) {
  struct row {
    const char* name;
    refusal_rule rule;
    bool stop;
    std::string refused;  // how the refused call's line begins
    bool a_file;
  };
  const row rows[] = {
      {"a refused symbol ends it", refusal_rule::stop_at_refusal, true,
       "symbol symbol_with_a_name_longer_than_the_short_string_1234 ", false},
      {"a refused address record ends it", refusal_rule::stop_at_refusal, true,
       "address 4000 of symbol_with_a_name_longer_than_the_short_string_2000", false},
      {"a refused file ends it, and its lines go nowhere", refusal_rule::stop_at_refusal, true, "file file600", true},
      {"a refused type ends nothing", refusal_rule::try_every_store, false, "type 5100 ", false},
      {"a refused line ends it", refusal_rule::stop_at_refusal, true, "line 1250 ", false},
      {"a refused line ends nothing", refusal_rule::try_every_store, false, "line 1460 ", false},
  };
  logging_output whole;
  scripted_work{}(whole);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::string refuse;
    for (const std::string& line : whole.log)
      if (refuse.empty() && line.starts_with(c.refused)) refuse = line;
    ASSERT_FALSE(refuse.empty());
    logging_output direct;
    direct.refuse = refuse;
    scripted_work alone;
    alone.stop = c.stop;
    alone(direct);
    logging_output out;
    out.refuse = refuse;
    scripted_work work;
    work.stop = c.stop;
    const pipeline_result r = run_pipelined(out, c.rule, std::ref(work));
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.refused_a_file, c.a_file);
    EXPECT_EQ(out.log, direct.log);
  }
}

TEST(conversion_pipeline, an_exception_of_either_side_comes_back_after_what_went_before) {
  {
    SCOPED_TRACE("the work throws: what it gave before is stored");
    logging_output direct;
    scripted_work alone;
    alone.throw_after = 2500;
    EXPECT_THROW(alone(direct), std::length_error);
    logging_output out;
    scripted_work work;
    work.throw_after = 2500;
    EXPECT_THROW(run_pipelined(out, refusal_rule::try_every_store, std::ref(work)), std::length_error);
    EXPECT_EQ(out.log, direct.log);
  }
  {
    SCOPED_TRACE("the output throws: the work stops and nothing after it is stored");
    logging_output out;
    out.throw_at = "status status after 100";
    scripted_work work;
    EXPECT_THROW(run_pipelined(out, refusal_rule::try_every_store, std::ref(work)), std::runtime_error);
    ASSERT_FALSE(out.log.empty());
    EXPECT_EQ(out.log.back(), "type 5100 type100 0164");
  }
}

// Static and register entries view no bytes: a symbol's entries count toward its batch as
// bytes would, so the work never holds more than a few batches' worth that the output has not
// taken (up to eight batches of 64 KiB circulate), not 1024 symbols of them in every batch.
TEST(conversion_pipeline, location_entries_fill_a_batch_as_bytes_do) {
  constexpr std::size_t kSymbols = 1100;
  constexpr std::size_t kEntries = 100;
  constexpr std::size_t kMostAhead = 1024 * 1024;
  logging_output out;
  std::size_t most_ahead = 0;
  const pipeline_result r = run_pipelined(out, refusal_rule::stop_at_refusal, [&](loader_output& given) {
    const std::vector<location_list_type> entries(kEntries, location_list_type{0, 1, 2, LOCATION_STATIC, 4, 0, {}, {}});
    for (std::size_t n = 0; n < kSymbols; ++n) {
      symbol_draft s;
      s.name = "v";
      s.location_list = entries;
      if (given.put_debug_symbol(s) == nullptr) return std::uint8_t{20};
      const std::size_t ahead = n + 1 - out.symbols_taken.load();
      most_ahead = std::max(most_ahead, ahead * kEntries * sizeof(location_list_type));
    }
    return std::uint8_t{0};
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out.symbols_taken.load(), kSymbols);
  EXPECT_LE(most_ahead, kMostAhead);
}

}  // namespace
}  // namespace qdx
