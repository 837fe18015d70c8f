/*
 * Reads a value from the target's memory or registers and writes it as a line of text.
 * format_variable_line is the centre: it settles the address and type, stores the place in the
 * active context's evaluation state, and picks a formatter by type. The formatters take that place
 * from there, fetch byte by byte through fetch_value_byte and leave their words in the label and
 * value text of one shared variable, which are joined at the end. format_operand_line supplies the
 * type and place itself instead of a look-up, and restores the shared state afterwards.
 * value_format_init has to run before the rest.
 */
#include "debugdb/value_format.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_context.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"
#include "debugdb/symbol_services.h"
#include "debugdb/symbol_text.h"

namespace qdx {

namespace {

// A fetched byte travels in 16 bits so that errors fit beside the data: 0 to 255 is a byte, 256 a
// bus error, and a higher number unimplemented memory.
constexpr std::uint16_t kBusError = 256;
constexpr std::uint32_t kByteBits = 8;
constexpr std::uint32_t kLongBytes = 4;
// The long read hook is addressed in words, two to a long, while the places here are counted in
// bytes.
constexpr std::uint32_t kLongWords = 2;
constexpr std::uint8_t kQuadBytes = 8;
constexpr std::uint8_t kDataSpace = 1;
constexpr std::uint16_t kFirstPrintable = 32;
constexpr std::uint16_t kFirstNonAscii = 128;
constexpr int kFloatFractionDigits = 7;
constexpr int kDoubleFractionDigits = 15;
constexpr int kExponentDigits = 4;
constexpr std::uint8_t kDumpOf4 = 4;
constexpr std::uint8_t kDumpOf8 = 8;
constexpr std::uint8_t kDumpOf12 = 12;
constexpr std::uint8_t kDumpOf16 = 16;
// Both the text shown and the mark fetch_value_byte searches the label for, so that a value of
// several bytes names its register once.
constexpr std::string_view kRegisterWord = "Register";
constexpr std::string_view kNotAvailable = "[Not Available]";

// Stands in until a converter is installed: it gives no value and does not report the symbol as
// unavailable, so a look-up line stays empty.
symbol_value no_conversion(std::string_view) {
  return {};
}

struct value_format_state {
  TVariable shared;
  // The address the line builder formats without a look-up (the design's parameter value).
  std::uint32_t value_address = 0;
  text_value_converter converter = no_conversion;
};

constinit unit_state<value_format_state> state;

// A reference into the active context, asked for anew at each use so that it follows the context
// that is active at that moment.
symbol_evaluation_state& place() {
  return active_context().evaluation;
}

// Takes the blank off the separator before an error text: "x : " becomes "x :", and the line reads
// "x :[Unimplemented Memory]". An empty label is left as it is.
void drop_last_label_character(TVariable& v) {
  if (!v.label.empty()) v.label.assign(v.label.view().substr(0, v.label.size() - 1));
}

// The count also decides how fetch_value_byte orders the bytes. Bases not listed, such as the
// 8-bit ones and boolean, take one byte.
std::uint8_t bytes_of(const TVariable& v) {
  switch (v.variable_base_type) {
    case base_type::unsigned16:
    case base_type::signed16:
      return 2;
    case base_type::unsigned32:
    case base_type::float32:
    case base_type::signed32:
    case base_type::value32:
      return 4;
    case base_type::float64:
      return kQuadBytes;
    case base_type::text:
      return v.byte_count;
    default:
      return 1;
  }
}

// Scientific notation of one digit, a point, the fraction digits, "E", the exponent's sign and
// four exponent digits.
std::string scientific(double x, int fraction_digits) {
  if (std::isnan(x)) return "[Not a Number]";
  if (std::isinf(x)) return x < 0 ? "-Inf" : "+Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", fraction_digits, x);
  std::string text(buf);
  std::size_t e = text.find('E');
  if (e == std::string::npos || e + 1 >= text.size()) return "[Not a Number]";
  // Skips the "E" and its sign, so that zeros go in front of the digits alone: "1.5000000E+00" has
  // the exponent "00" and becomes "1.5000000E+0000".
  std::string exponent = text.substr(e + 2);
  while (exponent.size() < static_cast<std::size_t>(kExponentDigits)) exponent.insert(0, "0");
  return text.substr(0, e + 2) + exponent;
}

bool signed_base(std::uint8_t base) {
  return base == base_type::signed8 || base == base_type::signed16 || base == base_type::signed32;
}

// Asked only after signed_base has said yes, so the default stands for signed32; value_mask relies
// on the same order.
std::uint32_t sign_bit(std::uint8_t base) {
  switch (base) {
    case base_type::signed8:
      return 0x80;
    case base_type::signed16:
      return 0x8000;
    default:
      return 0x80000000;
  }
}

std::uint32_t value_mask(std::uint8_t base) {
  switch (base) {
    case base_type::signed8:
      return 0xFF;
    case base_type::signed16:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

enum class digit_width { byte, word, long_word, none };

// A base with no digit width, such as a float or boolean, makes digits return an empty text in the
// radixes other than decimal.
digit_width width_of(std::uint8_t base) {
  switch (base) {
    case base_type::unsigned8:
    case base_type::signed8:
    case base_type::by_debug_type:
      return digit_width::byte;
    case base_type::unsigned16:
    case base_type::signed16:
      return digit_width::word;
    case base_type::unsigned32:
    case base_type::signed32:
    case base_type::value32:
      return digit_width::long_word;
    default:
      return digit_width::none;
  }
}

short_string digits(std::uint8_t radix, digit_width width, std::uint32_t value) {
  // Decimal is unsigned: a sign, where the type has one, is already in front.
  if (radix == display_radix::decimal) return std::to_string(value);
  switch (width) {
    case digit_width::byte:
      return radix == display_radix::hexadecimal ? hex_byte(value)
             : radix == display_radix::octal     ? octal_byte(value)
                                                 : binary_byte(value);
    case digit_width::word:
      return radix == display_radix::hexadecimal ? hex_word(value)
             : radix == display_radix::octal     ? octal_word(value)
                                                 : binary_word(value);
    case digit_width::long_word:
      return radix == display_radix::hexadecimal ? hex_long(value)
             : radix == display_radix::octal     ? octal_long(value)
                                                 : binary_long(value);
    case digit_width::none:
      break;
  }
  return {};
}

// Overwrites the variable's base type, which format_by_debug_type puts back when it is done.
void format_as(TVariable& v, std::uint8_t base) {
  v.variable_base_type = base;
  format_scalar(v);
}

// The prefix goes to the label and the bytes to the value text, so the prefix comes first once the
// two are joined.
void unknown_dump(TVariable& v, std::string_view prefix, std::uint8_t count) {
  v.label += prefix;
  format_hex_dump(v, count);
}

// A pointer is shown as an unsigned number of its own size; a size other than 1 or 2 is read as 4
// bytes.
std::uint8_t pointer_base(std::uint8_t size) {
  switch (size) {
    case 1:
      return base_type::unsigned8;
    case 2:
      return base_type::unsigned16;
    default:
      return base_type::unsigned32;
  }
}

void format_enumeration(TVariable& v, const debug_type_record* record) {
  if (record == nullptr) {
    unknown_dump(v, "[Unknown] : ", kDumpOf8);
    return;
  }
  const debug_more_record& m = record->more;
  std::uint32_t value = 0;
  // On failure fetch_value has already put the error into the value text, so there is nothing to
  // add.
  if (!fetch_value(v, static_cast<std::uint8_t>(m.size), value)) return;
  // Values and names can fall out of step: a value without a name matches nothing. A value is
  // compared in the enumeration's own size, where a negative one is all ones above its sign.
  const std::uint32_t mask = m.size >= kLongBytes ? 0xFFFFFFFF : (1u << (m.size * kByteBits)) - 1;
  // The first match wins where two names share a value. In a one-byte enumeration, -1 is stored as
  // 0xFFFFFFFF, is masked to 0xFF and so equals the fetched byte 0xFF.
  for (std::size_t i = 0; i < m.enum_values().size() && i < m.names().size(); ++i) {
    if ((m.enum_values()[i] & mask) != value) continue;
    v.value_text = m.names()[i].view();
    return;
  }
  v.value_text = "[Unknown Enum Value] ";
}

bool loader_describes_aggregates() {
  std::uint8_t loader = get_file_loader_number();
  return loader == loader_number::elf_dwarf || loader == loader_number::imagecraft;
}

// Everything the operand line changes, put back on every way out.
class format_state_scope {
 public:
  // Takes copies, not references, because format_variable_line writes into these same objects. The
  // destructor also runs when an exception leaves the operand line.
  format_state_scope()
      : evaluation_(place()),
        location_(current_source_location()),
        variable_(shared_variable()),
        value_address_(state->value_address) {}
  ~format_state_scope() {
    place() = std::move(evaluation_);
    current_source_location() = location_;
    shared_variable() = variable_;
    state->value_address = value_address_;
  }
  format_state_scope(const format_state_scope&) = delete;
  format_state_scope& operator=(const format_state_scope&) = delete;

 private:
  symbol_evaluation_state evaluation_;
  source_location_record location_;
  TVariable variable_;
  std::uint32_t value_address_;
};

}  // namespace

TVariable& shared_variable() {
  return state->shared;
}

// A null source leaves dest as it was.
void copy_variable(TVariable& dest, const TVariable* source) {
  if (source != nullptr) dest = *source;
}

// Gives byte index of a value of count bytes, index running from 1 to count with 1 the most
// significant where the bytes form one number. Callers can therefore build the number by shifting
// left and adding each byte. The place's location kind decides whether address is a register
// number or a memory address.
std::uint16_t fetch_value_byte(TVariable& v, std::uint32_t address, std::uint8_t count,
                               std::uint8_t index) {
  const debug_context& c = active_context();
  const read_hooks& h = target_read_hooks();
  if (is_register_location(c.evaluation.location_kind)) {
    std::uint32_t r = h.read_register_hook(address);
    if (v.label.view().find(kRegisterWord) == std::string_view::npos) {
      short_string name;
      register_name(c, address, name);
      v.label += std::string(kRegisterWord) + " " + name.str() + " : ";
    }
    // A register holds 32 bits: bytes above them are 0.
    std::uint32_t shift = (static_cast<std::uint32_t>(count) - index) * kByteBits;
    // Byte 1 of 4 is taken with a shift of 24, byte 4 with 0. Byte 1 of 8 would need 56, and C++
    // does not define a shift of a 32-bit value by 32 or more, hence the test.
    return static_cast<std::uint16_t>(shift < 32 ? (r >> shift) & 0xFF : 0);
  }
  const std::uint32_t at = value_byte_address(c, address);
  // The byte's own address: the most significant byte lies highest. Each byte comes from the
  // word or long that holds it, so a value at an odd address (a packed member) reads its own bytes.
  const std::uint32_t d = at + count - index;
  // The count chooses the width of the read as well as the byte order.
  switch (count) {
    case 1:
      return h.read_byte_hook(at);
    case 2:
      return read_byte_in_word(d);
    // With a 4-byte value at 0x1000, byte 1 has d = 0x1003: the long is read at word address 0x800
    // and shifted by 24, which leaves its top byte. Byte 4 has d = 0x1000 and a shift of 0.
    case kLongBytes:
    case kQuadBytes: {
      // The long of the two words from the one at d's long boundary: the higher one its high half.
      std::uint32_t l = h.read_long_hook(d / kLongBytes * kLongWords);
      return static_cast<std::uint16_t>((l >> ((d % kLongBytes) * kByteBits)) & 0xFF);
    }
    default:
      // Other counts, such as the 12- and 16-byte dumps, are no single number here and come in
      // address order, lowest first.
      return h.read_byte_hook(at + index - 1);
  }
}

// True means the fetched value is a real byte, and text is then left alone.
bool value_error_text(std::uint16_t fetched, short_string& text) {
  if (fetched < kBusError) return true;
  text = fetched == kBusError ? "[Bus Error Occured]" : "[Unimplemented Memory]";
  return false;
}

// An unreadable byte does not end the dump: it shows as XX for a bus error or UU for unimplemented
// memory, as in "$12 XX 34 ". The text is appended, so the value text has to be cleared
// beforehand.
void format_hex_dump(TVariable& v, std::uint8_t count) {
  const std::uint32_t address = static_cast<std::uint32_t>(place().current_address);
  v.value_text += "$";
  for (std::uint8_t i = 1; i <= count; ++i) {
    std::uint16_t b = fetch_value_byte(v, address, count, i);
    if (b == kBusError)
      v.value_text += "XX ";
    else if (b > kBusError)
      v.value_text += "UU ";
    else
      v.value_text += hex_byte(b).str() + " ";
  }
}

void format_text_value(TVariable& v) {
  const std::uint32_t address = static_cast<std::uint32_t>(place().current_address);
  v.label += "'";
  std::string text(v.byte_count, ' ');
  for (std::uint8_t i = 1; i <= v.byte_count; ++i) {
    std::uint16_t b = fetch_value_byte(v, address, v.byte_count, i);
    short_string error;
    if (!value_error_text(b, error)) {
      v.value_text = error;
      return;
    }
    // Bytes below 32 or from 128 up become a point, so control characters do not reach the output.
    text[i - 1] = b < kFirstPrintable || b >= kFirstNonAscii ? '.' : static_cast<char>(b);
  }
  v.value_text = text + "'";
}

// Builds the number most significant byte first: 0x12 and then 0x34 give 0x1234. A failed read
// stops at once with the error in the value text, and value then holds only the part read so far.
bool fetch_value(TVariable& v, std::uint8_t count, std::uint32_t& value) {
  const std::uint32_t address = static_cast<std::uint32_t>(place().current_address);
  value = 0;
  for (std::uint8_t i = 1; i <= count; ++i) {
    std::uint16_t b = fetch_value_byte(v, address, count, i);
    short_string error;
    if (!value_error_text(b, error)) {
      v.value_text = error;
      drop_last_label_character(v);
      return false;
    }
    value = (value << kByteBits) | b;
  }
  return true;
}

// Reads as many bytes as the base type needs, then handles floats and booleans apart from the
// integers, which get a sign, a radix mark and digits in that order.
void format_scalar(TVariable& v) {
  const std::uint32_t address = static_cast<std::uint32_t>(place().current_address);
  v.value_text.clear();
  const std::uint8_t n = bytes_of(v);
  std::uint32_t value = 0;
  std::uint32_t high = 0;
  for (std::uint8_t i = 1; i <= n; ++i) {
    std::uint16_t b = fetch_value_byte(v, address, n, i);
    short_string error;
    if (!value_error_text(b, error)) {
      v.value_text = error;
      drop_last_label_character(v);
      return;
    }
    // The first four bytes of a float64 move to high before the fifth arrives; otherwise the
    // shifts would push them out of the 32 bits.
    if (n == kQuadBytes && i == kLongBytes + 1) {
      high = value;
      value = 0;
    }
    value = (value << kByteBits) | b;
  }
  const std::uint8_t base = v.variable_base_type;
  switch (base) {
    case base_type::float32:
      v.value_text = scientific(std::bit_cast<float>(value), kFloatFractionDigits);
      return;
    case base_type::float64:
      v.value_text = scientific(
          std::bit_cast<double>((std::uint64_t{high} << (kLongBytes * kByteBits)) | value),
          kDoubleFractionDigits);
      return;
    case base_type::boolean:
      v.value_text = value != 0 ? "True" : "False";
      return;
    default:
      break;
  }
  // The sign is written apart and the magnitude is made positive within the type's width: a
  // signed8 of 0xFE gives (0 - 0xFE) & 0xFF = 2, shown as "-" and the digits of 2. The lowest
  // value also works, since 0x80 stays 0x80, which is 128 in the unsigned digits.
  if (signed_base(base) && (value & sign_bit(base)) != 0) {
    v.value_text = "-";
    value = (0u - value) & value_mask(base);
  }
  switch (v.display_radix) {
    case display_radix::hexadecimal:
      v.value_text += "$";
      break;
    case display_radix::octal:
      v.label += "@";
      break;
    case display_radix::binary:
      v.label += "%";
      break;
    default:
      break;
  }
  v.value_text += digits(v.display_radix, width_of(base), value).view();
}

// Shows the place itself, not what is stored there, so the target is not read. A symbol in a
// register has no memory address and gets the register's name.
void format_address_value(TVariable& v) {
  const symbol_evaluation_state& e = place();
  const auto address = static_cast<std::uint32_t>(e.current_address);
  if (is_register_location(e.location_kind)) {
    short_string name;
    register_name(active_context(), address, name);
    v.value_text = std::string(kRegisterWord) + " " + name.str();
    return;
  }
  short_string hex = hex_long(address);
  // Keeps the low digits: with 6 address digits, 0x00FF8000 gives "$FF8000". The minimum keeps the
  // start of the cut inside the text when more digits are asked for than there are.
  std::size_t n = std::min<std::size_t>(address_digits(), hex.size());
  v.value_text = "$" + std::string(hex.view().substr(hex.size() - n));
}

// Picks the formatter from the type number in current_source_location, so that record has to
// describe the symbol being shown. Numbers up to 25 are positions in the built-in name table of
// symbol_text.cpp.
void format_by_debug_type(TVariable& v) {
  const std::uint8_t kept = v.variable_base_type;
  const source_location_record& l = current_source_location();
  const std::uint32_t code = l.type_number;
  const bool aggregates = loader_describes_aggregates();
  switch (code) {
    case 1:
      v.value_text = "[void]";
      break;
    case 2:
    case 19:
      format_as(v, base_type::signed8);
      break;
    case 3:
      format_as(v, base_type::unsigned8);
      break;
    // Plain "int" (16) is read as 16 bits here, like the short types, and so is "unsigned" (17)
    // below. Only the long types take 32.
    case 4:
    case 16:
    case 21:
    case 23:
    case 24:
      format_as(v, base_type::signed16);
      break;
    case 5:
    case 17:
    case 18:
    case 22:
      format_as(v, base_type::unsigned16);
      break;
    case 6:
    case 20:
      format_as(v, base_type::signed32);
      break;
    case 7:
      format_as(v, base_type::unsigned32);
      break;
    // The digits are made from 32 bits, so 64-bit integers are shown as a dump of their 8 bytes.
    case 8:
    case 9:
      format_hex_dump(v, kDumpOf8);
      v.value_text += " [untyped]";
      break;
    case 10:
      format_as(v, base_type::float32);
      break;
    case 11:
      format_as(v, base_type::float64);
      break;
    case 12:
      format_hex_dump(v, kDumpOf12);
      v.value_text += " [untyped]";
      break;
    case 13:
      format_hex_dump(v, kDumpOf16);
      v.value_text += " [untyped]";
      break;
    case 14:
      format_text_value(v);
      break;
    case 15:
      format_address_value(v);
      break;
    case 25:
      unknown_dump(v, "[untyped] : ", kDumpOf8);
      break;
    case type_code::boolean:
      format_as(v, base_type::boolean);
      break;
    case type_code::untyped:
      unknown_dump(v, "[untyped] : ", kDumpOf4);
      break;
    case type_code::large_pointer:
    case type_code::pointer_to_boolean:
      format_as(v, pointer_base(get_large_pointer_size()));
      break;
    case type_code::small_pointer:
      format_as(v, pointer_base(get_small_pointer_size()));
      break;
    // Names of enumeration values come from the type record, which is consulted for ELF/DWARF
    // alone; other loaders get a dump.
    case type_code::enumeration:
      if (get_file_loader_number() == loader_number::elf_dwarf)
        format_enumeration(v, l.type_record);
      else
        unknown_dump(v, "[Unknown] : ", kDumpOf8);
      break;
    case type_code::structure:
      unknown_dump(v, aggregates ? "[Structure] : " : "[Unknown] : ", kDumpOf8);
      break;
    case type_code::union_type:
      unknown_dump(v, aggregates ? "[Union] : " : "[Unknown] : ", kDumpOf8);
      break;
    case type_code::procedure:
      unknown_dump(v, aggregates ? "[Subroutine] : " : "[Unknown] : ", kDumpOf8);
      break;
    default:
      // Pointers to built-in types are shown as the pointer's own value in the large pointer size;
      // what they point to is not followed.
      if (code >= static_cast<std::uint32_t>(type_code::builtin_pointer_base) &&
          code <= static_cast<std::uint32_t>(type_code::last_builtin_pointer)) {
        format_as(v, pointer_base(get_large_pointer_size()));
      } else if (code > static_cast<std::uint32_t>(type_code::last_builtin) &&
                 code < static_cast<std::uint32_t>(type_code::unknown)) {
        format_hex_dump(v, kDumpOf8);
      } else {
        unknown_dump(v, "[Unknown] : ", kDumpOf8);
      }
      break;
  }
  // format_as may have changed the base type. Putting it back leaves the variable marked as
  // formatted by its debug type.
  v.variable_base_type = kept;
}

// Leaves text empty for a blank name, a name without a value or, without a look-up, a missing type
// record. The label collects the line from left to right and is copied to text at each exit that
// has something to show.
void format_variable_line(std::string_view name, bool separator, bool details, short_string& text,
                          bool look_up, bool braces) {
  text.clear();
  if (trim_both(name).empty()) return;
  TVariable& v = shared_variable();
  v.variable_base_type = base_type::by_debug_type;
  v.display_radix = display_radix::hexadecimal;
  v.realtime = 0;
  v.name = name;
  v.line_word = 0;
  v.line_flag = 1;
  v.label.clear();
  v.value_text.clear();
  v.previous_text.clear();
  set_default_data_space(kDataSpace);
  if (separator) v.label = std::string(name) + " : ";
  // A symbol without a place at the PC: no value, and no number made of address 0.
  auto not_available = [&] {
    v.label += kNotAvailable;
    text = v.label;
  };
  // The converter has to run before the source location is read below, because the look-up is what
  // fills that record with the symbol's type and place. Without a look-up, the caller must already
  // have set the record and the value address.
  if (look_up) {
    // A name that converts to nothing has no place to show.
    const symbol_value converted = state->converter(name);
    if (!converted.value) {
      if (converted.not_available) not_available();
      return;
    }
    state->value_address = static_cast<std::uint32_t>(*converted.value);
  } else if (current_source_location().type_record == nullptr) {
    return;
  }
  source_location_record& l = current_source_location();
  symbol_evaluation_state& e = place();
  // From here on the formatters find the place in the evaluation state, so these fields are set
  // before any of them is called.
  e.current_address = static_cast<std::int32_t>(state->value_address);
  e.symbol_kind = l.symbol_kind;
  e.location_kind = l.resolved_attribute;
  // Gives the built-in untyped code the number that has its own case in format_by_debug_type, a
  // dump of 4 bytes.
  if (l.type_number == type_code::untyped_builtin) l.type_number = type_code::untyped;
  if (e.location_kind == LOCATION_UNAVAILABLE) {
    not_available();
    return;
  }
  // Comes before every formatter, so neither memory nor registers are read while the target runs.
  if (target_running_flag() && v.realtime == 0) {
    v.label += "[Running]";
    text = v.label;
    return;
  }
  if (e.symbol_kind == kSymbolAddress)
    format_address_value(v);
  else if (v.variable_base_type == base_type::by_debug_type)
    format_by_debug_type(v);
  else if (v.variable_base_type == base_type::text)
    format_text_value(v);
  else
    format_scalar(v);
  // Taken before the value is merged into the label, so previous_text holds the value alone,
  // without name or braces.
  v.previous_text = v.value_text;
  v.label += v.value_text.view();
  // With details, 6 address digits and a signed char at 0x1000, the ending is " {Address=$001000
  // Type=signed char}". Braces alone give an empty pair.
  if (braces || details) v.label += " {";
  if (details) {
    short_string hex = hex_long(state->value_address);
    std::size_t n = std::min<std::size_t>(address_digits(), hex.size());
    v.label += "Address=$" + std::string(hex.view().substr(hex.size() - n)) + " ";
    v.label += "Type=" + type_code_name(l.type_number).str();
  }
  if (braces || details) v.label += "}";
  text = v.label;
}

void format_operand_line(std::string_view name, bool details, bool braces, short_string& text,
                         std::uint32_t type_code, const debug_type_record* type_record,
                         std::uint8_t location_kind, std::uint8_t symbol_kind,
                         std::uint32_t address) {
  // Must come before the first assignment below, or the changed values would be the ones saved.
  // The text belongs to the caller and is not rolled back.
  format_state_scope keep;
  state->value_address = address;
  source_location_record& l = current_source_location();
  l.symbol_kind = symbol_kind;
  l.resolved_attribute = location_kind;
  l.type_number = static_cast<std::uint16_t>(type_code);
  l.type_record = type_record;
  try {
    // Without a look-up the builder uses the address and the record set above; a null type record
    // therefore gives an empty text.
    format_variable_line(name, true, details, text, false, braces);
  } catch (const CommandException&) {
    // A command error has to reach the command that asked, so it passes through while other
    // exceptions end in an empty text. The saved state is restored either way.
    throw;
  } catch (...) {
    // Anything else ends the line: nothing to show.
    text.clear();
  }
}

// Null brings back the default, so the pointer can be called without a test.
void install_text_value_converter(text_value_converter converter) {
  state->converter = converter != nullptr ? converter : no_conversion;
}

// Creates the state that the shared variable, the value address and the converter live in. A
// converter can only be installed after this.
void value_format_init() {
  state.create();
}

// References obtained from shared_variable must not be used after this.
void value_format_fini() {
  state.release();
}

}  // namespace qdx
