#include "loaders/ieee695_reader.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "core/status.h"
#include "core/strkit.h"

namespace qdx {

namespace {

using namespace ieee695;

constexpr std::uint32_t kBitsPerMau = 8;
constexpr std::uint8_t kByteOrderLeast = letter('L');
constexpr std::uint8_t kByteOrderMost = letter('M');
constexpr std::uint32_t kHighestWorkingVariable = kWorkingVariables - 1;

// Attribute numbers whose fields get_atn reads.
constexpr std::uint16_t kAtnAutomatic = 1;
constexpr std::uint16_t kAtnRegister = 2;
constexpr std::uint16_t kAtnStatic = 3;
constexpr std::uint16_t kAtnExternalFunction = 4;
constexpr std::uint16_t kAtnLineNumber = 7;
constexpr std::uint16_t kAtnGlobal = 8;
constexpr std::uint16_t kAtnLockedRegister = 10;
constexpr std::uint16_t kAtnFirstMiscellaneous = 62;
constexpr std::uint16_t kAtnLastMiscellaneous = 64;
constexpr std::uint16_t kAtnString = 65;
// The public attributes get_ati keeps its number codes for.
constexpr std::uint16_t kAtiGlobal = 8;
constexpr std::uint16_t kAtiStaticSymbol = 19;

bool is_mau_count(std::uint32_t v) {
  return v == 1 || v == 2 || v == 4;
}

}  // namespace

void ieee695_reader::open(file_bytes file) {
  reset();
  file_ = std::move(file);
  cursor_ = byte_reader(file_.span());
  ended_ = false;
}

void ieee695_reader::close() {
  file_ = {};
  std::vector<std::uint8_t>().swap(More_bytes);
  cursor_ = byte_reader(std::span<const std::uint8_t>());
  ended_ = false;
}

void ieee695_reader::reset() {
  file_bytes file = std::move(file_);
  *this = ieee695_reader();
  file_ = std::move(file);
  cursor_ = byte_reader(file_.span());
}

void ieee695_reader::allocate_more_bytes() {
  More_bytes.assign(kMoreBytes, 0);
}

void ieee695_reader::next_byte() {
  if (cursor_.at_end()) {
    ended_ = true;
    return;
  }
  data_byte = cursor_.u8();
}

void ieee695_reader::seek_and_read(std::uint32_t offset) {
  cursor_ = byte_reader(file_.span());
  ended_ = false;
  if (offset > file_.size()) {
    ended_ = true;
    cursor_.seek(file_.size());
    return;
  }
  cursor_.seek(offset);
  next_byte();
}

bool ieee695_reader::number_after_parenthesis() {
  if (ended_) return false;
  if (data_byte < kShortLimit) {
    hexnumber = data_byte;
    return true;
  }
  if (data_byte <= kLongestNumber) {
    const int count = data_byte - kShortLimit;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      next_byte();
      if (ended_) return false;
      value = value << 8 | data_byte;
    }
    hexnumber = value;
    return true;
  }
  set_loader_error_code(data_byte <= kLongestEncoding ? kIeee695ErrorNumberTooLarge
                                                      : kIeee695ErrorNumber);
  return false;
}

bool ieee695_reader::Get_HexNumber() {
  if (ended_) return false;
  const bool parenthesised = data_byte == kOpenParenthesis;
  if (parenthesised) next_byte();
  const bool ok = number_after_parenthesis();
  if (parenthesised)
    while (!ended_ && data_byte != kCloseParenthesis) next_byte();
  return ok;
}

bool ieee695_reader::Get_str() {
  if (ended_) return false;
  if (data_byte >= kShortLimit) {
    set_loader_error_code(kIeee695ErrorString);
    return false;
  }
  const std::size_t count = data_byte;
  Name_Str.clear();
  for (std::size_t i = 0; i < count; ++i) {
    next_byte();
    if (ended_) return false;
    Name_Str += static_cast<char>(data_byte);
  }
  return true;
}

void ieee695_reader::skip_numbers() {
  while (!ended_ && (data_byte < kNumberLimit || data_byte == kOpenParenthesis)) {
    Get_HexNumber();
    next_byte();
  }
}

bool ieee695_reader::Get_mb() {
  next_byte();
  if (!Get_str()) return false;
  next_byte();
  if (!ended_ && data_byte < kShortLimit) {
    Get_str();
    next_byte();
  }
  return true;
}

bool ieee695_reader::GET_AD() {
  next_byte();
  if (!Get_HexNumber() || hexnumber != kBitsPerMau) return false;
  next_byte();
  if (!ended_ && data_byte < kNumberLimit) {
    if (!Get_HexNumber() || !is_mau_count(hexnumber)) return false;
    next_byte();
    if (!ended_ && (data_byte == kByteOrderLeast || data_byte == kByteOrderMost)) next_byte();
  }
  return true;
}

