#include "loaders/imagecraft_loader.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/short_string.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"
#include "loaders/text_file.h"

namespace qdx {

namespace {

constexpr std::string_view kDefaultExtension = "dbg";
constexpr std::string_view kUnknownError = "WARNING - An unknown error has occurred.";

// Record keywords.
constexpr std::string_view kDir = "DIR";
constexpr std::string_view kFile = "FILE";
constexpr std::string_view kFunc = "FUNC";
constexpr std::string_view kFuncEnd = "FUNCEND";
constexpr std::string_view kBlock = "BLOCK";
constexpr std::string_view kBlockEnd = "BLOCKEND";
constexpr std::string_view kLine = "LINE";
constexpr std::string_view kStruct = "STRUCT";
constexpr std::string_view kUnion = "UNION";
constexpr std::string_view kField = "FIELD";
constexpr std::string_view kStructEnd = "STRUCTEND";
constexpr std::string_view kUnionEnd = "UNIONEND";
constexpr std::string_view kStart = "START";
constexpr std::string_view kDefGlobal = "DEFGLOBAL";
constexpr std::string_view kDefStatic = "DEFSTATIC";
constexpr std::string_view kDefLocal = "DEFLOCAL";

constexpr std::uint8_t kAttributeLocalStack = 98;
constexpr std::uint8_t kSymbolFlags = 1;
constexpr std::int32_t kProcedure = type_code::procedure;
constexpr std::int64_t kLowestNumber = -2147483648LL;
constexpr std::int64_t kHighestNumber = 0xFFFFFFFFLL;
// A file read as it should be has each record looked at by at most three of the walks that
// functions and definitions make over the records after them (a field of a function's structure:
// the function's two walks and its definition's). Functions and definitions left open, or one
// inside another, have every later one read the records after it again: once the walks have
// looked at this many records per record of the file, they have met such nesting, and the run
// ends there as when memory runs out.
constexpr std::size_t kWalkedRecordsPerRecord = 8;

struct imagecraft_state {
  short_string file_name;
  bool file_open = false;
  // The file's bytes as the load read them; lines are viewed in place, never copied.
  file_bytes text;
};

constinit unit_state<imagecraft_state> state;

// A record at which the debug pass ends; its text names the record and what stopped the pass.
class record_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file table refused a source file.
struct file_table_full {};

bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// Without leading and trailing blanks and control characters, and never cut.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// One record: its line number in the file and its words (only the blank separates them).
struct record_line {
  std::size_t number = 0;
  std::vector<std::string> words;

  std::string_view word(std::size_t n) const {
    return n >= 1 && n <= words.size() ? std::string_view(words[n - 1]) : std::string_view();
  }
  std::string_view keyword() const { return word(1); }
};

std::vector<record_line> records_of(const file_bytes& text) {
  std::vector<record_line> records;
  text_lines reader(text);
  std::size_t number = 0;
  for (std::string_view raw; reader.next(raw);) {
    ++number;
    std::string_view line = trimmed(raw);
    if (line.empty()) continue;
    record_line& r = records.emplace_back();
    r.number = number;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      if (at >= line.size()) break;
      const std::size_t end = std::min(line.find(' ', at), line.size());
      r.words.emplace_back(line.substr(at, end - at));
      at = end;
    }
  }
  return records;
}

// An address left out reads as 0 (a FUNC without a name has its address in no word at all).
std::optional<std::uint32_t> hex_number(std::string_view text) {
  constexpr std::uint64_t kDigitBase = 16;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * kDigitBase + static_cast<std::uint64_t>(digit);
    if (value > static_cast<std::uint64_t>(kHighestNumber)) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> decimal_number(std::string_view text) {
  constexpr std::int64_t kDigitBase = 10;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * kDigitBase + (c - '0');
    if (value > kHighestNumber) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < kLowestNumber) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string directory_prefix(std::string_view directory) {
  std::string prefix(directory);
  if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != '/') prefix += '\\';
  return prefix;
}

// Tags of structures and unions by name, with their type numbers.
using tag_numbers = std::unordered_map<std::string, std::int32_t>;

struct file_scope {
  std::string file_name;
  std::uint32_t file_number = 0;
  std::uint32_t range_low = 0;
  std::uint32_t range_high = 0;
  bool range_has_zero = false;
  tag_numbers structs;
};

// The two walks over the records of one debug pass, with their working data.
class debug_pass {
 public:
  debug_pass(std::string_view file_name, std::vector<record_line> records)
      : records_(std::move(records)),
        default_prefix_(directory_prefix(just_pathname(file_name).view())),
        walk_left_(kWalkedRecordsPerRecord * records_.size()) {}

