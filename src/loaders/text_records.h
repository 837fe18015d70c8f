// The records of the text object formats, S-records and Intel HEX, as every load reads them:
// one S-record line read as the record it is or as what keeps it from being one, the rules of
// the records' order in a file (a header first, a count that counts, an end record last, and
// what files joined end to end hold), and the texts a load shows for what it met.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qdx {

// The count byte and the at most 255 bytes it counts: address, data and checksum.
inline constexpr std::size_t kSrecFieldRoom = 256;

enum class srec_kind : std::uint8_t { header, data, count, termination };

// What keeps a line from being a record: a character where the record has none (a line that
// does not begin with "S", a blank before it, a non-hex digit among its digits), a type the
// format does not have, a count below what the type needs or above what it allows (data in a
// count or termination record), a line shorter or longer than its count, or a checksum that
// does not hold.
enum class srec_damage : std::uint8_t { none, characters, type, length, checksum };

struct srec_record {
  srec_kind kind = srec_kind::data;
  std::size_t address_bytes = 0;
  // A data record's address, a count record's count, a termination record's start address.
  std::uint32_t address = 0;
  // From the count to the checksum.
  std::array<std::uint8_t, kSrecFieldRoom> fields{};
  std::size_t count = 0;
  std::span<const std::uint8_t> data() const {
    return std::span(fields).subspan(1 + address_bytes, count - address_bytes - 1);
  }
};

// A line without its line end that holds nothing above a blank: no record, and no damage.
bool is_blank_record_line(std::string_view line);

// The line, without its line end, as one whole record: "S" (or "s") at its start, the type digit,
// pairs of hex digits of either case up to the checksum, then nothing but blanks. The checksum is
// tested when asked.
srec_damage read_srec_line(std::string_view line, bool test_checksum, srec_record& record);

// A damaged line's text, with its number: the load stops there.
std::string srec_damage_text(srec_damage damage, std::size_t line);
// A count record that counts other than the data records before it.
std::string srec_count_text(std::uint32_t counted, std::uint32_t found, std::size_t line);

// A record's part in the order: a header, a data record, a count record, an end record, or
// another (an address record).
enum class record_role : std::uint8_t { header, data, count, other, end };

inline record_role role_of(srec_kind kind) {
  switch (kind) {
    case srec_kind::header: return record_role::header;
    case srec_kind::data: return record_role::data;
    case srec_kind::termination: return record_role::end;
    case srec_kind::count: break;
  }
  return record_role::count;
}

// The order of a file's records. A header belongs first, an end record last; a header after the
// first record, or records after an end record, are what files joined end to end hold (and what
// a damaged type digit makes): reading goes on with a warning. Each file joined on is counted
// from its own start.
class record_order {
 public:
  // The end record's name in the warnings: "termination record", "end-of-file record".
  explicit record_order(std::string_view end_name) : end_name_(end_name) {}
  // Takes the record of that line: the warning it earns in its place, empty when none.
  std::string take(record_role role, std::size_t line);
  // Whether the record taken last begins a file joined on after an end record.
  bool joins_a_file() const { return joined_; }
  // The data records since the file's start or the file joined on.
  std::uint32_t data_records() const { return data_records_; }
  bool any_record() const { return last_line_ != 0; }
  // The end of the file, met once (false when it was met before): a warning when its last record
  // closes nothing, neither an end record nor a count record (srec_cat ends a file without a
  // start address with its count record).
  bool finish();

 private:
  std::string end_warning() const;
  std::string_view end_name_;
  std::size_t last_line_ = 0;
  std::size_t end_line_ = 0;  // of the end record the records taken since follow
  std::uint32_t data_records_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool finished_ = false;
  bool joined_ = false;
};

}  // namespace qdx