bool ieee695_reader::GET_AS() {
  next_byte();
  if (ended_) return false;
  switch (data_byte) {
    case letter('G'):
      next_byte();
      if (!Get_HexNumber()) return false;
      keep_reading = false;
      status_line("Note - Execution start record found. Start address = $" +
                  hex_long(hexnumber).str());
      next_byte();
      return true;
    case letter('P'):
      next_byte();
      if (!Get_HexNumber()) return false;
      as_index = lo16(hexnumber);
      next_byte();
      if (!Get_HexNumber()) return false;
      symbol_value = hexnumber;
      set_debug_dll_load_address(hexnumber);
      load_address_set = true;
      next_byte();
      return true;
    case letter('S'):
      next_byte();
      if (!Get_HexNumber()) return false;
      next_byte();
      if (!Get_HexNumber()) return false;
      next_byte();
      return true;
    case letter('W'): {
      next_byte();
      if (!Get_HexNumber()) return false;
      as_index = lo16(hexnumber);
      next_byte();
      if (!Get_HexNumber()) return false;
      if (as_index > kHighestWorkingVariable) return false;
      WVAR[as_index] = hexnumber;
      next_byte();
      return true;
    }
    case letter('I'):
      GET_ASI();
      return true;
    case letter('N'):
      GET_ASN(false);
      return true;
    case letter('A'):
    case letter('B'):
    case letter('F'):
    case letter('L'):
    case letter('M'):
    case letter('R'):
    case letter('X'):
      next_byte();
      skip_numbers();
      return true;
    default:
      next_byte();
      skip_numbers();
      return false;
  }
}

bool ieee695_reader::GET_ASI() {
  next_byte();
  if (!Get_HexNumber()) return false;
  next_byte();
  if (!Get_HexNumber()) return false;
  symbol_value = hexnumber;
  next_byte();
  return true;
}

bool ieee695_reader::GET_ASN(bool check) {
  if (check) {
    if (ended_ || data_byte != AS) return false;
    next_byte();
    if (ended_ || data_byte != letter('N')) return false;
  }
  return GET_ASI();
}

bool ieee695_reader::name_record(std::uint8_t code) {
  if (ended_ || data_byte != code) return false;
  next_byte();
  if (!Get_HexNumber()) return false;
  next_byte();
  if (!Get_str()) return false;
  next_byte();
  return true;
}

bool ieee695_reader::GET_NI() {
  return name_record(NI);
}

bool ieee695_reader::GET_NN() {
  return name_record(NN);
}

bool ieee695_reader::attribute_head(bool check, std::uint8_t kind, std::uint16_t& index,
                                    std::uint16_t& type, std::uint16_t& attribute) {
  if (check) {
    if (ended_ || data_byte != AT) return false;
    next_byte();
    if (ended_ || data_byte != kind) return false;
  }
  for (std::uint16_t* field : {&index, &type, &attribute}) {
    next_byte();
    if (!Get_HexNumber()) return false;
    *field = lo16(hexnumber);
  }
  next_byte();
  return true;
}

bool ieee695_reader::get_ati(bool check) {
  if (!attribute_head(check, letter('I'), ati_index, ati_type, ati_attribute)) return false;
  skip_numbers();
  if (ati_attribute != kAtiGlobal && ati_attribute != kAtiStaticSymbol) set_loader_error_code(0);
  return true;
}

void ieee695_reader::keep_atn_value(std::uint32_t value) {
  if (atn_count < kAtnValues) ++atn_count;
  ATN_X[atn_count] = value;
}

bool ieee695_reader::get_atn(bool check) {
  atn_count = 0;
  if (!attribute_head(check, letter('N'), atn_index, atn_type, atn_attribute)) return false;
  switch (atn_attribute) {
    case kAtnAutomatic:
    case kAtnRegister:
      if (Get_HexNumber()) {
        keep_atn_value(hexnumber);
        next_byte();
      }
      break;
    case kAtnStatic:
    case kAtnExternalFunction:
    case kAtnGlobal:
      break;
    case kAtnLineNumber:
      if (Get_HexNumber()) {
        keep_atn_value(hexnumber);
        next_byte();
        if (Get_HexNumber()) {
          keep_atn_value(hexnumber);
          next_byte();
        }
      }
      break;
    case kAtnLockedRegister:
      if (Get_HexNumber()) {
        keep_atn_value(hexnumber);
        next_byte();
        skip_numbers();
      }
      break;
    case kAtnFirstMiscellaneous:
    case kAtnFirstMiscellaneous + 1:
    case kAtnLastMiscellaneous:
      if (!Get_HexNumber()) {
        set_loader_error_code(0);
        break;
      }
      next_byte();
      if (!Get_HexNumber()) {
        set_loader_error_code(0);
        break;
      }
      misc_record_count = lo16(hexnumber);
      next_byte();
      break;
    case kAtnString:
      if (Get_str()) next_byte();
      break;
    default:
      // The list ends at the first byte that is no number, which the reader refuses.
      while (Get_HexNumber()) {
        keep_atn_value(hexnumber);
        next_byte();
      }
      set_loader_error_code(0);
      break;
  }
  return true;
}