  // False when the file table refuses a source file.
  bool first_walk();
  void second_walk();

 private:
  [[noreturn]] void fail(const record_line& line, const std::string& what) const {
    throw record_error("ImageCraft debug information read up to line " + std::to_string(line.number) + ": " +
                       what + ".");
  }
  // A record looked at by the walk of a function or a definition.
  void walk_over(const record_line& line) {
    if (walk_left_ == 0) fail(line, "functions or definitions nest too deeply");
    --walk_left_;
  }
  std::uint32_t hex(const record_line& line, std::size_t word) const;
  std::uint32_t decimal(const record_line& line, std::size_t word) const;
  std::uint32_t decimal_text(const record_line& line, std::string_view text) const;
  file_scope& current_file(const record_line& line);
  void start_walk();
  void select_file(const record_line& line, bool add);
  void widen(const record_line& line, std::uint32_t address);
  std::int32_t take_type_number() { return next_type_number_++; }
  std::int32_t tag_number(const record_line& line, std::string_view tag);
  std::int32_t parse_type(const record_line& line, std::string_view text);
  void define(std::size_t at, tag_numbers& scope);
  void function(std::size_t at);
  void global(const record_line& line);
  void local(const record_line& line);
  void put_type(const record_line& line, std::string_view name, std::int32_t number,
                std::int32_t code, std::uint32_t target, const std::vector<std::string>& names,
                std::uint32_t element, std::uint32_t size, const dyn_lw_array& members,
                const dyn_bool_array& flags, const array_dyn_lw_array& table);
  void check_stored(const record_line& line, bool stored) const {
    if (!stored) fail(line, "not enough memory to store it");
  }

