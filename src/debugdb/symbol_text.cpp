/*
 * Turns the numbers of debug records into words and builds the one-line description of a symbol.
 * The context's loader decides which of two attribute numberings applies, how a symbol's type
 * number is read and which columns the line has, so format_symbol_line takes a separate path for
 * each family. It joins the texts of type_code_name, attribute_name and register_name with padded
 * pieces. Nothing is kept between calls: the tables are constant and the context comes in as
 * const.
 */
#include "debugdb/symbol_text.h"

#include <array>
#include <string>
#include <string_view>

#include "core/strkit.h"
#include "debugdb/debug_trees.h"

namespace qdx {

namespace {

// The position is the type code, so the order is fixed: code 2 is "signed char", code 16 is "int".
// The switch in format_by_debug_type uses the same numbers, and a built-in pointer uses this table
// once its base is taken off.
constexpr std::array<std::string_view, 26> kBuiltinNames = {
    "untyped",          "void",
    "signed char",      "unsigned char",
    "signed short int", "unsigned short int",
    "signed long",      "unsigned long",
    "signed long long", "unsigned long long",
    "float",            "double",
    "long double",      "long long double",
    "QUOTED STRING",    "instruction address",
    "int",              "unsigned",
    "unsigned int",     "char",
    "long",             "short",
    "unsigned short",   "short int",
    "signed short",     "BCD float",
};

struct code_text {
  std::uint16_t code;
  std::string_view text;
};

// Found by a linear search on the code, so the order is free as long as no code appears twice.
constexpr code_text kLetterNames[] = {
    {32, "UNKNOWN TYPE"},
    {'A', "pascal array with bounds"},
    {'E', "pascal enumeration 0..N"},
    {'G', "data structure"},
    {'N', "enumeration"},
    {'O', "small pointer"},
    {'P', "large pointer"},
    {'R', "range of another type"},
    {'S', "data structure"},
    {'T', "type name definition"},
    {'U', "union of members"},
    {'X', "procedure"},
    {'Z', "array"},
    {'a', "fortran array"},
    {'c', "fortran complex type"},
    {'d', "fortran double complex type"},
    {'f', "pascal file name"},
    {'g', "bitfield type"},
    {'n', "type qualifier"},
    {'s', "pascal set type"},
    {'x', "procedure"},
    {150, "boolean"},
    {182, "boolean *"},
    {199, "untyped"},
};

// Attribute 0 counts as known: it sets the text to empty, where a number outside the table leaves
// the text alone.
constexpr code_text kElfAttributeNames[] = {
    {0, ""},
    {1, "Local Variable"},
    {2, "Register Variable"},
    {4, "Function"},
    {8, "Global Variable"},
    {97, "Mixed Attribute Variable"},
    {98, "Local Stack Variable"},
    {99, "Local Variable"},
    {LOCATION_UNAVAILABLE, "Not Available"},
};

constexpr code_text kIeeeAttributeNames[] = {
    {0, "No Attribute"},
    {1, "Automatic Variable"},
    {2, "Living Register Variable"},
    {3, "Static Variable"},
    {4, "External Function"},
    {7, "Line number"},
    {8, "Global Variable"},
    {10, "Locked Register Variable"},
    {16, "Constant"},
    {19, "Static Symbol"},
};

constexpr std::string_view kUnsupportedAttribute = "Warning - Unsupported Attribute";
constexpr std::string_view kUnknownRegister = "Unknown";
constexpr char kCutNameMarker = '\x04';
constexpr std::size_t kWideNameColumn = 22;
constexpr std::size_t kNarrowNameColumn = 12;
constexpr int kTypeColumn = 20;
constexpr int kAttributeColumn = 12;
constexpr int kAddressColumn = 14;
constexpr int kRegisterLeftColumn = 9;
constexpr int kRegisterColumn = 12;

// Attributes whose place is a register or a frame, shown with their scope, and the one of a
// symbol without a place, which has no address to show.
constexpr std::uint8_t kElfRegister = 2;
constexpr std::uint8_t kElfFrameBase = 98;
constexpr std::uint8_t kElfExpression = 99;
constexpr std::uint8_t kIeeeAutomatic = 1;
constexpr std::uint8_t kIeeeLivingRegister = 2;
constexpr std::uint8_t kIeeeLockedRegister = 10;

// These two loaders share one attribute numbering; any other loader, srecord_map among them, goes
// by the IEEE table.
bool elf_numbering(const debug_context& c) {
  return c.file_loader_number == loader_number::elf_dwarf ||
         c.file_loader_number == loader_number::imagecraft;
}

// Gives width characters and one more: the cut marker for a name of over 22 characters once
// trimmed, otherwise a blank. At width 22 a name of 25 characters becomes its first 22 and the
// marker; one of 5 gets 17 blanks and then the closing blank.
std::string name_column(const debug_symbol_record& s, std::size_t width) {
  std::string text(pad_right(std::string_view(s.name).substr(0, std::min(width, s.name.size())),
                             static_cast<int>(width))
                       .view());
  text += trim_both(s.name).size() > kWideNameColumn ? kCutNameMarker : ' ';
  return text;
}

// A text at or over the width comes back whole, so a long type name pushes the later columns right
// instead of being cut.
std::string padded_right(std::string_view text, int width) {
  std::string out(text);
  if (out.size() < static_cast<std::size_t>(width)) out.append(width - out.size(), ' ');
  return out;
}

std::string padded_left(std::string_view text, int width) {
  std::string out(text);
  if (out.size() < static_cast<std::size_t>(width)) out.insert(0, width - out.size(), ' ');
  return out;
}

std::string in_parentheses(std::string_view text) {
  return "(" + std::string(text) + ")";
}

}  // namespace

// A code 2 above the pointer base gives "signed char *". The base itself is not taken as a pointer
// here and goes on to the letter search.
short_string type_code_name(std::uint16_t code) {
  if (code < kBuiltinNames.size()) return kBuiltinNames[code];
  if (code > type_code::builtin_pointer_base && code <= type_code::last_builtin_pointer) {
    short_string text = kBuiltinNames[code - type_code::builtin_pointer_base];
    text += " *";
    return text;
  }
  for (const code_text& t : kLetterNames)
    if (t.code == code) return t.text;
  return "reserved/unknown";
}

void attribute_name(const debug_context& c, std::uint16_t attribute, short_string& text) {
  if (elf_numbering(c)) {
    for (const code_text& t : kElfAttributeNames)
      if (t.code == attribute) text = t.text;
    // Without this return the search would go on in the other numbering, where 1 is an automatic
    // variable and an unknown number gets the warning.
    return;
  }
  for (const code_text& t : kIeeeAttributeNames) {
    if (t.code == attribute) {
      text = t.text;
      return;
    }
  }
  text = kUnsupportedAttribute;
}

void register_name(const debug_context& c, std::uint32_t, short_string& name) {
  if (!elf_numbering(c)) name = kUnknownRegister;
}

short_string format_symbol_line(const debug_context& c, const debug_symbol_record* symbol) {
  if (symbol == nullptr) return {};
  const debug_symbol_record& s = *symbol;
  // Starts empty because attribute_name may leave it alone; an unknown ELF attribute then prints
  // as "()".
  short_string attribute;
  attribute_name(c, s.attribute, attribute);
  const std::string a = in_parentheses(attribute.view());
  std::string line;
  if (elf_numbering(c)) {
    // In this family the type number is a key to a type record, and the record holds the code. If
    // the pointer is still null after the search, code 0 prints as "untyped".
    const debug_type_record* type = nullptr;
    find_type_record(c, s.type_number, type);
    std::uint16_t code = type == nullptr ? 0 : static_cast<std::uint16_t>(type->type_code);
    line = name_column(s, kWideNameColumn) + "  $" + hex_long(s.scope_start).str() + "   $" +
           hex_long(s.scope_end).str() + "   " +
           padded_right(type_code_name(code).view(), kTypeColumn) + "  ";
    if (s.attribute == kElfRegister || s.attribute == kElfFrameBase ||
        s.attribute == kElfExpression || s.attribute == LOCATION_UNAVAILABLE) {
      line += a;
    } else {
      line += padded_right(a, kAttributeColumn) + "   " +
              padded_right("$" + hex_long(s.address).str(), kAddressColumn);
    }
  } else if (c.file_loader_number == loader_number::srecord_map) {
    line = name_column(s, kNarrowNameColumn) + "    $" + hex_long(s.address).str() + "     ";
  } else {
    // Here the type number is itself the type code, so no record is searched.
    const std::string t(type_code_name(static_cast<std::uint16_t>(s.type_number)).view());
    if (s.attribute == kIeeeAutomatic) {
      // The place is an offset in the stack frame and is printed signed: 0xFFFFFFF8 gives -8.
      line = name_column(s, kWideNameColumn) + "  STK FRM - " +
             std::to_string(static_cast<std::int32_t>(s.address)) + "   " + t + "  " + a;
    } else if (s.attribute == kIeeeLivingRegister || s.attribute == kIeeeLockedRegister) {
      // This branch is not reached with the ELF numbering, so the name is "Unknown". "Reg Unknown"
      // has 11 characters: the left padding to 9 adds nothing and the right padding to 12 adds one
      // blank.
      short_string reg;
      register_name(c, s.address, reg);
      line = name_column(s, kWideNameColumn) + "  " +
             padded_right(padded_left("Reg " + reg.str(), kRegisterLeftColumn), kRegisterColumn) +
             t + "  " + a;
    } else {
      line = name_column(s, kNarrowNameColumn) + "    $" + hex_long(s.address).str() + "     " + t +
             "    " + a;
    }
  }
  return short_string(line);
}

}  // namespace qdx