bool ieee695_reader::SKIP_MISCELLANEOUS_RECORDS(std::uint16_t count) {
  skip_numbers();
  for (std::uint16_t i = 0; i < count; ++i) {
    const bool ok = !ended_ && (data_byte == AT ? get_atn(true) : GET_ASN(true));
    if (!ok) return false;
  }
  return true;
}

bool ieee695_reader::GET_AT() {
  next_byte();
  while (!ended_ && data_byte >= kFirstLetterCode && data_byte <= kLastLetterCode) {
    next_byte();
    if (!Get_HexNumber()) return false;
    next_byte();
  }
  if (!Get_HexNumber()) return false;
  as_index = 0;
  next_byte();
  if (!ended_ && data_byte < kNumberLimit) {
    if (!Get_HexNumber()) return false;
    as_index = lo16(hexnumber);
    next_byte();
    while (!ended_ && data_byte < kNumberLimit) {
      if (!Get_HexNumber()) return false;
      next_byte();
    }
  }
  return true;
}

void ieee695_reader::store_more_byte(std::uint8_t b) {
  if (ty_more_length >= kMoreBytes) ty_more_length = kMoreBytesRewind;
  More_bytes[ty_more_length++] = b;
}

bool ieee695_reader::GET_TY() {
  if (ended_ || data_byte != TY) return false;
  next_byte();
  if (!Get_HexNumber()) return false;
  ty_index = lo16(hexnumber);
  next_byte();
  if (ended_ || data_byte != letter('N')) return false;
  next_byte();
  if (!Get_HexNumber()) return false;
  next_byte();
  if (!Get_HexNumber()) return false;
  ty_code = lo16(hexnumber);
  next_byte();
  ty_more_length = 0;
  if (More_bytes.size() < kMoreBytes) allocate_more_bytes();
  // The remaining numbers and strings as they stand in the file, up to the next record code.
  while (!ended_) {
    if (ty_more_length >= kMoreBytes) ty_more_length = kMoreBytesRewind;
    if (data_byte > kLongestNumber) break;
    store_more_byte(data_byte);
    if (data_byte >= kShortLimit) {
      const int count = data_byte - kShortLimit;
      for (int i = 0; i < count && !ended_; ++i) {
        next_byte();
        if (!ended_) store_more_byte(data_byte);
      }
    }
    next_byte();
  }
  return !ended_;
}

bool ieee695_reader::GET_SB() {
  next_byte();
  if (!Get_HexNumber()) return false;
  next_byte();
  return true;
}

load_chunk ieee695_reader::SEND_LOAD() {
  // The end of the file where a count or a record should be is a cut file.
  if (ended_) return load_chunk::cut;
  if (data_byte >= kShortLimit) return load_chunk::refused;
  const std::uint16_t count = data_byte;
  set_debug_dll_load_length(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    next_byte();
    if (ended_) {
      set_debug_dll_load_length(0);
      return load_chunk::cut;
    }
    chunk_[i] = data_byte;
  }
  set_debug_dll_load_data(chunk_);
  next_byte();
  return load_chunk::delivered;
}

bool ieee695_reader::GET_LD() {
  next_byte();
  const load_chunk chunk = SEND_LOAD();
  load_continue = chunk == load_chunk::delivered;
  return chunk != load_chunk::cut;
}

bool ieee695_reader::GET_RE() {
  next_byte();
  if (!Get_HexNumber()) return false;
  Repeat_load = hexnumber;
  next_byte();
  return true;
}

bool ieee695_reader::GET_BB() {
  if (ended_ || data_byte != BB) return false;
  next_byte();
  if (!Get_HexNumber()) return false;
  block_type = static_cast<std::uint8_t>(hexnumber);
  next_byte();
  if (!Get_HexNumber()) return false;
  block_length = hexnumber;
  next_byte();
  if (!Get_str()) return false;
  block_name = Name_Str;
  next_byte();
  return true;
}

bool ieee695_reader::GET_BE() {
  next_byte();
  return true;
}

}  // namespace qdx