  const std::vector<record_line> records_;
  const std::string default_prefix_;
  std::size_t walk_left_;
  std::int32_t next_type_number_ = kImageCraftFirstTypeNumber;
  std::string prefix_;
  bool in_function_ = false;
  std::string function_name_;
  std::uint32_t function_start_ = 0;
  std::uint32_t function_end_ = 0;
  std::vector<file_scope> files_;
  std::unordered_map<std::string, std::size_t> file_index_;
  std::optional<std::size_t> current_;
  tag_numbers function_structs_;
};

std::uint32_t debug_pass::decimal_text(const record_line& line, std::string_view text) const {
  const std::optional<std::uint32_t> value = decimal_number(text);
  if (!value) fail(line, "'" + std::string(text) + "' is not a decimal number");
  return *value;
}

std::uint32_t debug_pass::hex(const record_line& line, std::size_t word) const {
  const std::optional<std::uint32_t> value = hex_number(line.word(word));
  if (!value) fail(line, "'" + std::string(line.word(word)) + "' is not a hexadecimal address");
  return *value;
}

std::uint32_t debug_pass::decimal(const record_line& line, std::size_t word) const {
  return decimal_text(line, line.word(word));
}

file_scope& debug_pass::current_file(const record_line& line) {
  if (!current_) fail(line, std::string(line.keyword()) + " before the first FILE record");
  return files_[*current_];
}

void debug_pass::start_walk() {
  prefix_ = default_prefix_;
  current_.reset();
  in_function_ = false;
  function_name_.clear();
  function_start_ = 0;
  function_end_ = 0;
  function_structs_.clear();
}

void debug_pass::select_file(const record_line& line, bool add) {
  std::string full = prefix_ + std::string(line.word(2));
  auto found = file_index_.find(full);
  if (found != file_index_.end()) {
    current_ = found->second;
    return;
  }
  if (!add) return;
  const std::uint32_t number = ctx_put_debug_file(full, false);
  if (number == 0) throw file_table_full{};
  file_scope& scope = files_.emplace_back();
  scope.file_name = full;
  scope.file_number = number;
  file_index_.emplace(std::move(full), files_.size() - 1);
  current_ = files_.size() - 1;
}

// The file's range of code addresses grows to take the address in (unsigned).
void debug_pass::widen(const record_line& line, std::uint32_t address) {
  file_scope& f = current_file(line);
  const bool untouched = f.range_low == 0 && f.range_high == 0 && !f.range_has_zero;
  if (untouched && address != 0) {
    f.range_low = address;
    f.range_high = address;
  } else if (address == 0) {
    f.range_has_zero = true;
    f.range_low = 0;
  } else if (address < f.range_low) {
    f.range_low = address;
  } else if (address > f.range_high) {
    f.range_high = address;
  }
}

std::int32_t debug_pass::tag_number(const record_line& line, std::string_view tag) {
  const std::string key(tag);
  if (in_function_) {
    auto found = function_structs_.find(key);
    if (found != function_structs_.end()) return found->second;
  }
  file_scope& f = current_file(line);
  auto found = f.structs.find(key);
  if (found != f.structs.end()) return found->second;
  // A tag used before its definition gets its number now; the definition reuses it.
  const std::int32_t number = take_type_number();
  (in_function_ ? function_structs_ : f.structs).emplace(key, number);
  return number;
}

void debug_pass::put_type(const record_line& line, std::string_view name, std::int32_t number,
                          std::int32_t code, std::uint32_t target,
                          const std::vector<std::string>& names, std::uint32_t element,
                          std::uint32_t size, const dyn_lw_array& members,
                          const dyn_bool_array& flags, const array_dyn_lw_array& table) {
  check_stored(line, ctx_put_debug_type_ext(name, number, code, 0, {}, target, {}, names, element,
                                            size, 0, members, flags, 0, table));
}

// Pointer and array prefixes are taken from the front without recursion, so a type string of
// any length or depth costs memory in proportion to its length only, a few words a prefix: a
// pointer is one word, an array its element size and where its dimensions lie. Numbers go to
// the prefixes from the outside in, one each in turn; the types are written from the inside
// out, each once its target is known.
std::int32_t debug_pass::parse_type(const record_line& line, std::string_view text) {
  struct array_prefix {
    std::uint32_t element_size = 0;
    std::size_t first_dimension = 0;
    std::size_t dimension_count = 0;
  };
  constexpr std::uint32_t kPointer = UINT32_MAX;
  std::vector<std::uint32_t> prefixes;  // kPointer, or the place of the prefix's array
  std::vector<array_prefix> arrays;
  dyn_lw_array dimensions;  // of every array, in turn
  const std::int32_t first_number = next_type_number_;
  std::int32_t inner = 0;
  for (;;) {
    if (text.empty()) {
      inner = 0;
      break;
    }
    if (text.front() == 'p') {
      take_type_number();
      prefixes.push_back(kPointer);
      text.remove_prefix(1);
      continue;
    }
    if (text.starts_with("A[")) {
      take_type_number();
      array_prefix array{0, dimensions.size(), 0};
      const std::size_t close = text.find(']');
      std::string_view inside = text.substr(2, close == std::string_view::npos ? close : close - 2);
      text = close == std::string_view::npos ? std::string_view() : text.substr(close + 1);
      const std::size_t colon = inside.find(':');
      const std::uint32_t total = decimal_text(line, inside.substr(0, colon));
      std::uint32_t elements = 1;
      for (std::size_t at = colon; at != std::string_view::npos;) {
        const std::size_t next = inside.find(':', at + 1);
        const std::uint32_t dimension = decimal_text(line, inside.substr(at + 1, next - at - 1));
        dimensions.push_back(dimension);
        ++array.dimension_count;
        elements *= dimension;
        at = next;
      }
      if (elements == 0) fail(line, "the array's dimensions multiply to 0");
      array.element_size = total / elements;
      prefixes.push_back(static_cast<std::uint32_t>(arrays.size()));
      arrays.push_back(array);
      continue;
    }
    if (text.starts_with("S[")) {
      inner = tag_number(line, text.size() >= 3 ? text.substr(2, text.size() - 3) : "");
      break;
    }
    switch (text.front()) {
      case 'C': inner = type_code::signed_char; break;
      case 'c': inner = type_code::unsigned_char; break;
      case 'I':
      case 'S': inner = type_code::signed_short; break;
      case 'i':
      case 's': inner = type_code::unsigned_short; break;
      case 'L': inner = type_code::signed_long; break;
      case 'l': inner = type_code::unsigned_long; break;
      case 'D': inner = type_code::float_type; break;
      case 'f': inner = kProcedure; break;
      default: inner = type_code::untyped; break;
    }
    break;
  }
  for (std::size_t k = prefixes.size(); k-- > 0;) {
    const std::int32_t number = first_number + static_cast<std::int32_t>(k);
    const bool typed = inner != 0 && inner != type_code::untyped;
    const std::string name = std::to_string(number);
    const auto target = static_cast<std::uint32_t>(inner);
    const array_prefix* array = prefixes[k] != kPointer ? &arrays[prefixes[k]] : nullptr;
    if (array == nullptr && typed) {
      put_type(line, name, number, type_code::small_pointer, target, {}, 0,
               get_small_pointer_size(), {}, {}, {});
    } else if (array == nullptr) {
      put_type(line, name, number, type_code::unknown, 0, {}, 0, get_large_pointer_size(), {},
               {}, {});
    } else if (array->dimension_count > 0 && typed) {
      // The arrays inside it were written first and dropped their dimensions: its own are the
      // last ones kept, so the outermost array's are the whole list and need no copy.
      dyn_lw_array copy;
      if (array->first_dimension > 0)
        copy.assign(dimensions.begin() + static_cast<std::ptrdiff_t>(array->first_dimension), dimensions.end());
      const dyn_lw_array& own = array->first_dimension > 0 ? copy : dimensions;
      put_type(line, name, number, type_code::array, 0, std::vector<std::string>(own.size()),
               target, array->element_size, own, dyn_bool_array(own.size(), false), {});
    } else {
      put_type(line, name, number, type_code::untyped, 0, {}, 0, 0, {}, {}, {});
    }
    if (array != nullptr) dimensions.resize(array->first_dimension);
    inner = number;
  }
  return inner;
}

// A STRUCT or UNION record and the records after it up to its end keyword.
void debug_pass::define(std::size_t at, tag_numbers& scope) {
  const record_line& head = records_[at];
  const bool structure = head.keyword() == kStruct;
  const std::uint32_t size = decimal(head, 2);
  const std::string tag(head.word(3));
  std::vector<std::string> names;
  dyn_lw_array member_types;
  array_dyn_lw_array offsets;
  const std::string_view end_keyword = structure ? kStructEnd : kUnionEnd;
  std::size_t k = at + 1;
  for (; k < records_.size(); ++k) {
    const record_line& r = records_[k];
    walk_over(r);
    if (r.keyword() == end_keyword) break;
    if (r.keyword() != kField) continue;
    names.emplace_back(r.word(3));
    member_types.push_back(static_cast<std::uint32_t>(parse_type(r, r.word(4))));
    if (structure) offsets.push_back({decimal(r, 2)});
  }
  if (k >= records_.size()) return;
  auto found = scope.find(tag);
  const std::int32_t number = found != scope.end() ? found->second : take_type_number();
  if (found == scope.end()) scope.emplace(tag, number);
  if (names.empty() || size == 0) {
    put_type(head, tag, number, type_code::untyped, 0, {}, 0, 0, {}, {}, {});
  } else if (structure) {
    put_type(head, tag, number, type_code::structure, 0, names, 0, size, member_types, {},
             offsets);
  } else {
    put_type(head, tag, number, type_code::union_type, 0, names, 0, size, member_types, {}, {});
  }
}

bool debug_pass::first_walk() {
  start_walk();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const record_line& r = records_[i];
    const std::string_view k = r.keyword();
    if (k == kDir) {
      prefix_ = directory_prefix(r.word(2));
    } else if (k == kFile) {
      try {
        select_file(r, true);
      } catch (const file_table_full&) {
        return false;
      }
    } else if (k == kFunc) {
      widen(r, hex(r, 3));
      in_function_ = true;
    } else if (k == kFuncEnd) {
      widen(r, hex(r, 2));
      in_function_ = false;
    } else if (k == kBlock || k == kBlockEnd || k == kLine) {
      widen(r, hex(r, 3));
    } else if ((k == kStruct || k == kUnion) && !in_function_) {
      define(i, current_file(r).structs);
    }
  }
  return true;
}

