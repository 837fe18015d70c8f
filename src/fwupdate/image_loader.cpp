#include "fwupdate/image_loader.h"

#include <algorithm>
#include <memory>

#include "core/host_record.h"
#include "core/status.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "debugdb/object_store.h"
#include "fwupdate/update_files.h"
#include "fwupdate/update_image_format.h"
#include "fwupdate/update_keys.h"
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
constexpr std::size_t kAddressPosition = 4;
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

// The address bytes of S1, S2 and S3; 0 for any other record.
std::int32_t address_bytes_of(int type) {
  return type >= 1 && type <= 3 ? type + 1 : 0;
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
  if (!file_exists_no_wildcards(name) || !update_file_trusted(name)) return false;
  load_error_ = false;
  // The flows take the records' addresses as addresses of the interface's own flash, one a byte.
  const bool loaded = ctx_load_debug_file(name, LOAD_OBJECT_RECORDS, object_address_unit::byte);
  if (!loaded) load_error_ = true;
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
  if (!file_exists_no_wildcards(name) || !update_file_trusted(name)) return false;
  load_error_ = false;
  fill_ = 0;
  next_contiguous_ = kNoAddress;
  if (!open_image_file(name, keyed)) {
    empty_store();
    close_image_file();
    return false;
  }
  for (;;) {
    if (!read_image_line()) {
      close_image_file();
      flush_image_record();
      // A store that refused the last record leaves the image incomplete.
      if (load_error_) {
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

bool TSort_Binary_Object_Class::open_image_file(std::string_view name, bool keyed) {
  close_image_file();
  if (!read_file_bytes(name, file_) || file_.size() < fmt::kHeaderBytes) return false;
  if (keyed) {
    const short_string signature = image_file_signature();
    if (!std::equal(file_.begin(), file_.begin() + fmt::kHeaderBytes, signature.view().begin(),
                    signature.view().end(),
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
  file_.clear();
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
  while (file_open_ && file_position_ < file_.size()) {
    const std::uint8_t b = descramble(file_[file_position_++]);
    if (b == kLineFeed) return true;
    if (b != kCarriageReturn) line_.push_back(static_cast<char>(b));
  }
  return !line_.empty();
}

void TSort_Binary_Object_Class::read_record_line() {
  if (line_.size() <= 1 || !record_mark(line_[0])) return;
  const std::int32_t address_bytes = address_bytes_of(image_digit(line_[1]));
  if (address_bytes == 0) return;
  const std::size_t address_digits = static_cast<std::size_t>(address_bytes) * 2;
  const std::size_t data_position = kAddressPosition + address_digits;
  if (line_.size() < data_position) {
    load_error_ = true;
    return;
  }
  const int high = image_digit(line_[kCountPosition]);
  const int low = image_digit(line_[kCountPosition + 1]);
  std::int64_t address = 0;
  bool digits = high != kNoDigit && low != kNoDigit;
  for (std::size_t i = kAddressPosition; digits && i < data_position; ++i) {
    const int d = image_digit(line_[i]);
    digits = d != kNoDigit;
    address = address * 16 + d;
  }
  const std::int32_t data_count = high * 16 + low - address_bytes - 1;
  // The checksum digits are not read; the data digits must all be there.
  if (!digits || data_count < 0 ||
      line_.size() < data_position + 2 * static_cast<std::size_t>(data_count)) {
    load_error_ = true;
    return;
  }
  current_address_ = address;
  add_line_bytes(data_position, data_count);
}

void TSort_Binary_Object_Class::add_line_bytes(std::size_t position, std::int32_t count) {
  for (std::int32_t i = 0; i < count && !load_error_; ++i, position += 2) {
    const int high = image_digit(line_[position]);
    const int low = image_digit(line_[position + 1]);
    if (high == kNoDigit || low == kNoDigit) {
      load_error_ = true;
      return;
    }
    add_image_byte(static_cast<std::uint8_t>(high * 16 + low));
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
