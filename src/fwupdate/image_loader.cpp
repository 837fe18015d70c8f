#include "fwupdate/image_loader.h"

#include <algorithm>
#include <memory>

#include "core/byte_cursor.h"
#include "core/host_record.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "debugdb/object_store.h"
#include "fwupdate/update_files.h"
#include "fwupdate/update_image_format.h"
#include "fwupdate/update_keys.h"
#include "loaders/load_file_cache.h"
#include "loaders/loader_registry.h"
#include "loaders/text_file.h"

namespace qdx {

namespace {

namespace fmt = update_image;

constexpr std::uint8_t kImageLoaderContext = 1;
constexpr char kRecordMark = 'S';
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::size_t kCountPosition = 2;  // from 0: the two count digits follow "Sn"
// The count byte and the at most 255 bytes it counts: address, data and checksum.
constexpr std::size_t kMostRecordBytes = 256;
constexpr std::size_t kLongestRecordLine = kCountPosition + 2 * kMostRecordBytes;
// A record's count, address, data and checksum bytes sum to this.
constexpr std::uint8_t kChecksumSum = 0xFF;
constexpr std::int64_t kAddressLimit = 0x100000000;
// The key check's answers that abort a load: Esc, the second abort code, and the abort request
// this system's key check reports for any key the host passed on.
constexpr std::int16_t kEscapeKey = 283;
constexpr std::int16_t kSecondAbortKey = 11779;
constexpr std::int16_t kAbortRequest = 256;
constexpr int kNoDigit = -1;

struct image_loader_state {
  std::unique_ptr<TSort_Binary_Object_Class> loader;
  image_record_store store = ctx_put_object_record;
};

constinit unit_state<image_loader_state> state;

int image_digit(char c) {
  int value = hex_digit_value(c);
  if (value >= 0) return value;
  std::size_t alternative = fmt::kAlternativeDigits.find(c);
  return alternative == std::string_view::npos ? kNoDigit : static_cast<int>(alternative);
}

bool record_mark(char c) {
  return c == kRecordMark || c == fmt::kAlternativeRecordMark;
}

enum class record_kind { unknown, header, data, count, terminator };

struct record_type {
  record_kind kind = record_kind::unknown;
  std::size_t address_bytes = 0;
};

// S4 is reserved; no tool writes it.
record_type record_type_of(int digit) {
  switch (digit) {
    case 0:
      return {record_kind::header, 2};
    case 1:
    case 2:
    case 3:
      return {record_kind::data, static_cast<std::size_t>(digit) + 1};
    case 5:
    case 6:
      return {record_kind::count, static_cast<std::size_t>(digit) - 3};
    case 7:
    case 8:
    case 9:
      return {record_kind::terminator, static_cast<std::size_t>(11 - digit)};
    default:
      return {};
  }
}

// One line as a whole S-record: its type, and its count, address, data and checksum bytes.
struct record_line {
  record_type type;
  std::array<std::uint8_t, kMostRecordBytes> fields{};
  std::size_t count = 0;  // the count byte: address, data and checksum bytes
};

// Whether the line is one whole record: a known type, digits in pairs, as many bytes as its count
// says, room for its address and checksum, and the checksum holding. `digit` reads the mark's
// type digit and the hexadecimal digits.
bool parse_record(std::string_view line, int (*digit)(char), record_line& record) {
  if (line.size() < kCountPosition) return false;
  record.type = record_type_of(digit(line[1]));
  const std::size_t digits = line.size() - kCountPosition;
  if (record.type.kind == record_kind::unknown || digits % 2 != 0 || digits / 2 > kMostRecordBytes)
    return false;
  const std::size_t n = digits / 2;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int high = digit(line[kCountPosition + 2 * i]);
    const int low = digit(line[kCountPosition + 2 * i + 1]);
    if (high == kNoDigit || low == kNoDigit) return false;
    record.fields[i] = static_cast<std::uint8_t>(high * 16 + low);
    sum = static_cast<std::uint8_t>(sum + record.fields[i]);
  }
  // The count covers the address, the data and the checksum; every byte of the line is counted.
  record.count = record.fields[0];
  return record.count + 1 == n && record.count >= record.type.address_bytes + 1 &&
         sum == kChecksumSum;
}

// The address field of a record: a data record's address, a count record's count.
std::uint32_t record_address(const record_line& record) {
  byte_reader r(std::span<const std::uint8_t>(record.fields).subspan(1, record.count - 1));
  return static_cast<std::uint32_t>(r.uint(record.type.address_bytes));
}

// Whether the record may come next in an image, the sequence taking it.
bool sequence_accepts(record_sequence& sequence, const record_line& record) {
  switch (record.type.kind) {
    case record_kind::data:
      // The terminating record ends the data: a data record after it belongs to no whole image.
      if (sequence.terminated) return false;
      ++sequence.data_records;
      sequence.closed = false;
      return true;
    case record_kind::count:
      // A count record counts the data records before it: one that counts others shows a lost
      // or added line.
      if (record_address(record) != sequence.data_records) return false;
      sequence.closed = true;
      return true;
    case record_kind::terminator:
      sequence.terminated = true;
      sequence.closed = true;
      return true;
    default:
      return true;
  }
}

// An update's text object file has its records' checksums tested whatever the context's flags
// say; the loader's context keeps its settings afterwards.
class checksums_tested {
 public:
  checksums_tested()
      : loader_(active_context().loader),
        srec_ignored_(loader_.srec_checksum_ignored),
        intel_hex_ignored_(loader_.intel_hex_checksum_ignored) {
    loader_.srec_checksum_ignored = 0;
    loader_.intel_hex_checksum_ignored = 0;
  }
  ~checksums_tested() {
    loader_.srec_checksum_ignored = srec_ignored_;
    loader_.intel_hex_checksum_ignored = intel_hex_ignored_;
  }
  checksums_tested(const checksums_tested&) = delete;
  checksums_tested& operator=(const checksums_tested&) = delete;