// A FUNC record: its end address, the structures and unions it defines, and its symbol once its
// FUNCEND is found.
void debug_pass::function(std::size_t at) {
  const record_line& head = records_[at];
  in_function_ = true;
  function_structs_.clear();
  function_name_ = head.word(2);
  if (function_name_.empty()) function_name_ = std::to_string(take_type_number());
  function_start_ = hex(head, 3);
  function_end_ = function_start_;
  for (std::size_t k = at + 1; k < records_.size() && records_[k].keyword() != kFuncEnd; ++k) {
    walk_over(records_[k]);
    const std::string_view w = records_[k].keyword();
    if (w == kLine || w == kBlock || w == kBlockEnd)
      function_end_ = std::max(function_end_, hex(records_[k], 3));
  }
  for (std::size_t k = at + 1; k < records_.size(); ++k) {
    const record_line& r = records_[k];
    walk_over(r);
    if (r.keyword() == kStruct || r.keyword() == kUnion) {
      define(k, function_structs_);
    } else if (r.keyword() == kFuncEnd) {
      function_end_ = hex(r, 2);
      const file_scope& f = current_file(head);
      check_stored(head, ctx_put_debug_symbol(kAttributeFunction, kSymbolFlags, kProcedure,
                                              nullptr, f.range_low, f.range_high,
                                              function_start_, {}, function_name_, nullptr));
      check_stored(head, ctx_put_debug_address(function_start_, get_new_debug_symbol()));
      return;
    }
  }
}

