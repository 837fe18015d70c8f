#include "loaders/intel_hex_loader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "loaders/text_file.h"
#include "loaders/text_records.h"

namespace qdx {

namespace {

constexpr char kRecordMark = ':';
constexpr std::size_t kHeaderBytes = 4;  // count, offset (2), type
constexpr std::uint8_t kTypeData = 0x00;
constexpr std::uint8_t kTypeEndOfFile = 0x01;
constexpr std::uint8_t kTypeExtendedSegment = 0x02;
constexpr std::uint8_t kTypeStartSegment = 0x03;
constexpr std::uint8_t kTypeExtendedLinear = 0x04;
constexpr std::uint8_t kTypeStartLinear = 0x05;
constexpr std::size_t kAddressRecordBytes = 2;
constexpr std::size_t kStartRecordBytes = 4;
constexpr std::uint32_t kSegmentShift = 4;
constexpr std::uint32_t kLinearShift = 16;

struct intel_hex_state {
  text_lines lines;
  std::uint32_t base = 0;
  bool read_again = false;
  bool open = false;
  std::string file_name;
  // The line that stopped the reading; 0 when none did.
  std::size_t error_line = 0;
  record_order order{"end-of-file record"};
  bool delivered_data = false;
  std::array<std::uint8_t, kLoadDataRoom> buffer{};
};

constinit unit_state<intel_hex_state> state;

bool has_wildcards(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// The name itself, else the name with the extension ".hex"; the one tested last is kept.
bool find_file() {
  intel_hex_state& s = *state;
  const std::string name(get_load_file_name().view());
  s.file_name = name;
  if (!has_wildcards(name) && load_file_exists(name)) return true;
  s.file_name = with_extension(name, "hex");
  return !has_wildcards(s.file_name) && load_file_exists(s.file_name);
}

// Blanks and control characters are no part of a record.
std::string without_blanks(std::string_view line) {
  std::string out;
  for (char ch : line)
    if (static_cast<unsigned char>(ch) > ' ') out += ch;
  return out;
}

// Trimming takes every control character and blank.
bool is_blank_line(std::string_view line) {
  for (char ch : line)
    if (static_cast<unsigned char>(ch) > ' ') return false;
  return true;
}

char first_visible(std::string_view line) {
  for (char ch : line)
    if (static_cast<unsigned char>(ch) > ' ') return ch;
  return '\0';
}

void stop_reading() {
  intel_hex_state& s = *state;
  s.lines = {};
  s.open = false;
}

// The next line that is not blank, or false when only blank lines are left.
bool next_visible_line(std::string_view& line) {
  while (state->lines.next(line))
    if (!is_blank_line(line)) return true;
  return false;
}

void fail(std::uint8_t code) {
  state->error_line = state->lines.line_number();
  set_loader_error_code(code);
  intel_hex_error_text();
  stop_reading();
}

// A damaged record delivers nothing: the load stops at it with its line number.
bool checksum_refused(std::uint32_t sum, std::uint8_t checksum) {
  if (get_intel_hex_checksum_ignored() != 0 || static_cast<std::uint8_t>(sum + checksum) == 0)
    return false;
  fail(kIntelHexErrorChecksum);
  return true;
}

// The count each type allows; a data record's is its own.
bool length_allowed(std::uint8_t type, std::size_t count) {
  switch (type) {
    case kTypeData: return true;
    case kTypeEndOfFile: return count == 0;
    case kTypeExtendedSegment:
    case kTypeExtendedLinear: return count == kAddressRecordBytes;
    case kTypeStartSegment:
    case kTypeStartLinear: return count == kStartRecordBytes;
    default: return false;
  }
}

// The end of the file: a warning when it ends without its end-of-file record, and no load of a
// file that gave no data.
void finish() {
  intel_hex_state& s = *state;
  if (s.order.finish() && !s.delivered_data) {
    s.error_line = 0;
    set_loader_error_code(kIntelHexErrorNoData);
    intel_hex_error_text();
  }
}

void read_record() {
  intel_hex_state& s = *state;
  s.read_again = false;
  set_loader_error_code(0);
  set_debug_dll_load_length(0);
  set_debug_dll_load_address(0);
  if (!s.open) return;
  std::string_view text;
  if (!next_visible_line(text)) return finish();
  const std::string line = without_blanks(text);
  if (line[0] != kRecordMark) return fail(kIntelHexErrorText);
  const std::string_view digits = std::string_view(line).substr(1);
  std::vector<std::uint8_t> fields;
  if (!decode_hex_pairs(digits, 0, digits.size() / 2, fields)) return fail(kIntelHexErrorText);
  // Every digit belongs to the record: its count, offset, type, data and checksum.
  if (digits.size() % 2 != 0 || fields.size() < kHeaderBytes + 1 ||
      fields.size() != kHeaderBytes + fields[0] + 1)
    return fail(kIntelHexErrorLength);
  byte_reader r(fields, byte_order::big);
  const std::size_t count = r.u8();
  const std::uint16_t offset = r.u16();
  const std::uint8_t type = r.u8();
  if (type > kTypeStartLinear) return fail(kIntelHexErrorRecordType);
  if (!length_allowed(type, count)) return fail(kIntelHexErrorLength);
  std::uint32_t sum = static_cast<std::uint32_t>(count + (offset >> 8) + (offset & 0xFF) + type);
  std::span<const std::uint8_t> data = r.bytes(count);
  const std::uint8_t checksum = r.u8();
  for (std::uint8_t b : data) sum += b;
  if (checksum_refused(sum, checksum)) return;
  const std::string warning = s.order.take(
      type == kTypeData ? record_role::data
                        : type == kTypeEndOfFile ? record_role::end : record_role::other,
      s.lines.line_number());
  if (!warning.empty()) status_line(warning);
  // A file joined on counts its offsets from 0, as a file of its own does.
  if (s.order.joins_a_file()) s.base = 0;
  s.read_again = true;
  switch (type) {
    case kTypeData:
      // A record of count 0 has nothing to deliver; the records after it still count.
      if (count == 0) return;
      s.read_again = false;
      s.buffer.fill(0);
      std::copy(data.begin(), data.end(), s.buffer.begin());
      set_debug_dll_load_length(static_cast<std::uint16_t>(count));
      set_debug_dll_load_address(offset + s.base);
      set_debug_dll_load_data(s.buffer);
      s.delivered_data = true;
      return;
    case kTypeExtendedSegment:
    case kTypeExtendedLinear: {
      const std::uint32_t value = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
      s.base = type == kTypeExtendedSegment ? value << kSegmentShift : value << kLinearShift;
      return;
    }
    case kTypeStartSegment: status_line("Warning - Start Segment Address Record ignored"); return;
    case kTypeStartLinear: status_line("Warning - Start Linear Address Record ignored"); return;
    default: return;
  }
}

// The line a reading error names, when it names one.
std::string at_line() {
  const std::size_t line = state->error_line;
  return line == 0 ? std::string() : ". Line " + std::to_string(line) + ".";
}

template <class F>
void reporting_unknown_errors(F&& operation) {
  try {
    operation();
  } catch (const std::exception&) {
    status_line("WARNING - An unknown error has occurred.");
  }
}

}  // namespace

void intel_hex_set_loader_name() {
  store_loader_name(kIntelHexLoaderName);
}

void intel_hex_test_file() {
  reporting_unknown_errors([] {
    intel_hex_state& s = *state;
    s.open = false;
    set_loader_error_code(0);
    if (!find_file()) {
      set_loader_error_code(kIntelHexErrorNoFile);
      intel_hex_error_text();
      return;
    }
    s.lines = text_lines(read_whole_file(s.file_name));
    std::string_view first;
    if (next_visible_line(first) && first_visible(first) == kRecordMark) {
      s.open = true;
      return;
    }
    set_loader_error_code(kIntelHexErrorText);
    intel_hex_error_text();
    stop_reading();
  });
}

void intel_hex_open() {
  reporting_unknown_errors([] {
    intel_hex_state& s = *state;
    s.open = false;
    set_loader_error_code(0);
    if (!find_file()) {
      set_loader_error_code(kIntelHexErrorNoFile);
      intel_hex_error_text();
      return;
    }
    s.lines = text_lines(read_whole_file(s.file_name));
    s.base = 0;
    s.read_again = false;
    s.order = record_order("end-of-file record");
    s.delivered_data = false;
    s.error_line = 0;
    s.open = true;
  });
}

void intel_hex_next_object_record() {
  reporting_unknown_errors([] {
    do {
      read_record();
    } while (get_loader_error_code() == 0 && state->read_again);
  });
}

void intel_hex_load_debug_information() {
  set_loader_error_code(0);
}

void intel_hex_close() {
  reporting_unknown_errors([] {
    if (state->open) stop_reading();
    state->open = false;
  });
}

void intel_hex_error_text() {
  const std::string& name = state->file_name;
  switch (get_loader_error_code()) {
    case kIntelHexErrorNoFile:
      set_loader_error_message("ERROR - File " + name + " does not exist");
      break;
    case kIntelHexErrorText:
      set_loader_error_message("ERROR - Unexpected text in file " + name + at_line());
      break;
    case kIntelHexErrorChecksum:
      set_loader_error_message("ERROR - Invalid checksum in file" + at_line());
      break;
    case kIntelHexErrorLength:
      set_loader_error_message("ERROR - Invalid record length in file " + name + at_line());
      break;
    case kIntelHexErrorNoData: set_loader_error_message("ERROR - No data in file " + name + "."); break;
    case kIntelHexErrorSegment:
      set_loader_error_message("ERROR - Extended Segment Address Record not supported");
      break;
    case kIntelHexErrorRecordType:
      set_loader_error_message("ERROR - Unknown record type" + at_line());
      break;
    default: set_loader_error_message("ERROR - Unknown"); break;
  }
}

void intel_hex_loader_init() {
  state.create();
}

void intel_hex_loader_fini() {
  state.release();
}

}  // namespace qdx
