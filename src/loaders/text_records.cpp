#include "loaders/text_records.h"

#include "core/status.h"
#include "core/strkit.h"
#include "loaders/text_file.h"

namespace qdx {

namespace {

constexpr char kRecordMark = 'S';
constexpr std::size_t kTypePosition = 1;
constexpr std::size_t kCountPosition = 2;
// A record's count, address, data and checksum bytes sum to this.
constexpr std::uint8_t kChecksumSum = 0xFF;

struct record_shape {
  bool known = false;
  srec_kind kind = srec_kind::data;
  std::size_t address_bytes = 0;
  // Count and termination records carry their address field alone.
  bool carries_data = false;
};

// S4 is reserved; no tool writes it.
record_shape shape_of(char type) {
  switch (type) {
    case '0': return {true, srec_kind::header, 2, true};
    case '1':
    case '2':
    case '3': return {true, srec_kind::data, static_cast<std::size_t>(type - '0') + 1, true};
    case '5': return {true, srec_kind::count, 2, false};
    case '6': return {true, srec_kind::count, 3, false};
    case '7': return {true, srec_kind::termination, 4, false};
    case '8': return {true, srec_kind::termination, 3, false};
    case '9': return {true, srec_kind::termination, 2, false};
    default: return {};
  }
}

bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

bool is_blank_record_line(std::string_view line) {
  for (char c : line)
    if (!is_blank(c)) return false;
  return true;
}

srec_damage read_srec_line(std::string_view line, bool test_checksum, srec_record& record) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  if (line.size() <= kTypePosition || upper_char(line[0]) != kRecordMark)
    return srec_damage::characters;
  const record_shape shape = shape_of(line[kTypePosition]);
  if (!shape.known) return srec_damage::type;
  const std::string_view digits = line.substr(kCountPosition);
  for (char c : digits)
    if (hex_digit_value(c) < 0) return srec_damage::characters;
  const std::size_t bytes = digits.size() / 2;
  if (digits.size() % 2 != 0 || bytes == 0 || bytes > kSrecFieldRoom) return srec_damage::length;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    record.fields[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) * 16 +
                                                 hex_digit_value(digits[2 * i + 1]));
    sum = static_cast<std::uint8_t>(sum + record.fields[i]);
  }
  record.kind = shape.kind;
  record.address_bytes = shape.address_bytes;
  record.count = record.fields[0];
  const std::size_t least = shape.address_bytes + 1;
  if (record.count + 1 != bytes || record.count < least || (!shape.carries_data && record.count != least))
    return srec_damage::length;
  if (test_checksum && sum != kChecksumSum) return srec_damage::checksum;
  record.address = 0;
  for (std::size_t i = 1; i <= shape.address_bytes; ++i)
    record.address = record.address << 8 | record.fields[i];
  return srec_damage::none;
}

std::string srec_damage_text(srec_damage damage, std::size_t line) {
  std::string what;
  switch (damage) {
    case srec_damage::characters: what = "Invalid HEX character"; break;
    case srec_damage::type: what = "Unknown record type"; break;
    case srec_damage::length: what = "Invalid record length"; break;
    case srec_damage::checksum: what = "Invalid Checksum"; break;
    case srec_damage::none: return {};
  }
  return "ERROR - " + what + " in S-Record file. Line " + std::to_string(line) + ".";
}

std::string srec_count_text(std::uint32_t counted, std::uint32_t found, std::size_t line) {
  return "ERROR - Record count " + std::to_string(counted) + " in S-Record file, but " +
         std::to_string(found) + " data records before it. Line " + std::to_string(line) + ".";
}

std::string record_order::take(record_role role, std::size_t line) {
  std::string warning;
  joined_ = ended_;
  if (ended_) {
    warning = "Warning - Line " + std::to_string(line) + " follows the " + std::string(end_name_) +
              " at line " + std::to_string(end_line_) + ": read as a file joined on.";
    ended_ = false;
    data_records_ = 0;
  } else if (role == record_role::header && last_line_ != 0) {
    warning = "Warning - Line " + std::to_string(line) +
              " holds a header record after the first record: reading goes on.";
  }
  switch (role) {
    // A header out of place starts nothing: the count record still counts from the file's start.
    case record_role::data: ++data_records_; break;
    case record_role::header:
    case record_role::count:
    case record_role::other: break;
    case record_role::end:
      ended_ = true;
      end_line_ = line;
      break;
  }
  last_line_ = line;
  closed_ = role == record_role::count || role == record_role::end;
  return warning;
}

std::string record_order::end_warning() const {
  if (last_line_ == 0 || closed_) return {};
  return "Warning - No " + std::string(end_name_) + " after line " + std::to_string(last_line_) +
         ": the file may be cut short.";
}

bool record_order::finish() {
  if (finished_) return false;
  finished_ = true;
  const std::string warning = end_warning();
  if (!warning.empty()) status_line(warning);
  return true;
}

}  // namespace qdx