void debug_pass::global(const record_line& line) {
  const auto type = static_cast<std::uint32_t>(parse_type(line, line.word(4)));
  const std::uint32_t address = hex(line, 3);
  const file_scope& f = current_file(line);
  check_stored(line, ctx_put_debug_symbol(kAttributeGlobal, kSymbolFlags, type, nullptr,
                                          f.range_low, f.range_high, address, {}, line.word(2),
                                          nullptr));
  check_stored(line, ctx_put_debug_address(address, get_new_debug_symbol()));
}

void debug_pass::local(const record_line& line) {
  const auto type = static_cast<std::uint32_t>(parse_type(line, line.word(4)));
  const std::uint32_t offset = decimal(line, 3);
  static constexpr std::uint8_t kZero[] = {0};
  const symbol_more_data more{1, get_large_pointer_size(), kZero};
  const extra_info_data extra{0, kZero};
  check_stored(line, ctx_put_debug_symbol(kAttributeLocalStack, kSymbolFlags, type, &more,
                                          function_start_, function_end_, offset, {},
                                          line.word(2), &extra));
}

void debug_pass::second_walk() {
  start_walk();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const record_line& r = records_[i];
    const std::string_view k = r.keyword();
    if (k == kDir) {
      prefix_ = directory_prefix(r.word(2));
    } else if (k == kFile) {
      select_file(r, false);
    } else if (k == kStart) {
      // The entry must be an address; nothing uses it.
      static_cast<void>(hex(r, 2));
    } else if (k == kFunc) {
      function(i);
    } else if ((k == kDefGlobal || k == kDefStatic) && !in_function_) {
      global(r);
    } else if (k == kDefLocal) {
      local(r);
    } else if (k == kLine || k == kBlock || k == kBlockEnd) {
      const std::uint32_t address = hex(r, 3);
      const std::uint32_t file = current_file(r).file_number;
      check_stored(r, ctx_put_debug_line(address, file, decimal(r, 2)));
    } else if (k == kFuncEnd) {
      in_function_ = false;
      function_name_.clear();
      function_start_ = 0;
      function_end_ = 0;
      function_structs_.clear();
    }
  }
}

// The name itself, else with the extension "dbg"; false when neither exists.
bool resolve_file_name() {
  imagecraft_state& s = *state;
  const short_string name = get_load_file_name();
  s.file_name = name;
  if (load_file_exists(name.view())) return true;
  s.file_name = with_extension(name.view(), kDefaultExtension);
  return load_file_exists(s.file_name.view());
}