 private:
  file_loader_state_type& loader_;
  std::uint8_t srec_ignored_;
  std::uint8_t intel_hex_ignored_;
};

constexpr char kIntelHexMark = ':';
// From the mark: two count digits and four offset digits, then the record type's two digits.
constexpr std::size_t kIntelHexTypePosition = 7;
constexpr std::string_view kIntelHexEndOfFile = "01";

bool visible(std::uint8_t c) {
  return c > ' ';
}

// The last line of the text with anything visible on it, without its blanks at either end.
std::string_view last_visible_line(std::span<const std::uint8_t> text) {
  std::size_t end = text.size();
  while (end > 0 && !visible(text[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && text[begin - 1] != kLineFeed && text[begin - 1] != kCarriageReturn) --begin;
  while (begin < end && !visible(text[begin])) ++begin;
  return {reinterpret_cast<const char*>(text.data()) + begin, end - begin};
}

// Whether S-record text holds whole records alone, as an image's text does: every line with
// anything visible on it a record (the debugger's own loads pass over any other), in an order an
// image allows, the data closed by a count or terminating record.
bool plain_srecords_whole(const file_bytes& text) {
  text_lines lines(text);
  record_sequence sequence;
  std::string_view line;
  while (lines.next(line)) {
    while (!line.empty() && !visible(static_cast<std::uint8_t>(line.front())))
      line.remove_prefix(1);
    while (!line.empty() && !visible(static_cast<std::uint8_t>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    record_line record;
    if (upper_char(line[0]) != kRecordMark || !parse_record(line, hex_digit_value, record) ||
        !sequence_accepts(sequence, record))
      return false;
  }
  return sequence.closed;
}

// Whether a text object file is whole: S-records as above, or Intel HEX ending with its
// end-of-file record (one cut at a line end lacks it). Other formats carry their own lengths.
bool plain_text_whole(const file_bytes& text, std::uint8_t loader) {
  if (loader != LOADER_SREC_MAP && loader != LOADER_INTEL_HEX) return true;
  if (loader == LOADER_SREC_MAP) return plain_srecords_whole(text);
  const std::string_view last = last_visible_line(text.span());
  return last.size() >= kIntelHexTypePosition + kIntelHexEndOfFile.size() &&
         last[0] == kIntelHexMark &&
         last.substr(kIntelHexTypePosition, kIntelHexEndOfFile.size()) == kIntelHexEndOfFile;
}

bool abort_key() {
  if (!key_pressed()) return false;
  const std::int16_t code = read_key_extended();
  return code == kEscapeKey || code == kSecondAbortKey || code == kAbortRequest;
}

}  // namespace

TSort_Binary_Object_Class::own_context_scope::own_context_scope(TSort_Binary_Object_Class& loader)
    : loader_(loader) {
  if (loader_.nesting_ == 0) {
    loader_.saved_context_ = current_core();
    set_current_core(loader_.own_context_);
  }
  ++loader_.nesting_;
}

TSort_Binary_Object_Class::own_context_scope::~own_context_scope() {
  if (--loader_.nesting_ == 0) set_current_core(loader_.saved_context_);
}

TSort_Binary_Object_Class::TSort_Binary_Object_Class(std::uint8_t own_context)
    : own_context_(own_context) {}

bool TSort_Binary_Object_Class::load_scrambled_image_unkeyed(std::string_view name) {
  return load_scrambled_image(name, false);
}

bool TSort_Binary_Object_Class::load_scrambled_image(std::string_view name, bool keyed) {
  own_context_scope scope(*this);
  return load_srecord_image(name, keyed);
}

bool TSort_Binary_Object_Class::load_plain_image(std::string_view name) {
  own_context_scope scope(*this);
  empty_store();
  // What lies under the name is read's to judge: nothing there, a folder or a file refused are
  // told apart by update_file_refusal.
  if (name.empty()) return false;
  const file_bytes bytes = read_update_file(name, kLongestImageFile);
  if (!bytes) return false;
  load_error_ = false;
  bool loaded = false;
  {
    // The load takes the bytes read from the file that was judged, and nothing else from the
    // disk: no second open of its name, no file beside it.
    sealed_load_file_scope only(name, bytes);
    checksums_tested tested;
    // The flows take the records' addresses as addresses of the interface's own flash, one a
    // byte.
    loaded = ctx_load_debug_file(name, LOAD_OBJECT_RECORDS, object_address_unit::byte) &&
             plain_text_whole(bytes, get_file_loader_number());
  }
  if (!loaded) {
    // A text file cut short would leave part of an image: nothing of it is kept.
    load_error_ = true;
    empty_store();
  }
  fill_ = 0;
  next_contiguous_ = kNoAddress;
  ctx_begin_object_records();
  return loaded;
}

void TSort_Binary_Object_Class::begin_image_blocks() {
  own_context_scope scope(*this);
  ctx_begin_object_records();
}

bool TSort_Binary_Object_Class::next_image_block(std::uint32_t& address, std::uint16_t& length,
                                                 std::span<std::uint8_t, kLoadDataRoom> bytes) {
  own_context_scope scope(*this);
  std::int32_t stored = 0;
  if (!ctx_fetch_object_record(stored, length, bytes)) return false;
  address = static_cast<std::uint32_t>(stored);
  return true;
}

void TSort_Binary_Object_Class::release_image() {
  own_context_scope scope(*this);
  empty_store();
}

void TSort_Binary_Object_Class::empty_store() {
  ctx_free_object_records();
  set_object_record_count(0);
  set_object_byte_count(0);
}

bool TSort_Binary_Object_Class::load_srecord_image(std::string_view name, bool keyed) {
  empty_store();
  // What lies under the name is read's to judge: nothing there, a folder or a file refused are
  // told apart by update_file_refusal.
  if (name.empty()) return false;
  load_error_ = false;
  sequence_ = record_sequence();
  fill_ = 0;
  next_contiguous_ = kNoAddress;
  if (!open_image_file(read_update_file(name, kLongestImageFile), keyed)) {
    empty_store();
    close_image_file();
    return false;
  }
  for (;;) {
    if (!read_image_line()) {
      close_image_file();
      flush_image_record();
      // A store that refused the last record leaves the image incomplete; data that no count
      // or terminating record follows was cut short (srec_cat closes a file without a start
      // address with its count record alone).
      if (load_error_ || !sequence_.closed) {
        empty_store();
        return false;
      }
      ctx_begin_object_records();
      return true;
    }
    read_record_line();
    if (load_error_ || abort_key()) {
      empty_store();
      close_image_file();
      return false;
    }
  }
}

bool TSort_Binary_Object_Class::open_image_file(file_bytes bytes, bool keyed) {
  close_image_file();
  file_ = std::move(bytes);
  if (!file_ || file_.size() < fmt::kHeaderBytes) return false;
  if (keyed) {
    const std::span<const std::uint8_t> header = file_.span().first(fmt::kHeaderBytes);
    const short_string signature = image_file_signature();
    if (!std::equal(header.begin(), header.end(), signature.view().begin(), signature.view().end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return false;
    }
  }
  tables_ = image_descrambler();
  state_a_ = tables_.start_a;
  state_b_ = tables_.start_b;
  keyed_ = keyed;
  file_position_ = fmt::kHeaderBytes;
  file_open_ = true;
  return true;
}

void TSort_Binary_Object_Class::close_image_file() {
  file_ = file_bytes();
  file_position_ = 0;
  file_open_ = false;
}

std::uint8_t TSort_Binary_Object_Class::descramble(std::uint8_t stored) {
  const std::uint8_t c = keyed_ ? tables_.unkey[stored] : stored;
  const auto p = static_cast<std::uint8_t>(
      tables_.descramble[static_cast<std::uint8_t>(c - state_b_)] ^ state_a_);
  state_a_ = c;
  state_b_ = static_cast<std::uint8_t>(state_b_ + p + 1);
  return p;
}

bool TSort_Binary_Object_Class::read_image_line() {
  line_.clear();
  const std::span<const std::uint8_t> stored = file_.span();
  while (file_open_ && file_position_ < stored.size()) {
    const std::uint8_t b = descramble(stored[file_position_++]);
    if (b == kLineFeed) return true;
    if (b != kCarriageReturn) line_.push_back(static_cast<char>(b));
    // Longer than any record: the rest of the line cannot make it one.
    if (line_.size() > kLongestRecordLine) return true;
  }
  return !line_.empty();
}

void TSort_Binary_Object_Class::read_record_line() {
  if (line_.empty()) return;
  // Any other line is a whole record, or the image is refused here.
  record_line record;
  if (!record_mark(line_[0]) || !parse_record(line_, image_digit, record) ||
      !sequence_accepts(sequence_, record)) {
    load_error_ = true;
    return;
  }
  if (record.type.kind != record_kind::data) return;
  current_address_ = record_address(record);
  const auto data =
      std::span<const std::uint8_t>(record.fields)
          .subspan(1 + record.type.address_bytes, record.count - 1 - record.type.address_bytes);
  for (std::uint8_t byte : data) {
    add_image_byte(byte);
    if (load_error_) return;
  }
}

void TSort_Binary_Object_Class::add_image_byte(std::uint8_t byte) {
  if (fill_ == static_cast<std::int32_t>(kLoadDataRoom) || current_address_ != next_contiguous_) {
    flush_image_record();
  }
  if (load_error_) return;
  if (current_address_ >= kAddressLimit) {
    load_error_ = true;
    return;
  }
  set_object_byte_count(get_object_byte_count() + 1);
  record_[fill_++] = byte;
  ++current_address_;
  next_contiguous_ = current_address_;
}

void TSort_Binary_Object_Class::flush_image_record() {
  if (fill_ == 0) return;
  const auto address = static_cast<std::uint32_t>(next_contiguous_ - fill_);
  if (state->store(static_cast<std::int32_t>(address), static_cast<std::uint16_t>(fill_),
                   std::span<const std::uint8_t>(record_, static_cast<std::size_t>(fill_)))) {
    set_object_record_count(get_object_record_count() + 1);
  } else {
    load_error_ = true;
  }
  fill_ = 0;
  next_contiguous_ = kNoAddress;
}

TSort_Binary_Object_Class& image_loader() {
  image_loader_state& s = *state;
  if (!s.loader) s.loader = std::make_unique<TSort_Binary_Object_Class>(kImageLoaderContext);
  return *s.loader;
}

void set_image_record_store(image_record_store store) {
  state->store = store ? store : ctx_put_object_record;
}

void image_loader_init() {
  state.create().loader = std::make_unique<TSort_Binary_Object_Class>(kImageLoaderContext);
}

void image_loader_fini() {
  if (state.exists() && state->loader) state->loader->release_image();
  state.release();
}

}  // namespace qdx
