#include "loaders/srec_loader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/side_by_side.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "loaders/text_file.h"
#include "loaders/text_records.h"

namespace qdx {

namespace {

constexpr std::uint8_t kMapHeaderByte = 0x1A;
constexpr std::size_t kMapIgnoredBytes = 2;
constexpr std::size_t kMinimumRecordLine = 8;  // longer than 7 characters
constexpr std::uint32_t kProgramSpace = 1;
constexpr std::uint32_t kDataSpace = 0;
constexpr std::uint32_t kGlobalScopeEnd = 0xFFFFFFFF;
constexpr std::uint8_t kMapSymbolFlags = 1;
constexpr std::size_t kMaxNameLength = 255;

struct srec_state {
  bool text_open = false;
  bool map_open = false;
  bool record_empty = false;
  text_lines lines;
  file_bytes map_bytes;
  std::size_t map_position = 0;
  std::string text_name;
  std::string map_name;
  // The line that stopped the load, and what a count record that stopped it counted.
  std::size_t error_line = 0;
  std::uint32_t counted = 0;
  std::uint32_t found = 0;
  record_order order{"termination record"};
  bool delivered_data = false;
  std::array<std::uint8_t, kLoadDataRoom> buffer{};
};

constinit unit_state<srec_state> state;

std::string upper(std::string_view line) {
  std::string out(line);
  for (char& ch : out) ch = upper_char(ch);
  return out;
}

bool is_record_type(char c, std::string_view types) {
  return types.find(c) != std::string_view::npos;
}

void close_text() {
  srec_state& s = *state;
  s.text_open = false;
  s.lines = {};
}

void close_map() {
  srec_state& s = *state;
  s.map_open = false;
  s.map_bytes = {};
  s.map_position = 0;
}

bool is_signature(std::span<const std::uint8_t> head) {
  return head.size() > kMapFileSignature.size() &&
         std::equal(kMapFileSignature.begin(), kMapFileSignature.end(), head.begin());
}

// The first bytes decide; only a map file is read whole.
bool map_test_file(std::string_view name) {
  srec_state& s = *state;
  try {
    if (!is_signature(read_file_head(name, kMapFileSignature.size() + 1).span())) return false;
    s.map_bytes = read_whole_file(name);
    if (!is_signature(s.map_bytes.span())) {
      close_map();
      return false;
    }
    s.map_open = true;
    s.map_position = kMapFileSignature.size();
    s.map_name = name;
    return true;
  } catch (const std::exception&) {
    close_map();
    return false;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The line without its blanks, upper-cased: longer than 7 characters, "S1", "S2" or "S3", and hex
// digits from the second character on.
bool qualifies_as_data_line(std::string_view line) {
  std::size_t kept = 0;
  for (char c : line) {
    if (is_blank(c)) continue;
    if (kept == 0 ? upper_char(c) != 'S'
                  : kept == 1 ? !is_record_type(c, "123") : hex_digit_value(c) < 0)
      return false;
    ++kept;
  }
  return kept >= kMinimumRecordLine;
}

bool holds_data_line(text_lines lines) {
  for (std::string_view line; lines.next(line);)
    if (qualifies_as_data_line(line)) return true;
  return false;
}

// From this size on, a file's two halves, cut at the first line end from the middle on, are
// looked at at once.
constexpr std::size_t kTwoThreadScanBytes = 8 * 1024 * 1024;

// A file that is no S-record file is only known as such at its end: any line may qualify.
bool any_data_line(const file_bytes& text) {
  const std::size_t size = text.size();
  if (size < kTwoThreadScanBytes) return holds_data_line(text_lines(text));
  const std::uint8_t* bytes = text.span().data();
  const void* found = std::memchr(bytes + size / 2, '\n', size - size / 2);
  const std::size_t cut = found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + 1 : size;
  bool first = false;
  bool second = false;
  run_side_by_side([&] { second = holds_data_line(text_lines(text, cut, size)); },
                   [&] { first = holds_data_line(text_lines(text, 0, cut)); });
  return first || second;
}

bool srec_test_file(std::string_view name) {
  srec_state& s = *state;
  try {
    file_bytes text = read_whole_file(name);
    if (!text) return false;
    if (any_data_line(text)) {
      s.lines = text_lines(std::move(text));
      s.text_open = true;
      s.text_name = name;
      return true;
    }
  } catch (const std::exception&) {
  }
  close_text();
  return false;
}

// The directory part, a "\" after it, the base name and the extension.
std::string partner_name(std::string_view name, std::string_view extension) {
  std::string directory(just_pathname(name).view());
  if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') directory += '\\';
  return directory + with_extension(just_filename(name).view(), extension);
}

// The loader's code for what keeps a line from being a record.
std::uint8_t error_code_of(srec_damage damage) {
  switch (damage) {
    case srec_damage::characters: return kSrecErrorBadDigit;
    case srec_damage::type: return kSrecErrorType;
    case srec_damage::length: return kSrecErrorLength;
    case srec_damage::checksum: return kSrecErrorChecksum;
    case srec_damage::none: break;
  }
  return 0;
}

// A damaged line delivers nothing: the load stops at it with its line number.
void refuse_line(std::uint8_t code, std::size_t line) {
  set_loader_error_code(code);
  state->error_line = line;
}

void deliver(const srec_record& r) {
  srec_state& s = *state;
  const std::span<const std::uint8_t> data = r.data();
  set_debug_dll_load_address(r.address);
  if (data.empty()) {
    s.record_empty = true;
    return;
  }
  s.buffer.fill(0);
  std::copy(data.begin(), data.end(), s.buffer.begin());
  set_debug_dll_load_length(static_cast<std::uint16_t>(data.size()));
  set_debug_dll_load_data(s.buffer);
  s.delivered_data = true;
}

// The S0 texts are compared after trimming and upper-casing the whole line.
void read_header(std::string_view text) {
  const std::string header = upper(trim_both(text).view());
  if (header == kSrecProgramHeader) set_load_memory_space(kProgramSpace);
  if (header == kSrecDataHeader) set_load_memory_space(kDataSpace);
}

void read_record_line(std::string_view text) {
  srec_state& s = *state;
  const std::size_t line = s.lines.line_number();
  srec_record r;
  const srec_damage damage = read_srec_line(text, get_srec_checksum_ignored() == 0, r);
  if (damage != srec_damage::none) return refuse_line(error_code_of(damage), line);
  const std::string warning = s.order.take(role_of(r.kind), line);
  if (!warning.empty()) status_line(warning);
  // A file joined on begins in program memory, as a file of its own does.
  if (s.order.joins_a_file()) set_load_memory_space(kProgramSpace);
  s.record_empty = true;
  switch (r.kind) {
    case srec_kind::header: read_header(text); return;
    case srec_kind::count:
      if (r.address != s.order.data_records()) {
        s.counted = r.address;
        s.found = s.order.data_records();
        refuse_line(kSrecErrorCount, line);
      }
      return;
    case srec_kind::termination: return;
    case srec_kind::data:
      s.record_empty = false;
      deliver(r);
      return;
  }
}

// The end of the S-record file: a warning when it ends without its termination record, and no
// load of a file that gave no data (the map file, when there is one, still brings its own).
void finish_text() {
  srec_state& s = *state;
  if (s.order.finish() && !s.delivered_data && !s.map_open) set_loader_error_code(kSrecErrorEmpty);
}

void srec_read_next_record() {
  srec_state& s = *state;
  s.record_empty = false;
  set_loader_error_code(0);
  set_debug_dll_load_length(0);
  if (!s.text_open) return;
  for (std::string_view text; s.lines.next(text);) {
    if (is_blank_record_line(text)) continue;
    read_record_line(text);
    return;
  }
  finish_text();
}

// The map file's bytes from the current position; a read past the end throws.
class map_reader {
 public:
  map_reader() : reader_(state->map_bytes.span()) { reader_.seek(state->map_position); }
  bool at_end() const { return reader_.at_end(); }
  std::uint8_t byte() { return checked(reader_.u8()); }
  std::string name() {
    std::string_view text = reader_.cstring();
    checked(0);
    return std::string(text.substr(0, kMaxNameLength));
  }
  std::uint32_t address() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return value;
  }
  std::uint16_t line_number() {
    std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }

 private:
  template <class T>
  T checked(T value) {
    if (!reader_.ok()) throw std::runtime_error("ERROR - MAP file ends inside a record.");
    return value;
  }
  byte_reader reader_;
};

}  // namespace

void srec_set_loader_name() {
  store_loader_name(kSrecLoaderName);
}

void srec_open_load_file() {
  srec_state& s = *state;
  close_text();
  close_map();
  set_loader_error_code(0);
  const std::string name(get_load_file_name().view());
  if (load_file_exists(name)) {
    if (!map_test_file(name) && !srec_test_file(name)) {
      set_loader_error_code(kSrecErrorNoFile);
      return;
    }
  }
  if (!s.map_open) {
    std::string partner = partner_name(name, "MAP");
    if (load_file_exists(partner)) map_test_file(partner);
  }
  if (!s.text_open) {
    std::string partner = partner_name(name, "S19");
    if (load_file_exists(partner)) srec_test_file(partner);
  }
  s.lines.rewind();
  s.order = record_order("termination record");
  s.delivered_data = false;
  s.error_line = 0;
  if (!s.text_open && !s.map_open) set_loader_error_code(kSrecErrorNoFile);
}

void srec_next_object_record() {
  do {
    srec_read_next_record();
  } while (state->record_empty && get_loader_error_code() == 0);
}

void map_read_debug() {
  srec_state& s = *state;
  set_loader_error_code(0);
  if (!s.map_open) return;
  map_reader in;
  const std::uint8_t header = in.byte();
  for (std::size_t i = 0; i < kMapIgnoredBytes; ++i) in.byte();
  if (header != kMapHeaderByte) {
    set_loader_error_code(kSrecErrorMapHeader);
    return;
  }
  const std::uint8_t files = in.byte();
  for (std::uint8_t k = 0; k < files; ++k) {
    if (!ctx_add_debug_file(in.name())) {
      set_loader_error_code(kSrecErrorFiles);
      return;
    }
  }
  while (!in.at_end()) {
    const std::uint32_t address = in.address();
    const std::uint8_t file = in.byte();
    const std::uint16_t line = in.line_number();
    const std::string name = in.name();
    if (file != 0 && line != 0 && !ctx_put_debug_line(address, file, line)) {
      set_loader_error_code(kSrecErrorLines);
      return;
    }
    if (name.empty()) continue;
    if (!ctx_put_debug_symbol(0, kMapSymbolFlags, 0, nullptr, 0, kGlobalScopeEnd, address, {},
                              name, nullptr) ||
        get_new_debug_symbol() == nullptr ||
        !ctx_put_debug_address(address, get_new_debug_symbol())) {
      set_loader_error_code(kSrecErrorSymbols);
      return;
    }
  }
}

void srec_close_load_file() {
  if (state->text_open) close_text();
  if (state->map_open) close_map();
}

void srec_error_text() {
  switch (get_loader_error_code()) {
    case kSrecErrorNoFile:
      set_loader_error_message("ERROR - Neither MAP nor S-Record file " +
                               get_load_file_name().str() + " exists.");
      break;
    case kSrecErrorBadDigit:
      set_loader_error_message(srec_damage_text(srec_damage::characters, state->error_line));
      break;
    case kSrecErrorChecksum:
      set_loader_error_message(srec_damage_text(srec_damage::checksum, state->error_line));
      break;
    case kSrecErrorType:
      set_loader_error_message(srec_damage_text(srec_damage::type, state->error_line));
      break;
    case kSrecErrorLength:
      set_loader_error_message(srec_damage_text(srec_damage::length, state->error_line));
      break;
    case kSrecErrorCount:
      set_loader_error_message(srec_count_text(state->counted, state->found, state->error_line));
      break;
    case kSrecErrorMapHeader: set_loader_error_message("ERROR - Invalid header in MAP file."); break;
    case kSrecErrorFiles:
      set_loader_error_message("ERROR - To Many Files or Insufficient Space.");
      break;
    case kSrecErrorLines:
      set_loader_error_message("ERROR - Insufficient Space for Debug Line Numbers.");
      break;
    case kSrecErrorSymbols:
      set_loader_error_message("ERROR - Insufficient Space for Debug Symbols.");
      break;
    case kSrecErrorNoData:
      set_loader_error_message("ERROR - An S-record line contains no data.");
      break;
    case kSrecErrorEmpty:
      set_loader_error_message("ERROR - No data in S-Record file " + state->text_name + ".");
      break;
    default: set_loader_error_message("ERROR - Unknown"); break;
  }
}

void srec_loader_init() {
  state.create();
}

void srec_loader_fini() {
  state.release();
}

}  // namespace qdx