void drop_text() {
  imagecraft_state& s = *state;
  s.text = file_bytes();
  s.file_open = false;
}

// What the probe and the open begin with: the name resolved (code 1 when it is not) and the
// text read. A file that cannot be read has no lines, so neither accepts it.
bool begin_reading() {
  state->file_open = false;
  set_loader_error_code(0);
  if (!resolve_file_name()) {
    set_loader_error_code(kImageCraftErrorNoFile);
    imagecraft_error_text();
    return false;
  }
  state->text = read_whole_file(state->file_name.view());
  return true;
}

// The next line that is not empty once trimmed, trimmed; empty at the end.
std::string_view next_text_line(text_lines& reader) {
  for (std::string_view line; reader.next(line);)
    if (!(line = trimmed(line)).empty()) return line;
  return {};
}

// A failure inside an operation ends it with a warning. An open or probe cut short never
// passes for one that accepted the file.
template <class F>
void reporting_unknown_errors(F&& operation, bool accepting) {
  try {
    operation();
  } catch (const std::exception&) {
    drop_text();
    status_line(kUnknownError);
    if (accepting && get_loader_error_code() == 0) set_loader_error_code(kImageCraftErrorHeader);
  }
}

}  // namespace

void imagecraft_set_loader_name() {
  store_loader_name(kImageCraftLoaderName);
}

void imagecraft_probe_file() {
  reporting_unknown_errors([] {
    if (!begin_reading()) return;
    text_lines reader(state->text);
    if (next_text_line(reader) == kImageCraftHeader) {
      state->file_open = true;
      return;
    }
    set_loader_error_code(kImageCraftErrorHeader);
    imagecraft_error_text();
    drop_text();
  }, true);
}

void imagecraft_open() {
  reporting_unknown_errors([] {
    if (!begin_reading()) return;
    text_lines reader(state->text);
    if (next_text_line(reader) != kImageCraftHeader) {
      set_loader_error_code(kImageCraftErrorHeader);
      imagecraft_error_text();
      status_line(get_loader_error_message().view());
      drop_text();
      return;
    }
    if (next_text_line(reader) != kImageCraftVersion) {
      set_loader_error_code(kImageCraftErrorVersion);
      imagecraft_error_text();
      drop_text();
      return;
    }
    state->file_open = true;
  }, true);
}

void imagecraft_next_object_record() {
  set_loader_error_code(0);
  set_debug_dll_load_length(0);
}

void imagecraft_load_debug_information() {
  imagecraft_state& s = *state;
  set_loader_error_code(0);
  if (!s.file_open && !(s.text = read_whole_file(s.file_name.view()))) {
    set_loader_error_code(kImageCraftErrorUnreadable);
    return;
  }
  // A record that cannot be read, or memory running out, ends the run where it stands: what was
  // stored stays, and the load goes on as done.
  try {
    debug_pass pass(s.file_name.view(), records_of(s.text));
    if (!pass.first_walk()) {
      set_loader_error_code(kImageCraftErrorFileTable);
      return;
    }
    pass.second_walk();
  } catch (const std::exception& e) {
    status_line(kUnknownError);
    trace_line(e.what());
  }
}

void imagecraft_close() {
  reporting_unknown_errors([] { drop_text(); }, false);
}

void imagecraft_error_text() {
  imagecraft_state& s = *state;
  switch (get_loader_error_code()) {
    case kImageCraftErrorNoFile:
      set_loader_error_message("ERROR - Load file " + s.file_name.str() + " does not exist.");
      break;
    case kImageCraftErrorHeader:
      set_loader_error_message("ERROR - Unexpected text at line 1.");
      break;
    case kImageCraftErrorVersion:
      set_loader_error_message("ERROR - File is not ImageCraft debug file version 1.1.");
      break;
    case kImageCraftErrorUnreadable:
      set_loader_error_message("ERROR - Load file " + s.file_name.str() + " can not be read.");
      break;
    default: set_loader_error_message("ERROR - Unknown"); break;
  }
}

void imagecraft_loader_init() {
  state.create();
}

void imagecraft_loader_fini() {
  state.release();
}

}  // namespace qdx
