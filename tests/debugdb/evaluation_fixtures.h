// What the evaluation tests evaluate over: a word-addressed data memory behind the read hooks
// (the byte at an even byte address is the low byte of its word, as on the chip) and one database per loader, built through the builders in the
// record forms that loader stores. ELF/DWARF locations come from the library's own run-time units.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"

namespace qdx::testing {

struct fake_memory {
  std::map<std::uint32_t, std::uint16_t> words;
  std::set<std::uint32_t> bus_error_bytes;
  std::uint32_t pc = 0;
  // Every address the byte, word and long hooks were asked for, in order.
  std::vector<std::uint32_t> reads;

  void put_word(std::uint32_t word_address, std::uint16_t value) { words[word_address] = value; }
  // The low word at the lower address, as the long hook reads it.
  void put_long(std::uint32_t word_address, std::uint32_t value) {
    put_word(word_address, static_cast<std::uint16_t>(value));
    put_word(word_address + 1, static_cast<std::uint16_t>(value >> 16));
  }
  // Byte addresses, as the databases of every loader but the map file give them.
  void put_word_at_byte(std::uint32_t byte_address, std::uint16_t value) {
    put_word(byte_address / 2, value);
  }
  void put_long_at_byte(std::uint32_t byte_address, std::uint32_t value) {
    put_long(byte_address / 2, value);
  }
  std::uint16_t word(std::uint32_t a) const {
    auto it = words.find(a);
    return it == words.end() ? 0 : it->second;
  }
};

inline fake_memory& memory() {
  static fake_memory m;
  return m;
}

inline std::uint16_t fake_byte(std::uint32_t byte_address) {
  memory().reads.push_back(byte_address);
  if (memory().bus_error_bytes.count(byte_address) != 0) return 256;
  return static_cast<std::uint16_t>((memory().word(byte_address / 2) >> ((byte_address & 1) * 8)) &
                                    0xFF);
}
inline std::uint16_t fake_word(std::uint32_t a) {
  memory().reads.push_back(a);
  return memory().word(a);
}
inline std::uint32_t fake_long(std::uint32_t a) {
  memory().reads.push_back(a);
  return (std::uint32_t{memory().word(a + 1)} << 16) | memory().word(a);
}
inline std::uint32_t fake_pc() {
  return memory().pc;
}

inline void use_fake_memory() {
  static constexpr target_memory_services services = {fake_byte, fake_word, fake_long, fake_pc};
  memory() = {};
  install_target_memory_services(&services);
}

// What the DWARF run-time units make of the locals below with every register reading 0: the
// frame base DW_OP_breg0 16 and DW_OP_fbreg -4 give 12, DW_OP_breg0 0 gives 0.
inline constexpr std::uint32_t kFrameLocal = 12;
inline constexpr std::uint32_t kExpressionLocal = 0;
inline constexpr std::uint8_t kPlusUconst = 0x23;

// Turns the lists into trees and marks the debug information loaded, as a load ends.
inline void finish_load(std::uint8_t loader) {
  debug_context& c = active_context();
  c.file_loader_number = loader;
  line_list_to_tree(c);
  symbol_list_to_tree(c);
  address_list_to_tree(c);
  c.debug_info_loaded = 1;
}

inline void put_static(std::uint8_t attribute, std::uint32_t type, std::uint32_t address,
                       const std::string& name, std::uint32_t scope_start = 0,
                       std::uint32_t scope_end = 0xFFFFFFFF) {
  ctx_put_debug_symbol(attribute, 1, type, nullptr, scope_start, scope_end, address, {}, name,
                       nullptr);
  ctx_put_debug_address(address, get_new_debug_symbol());
}

// IEEE-695: types with their more bytes only; symbols with the IEEE-695 attributes.
namespace ieee {
inline constexpr std::int32_t kPointerToInt = 0x100;
inline constexpr std::int32_t kStruct = 0x101;
inline constexpr std::int32_t kTypedef = 0x102;
inline constexpr std::int32_t kPointerToStruct = 0x103;
inline constexpr std::int32_t kEmptyStruct = 0x104;

inline void build() {
  debug_context& c = active_context();
  c.file_loader_number = loader_number::ieee695;
  auto type = [](std::int32_t number, char code, std::vector<std::uint8_t> more) {
    ctx_put_debug_type("", number, code, static_cast<std::uint16_t>(more.size()), more);
  };
  type(kPointerToInt, 'O', {0x04});
  // Size 8; members a (int) at 0, b (long) at 2, p (pointer to int) at 6.
  type(kStruct, 'S',
       {0x08, 1, 'a', 0x04, 0x00, 1, 'b', 0x06, 0x02, 1, 'p', 0x82, 0x01, 0x00, 0x06});
  type(kTypedef, 'T', {0x04});
  type(kPointerToStruct, 'O', {0x82, 0x01, 0x01});
  type(kEmptyStruct, 'S', {0x02});
  put_static(8, 4, 0x20, "g");
  put_static(8, kStruct, 0x40, "s");
  put_static(8, kPointerToInt, 0x60, "p");
  put_static(8, 37, 0x64, "q");  // built-in pointer to unsigned short int
  put_static(8, kTypedef, 0x68, "t");
  put_static(8, kPointerToStruct, 0x6C, "ps");
  put_static(8, kEmptyStruct, 0x70, "empty_s");
  ctx_put_debug_symbol(1, 1, 4, nullptr, 0, 0xFFFFFFFF, 0xFFFFFFFC, {}, "au", nullptr);
  ctx_put_debug_symbol(2, 1, 4, nullptr, 0, 0xFFFFFFFF, 5, {}, "reg", nullptr);
  memory().put_word_at_byte(0x60, 0x0080);
  memory().put_long_at_byte(0x64, 0x00000090);
  memory().put_word_at_byte(0x6C, 0x00A0);
  memory().put_word_at_byte(0x46, 0x00B0);
  finish_load(loader_number::ieee695);
}
}  // namespace ieee

// ELF/DWARF: type number 1000 + the entry's offset, structured types, member locations as
// DW_OP_plus_uconst blocks, symbols in the forms the entry conversion stores.
namespace elf {
inline constexpr std::uint32_t kInt = 1048;
inline constexpr std::uint32_t kLong = 1052;
inline constexpr std::uint32_t kChar = 1056;
inline constexpr std::uint32_t kFloat = 1060;
inline constexpr std::uint32_t kArray3 = 1070;
inline constexpr std::uint32_t kStruct = 1100;
inline constexpr std::uint32_t kTypedef = 1130;
inline constexpr std::uint32_t kConst = 1140;
inline constexpr std::uint32_t kPointerToStruct = 1150;
inline constexpr std::uint32_t kPointerToInt = 1160;
inline constexpr std::uint32_t kPointerToPointer = 1170;
inline constexpr std::uint32_t kPointerToPointerToStruct = 1175;
inline constexpr std::uint32_t kArray2x4 = 1180;
inline constexpr std::uint32_t kVariableArray = 1190;
inline constexpr std::uint32_t kArray4 = 1200;
inline constexpr std::uint32_t kPointerToArray = 1210;
inline constexpr std::uint32_t kLoopA = 1220;
inline constexpr std::uint32_t kLoopB = 1230;
inline constexpr std::uint32_t kUnion = 1240;
inline constexpr std::uint32_t kEnum = 1250;
inline constexpr std::uint32_t kRegisterBound = 1260;
inline constexpr std::uint32_t kStaticBound = 1270;
inline constexpr std::uint32_t kFloatBound = 1280;
inline constexpr std::uint32_t kMissingBound = 1290;
inline constexpr std::uint32_t kSelfBound = 1295;
inline constexpr std::uint32_t kSignedEnum = 1296;
inline constexpr std::uint32_t kWideEnum = 1297;
inline constexpr std::uint32_t kFunction = 1300;
inline constexpr std::uint32_t kFunctionStart = 0x1000;
inline constexpr std::uint32_t kFunctionEnd = 0x10FF;

inline void type(std::uint32_t number, std::int32_t code, std::uint32_t size,
                 std::uint32_t target = 0) {
  ctx_put_debug_type_ext("", static_cast<std::int32_t>(number), code, 0, {}, target, {}, {}, 0,
                         size, 0, {}, {}, 0, {});
}

inline void array(std::uint32_t number, std::uint32_t element, std::uint32_t element_size,
                  dyn_lw_array dims, dyn_bool_array flags, std::vector<std::string> names) {
  ctx_put_debug_type_ext("", static_cast<std::int32_t>(number), 'Z', 0, {}, 0, {}, names, element,
                         element_size, 0, dims, flags, 0, {});
}

inline void aggregate(std::uint32_t number, std::int32_t code, std::uint32_t size,
                      std::vector<std::string> names, dyn_lw_array members,
                      array_dyn_lw_array table) {
  ctx_put_debug_type_ext("", static_cast<std::int32_t>(number), code, 0, {}, 0, {}, names, 0, size,
                         0, members, {}, 0, table);
}

inline symbol_more_data location_block(std::span<const std::uint8_t> bytes) {
  return {static_cast<std::uint16_t>(bytes.size()), 4, bytes};
}

inline void build() {
  debug_context& c = active_context();
  c.file_loader_number = loader_number::elf_dwarf;
  type(kInt, 4, 2);
  type(kLong, 6, 4);
  type(kChar, 3, 1);
  type(kFloat, 10, 4);
  array(kArray3, kInt, 2, {3}, {false}, {""});
  // struct S { char c; int i; int arr[3]; struct S *next; } of 14 bytes.
  aggregate(kStruct, 'S', 14, {"c", "i", "arr", "next"}, {kChar, kInt, kArray3, kPointerToStruct},
            {{kPlusUconst, 0}, {kPlusUconst, 2}, {kPlusUconst, 4}, {kPlusUconst, 10}});
  type(kTypedef, 'T', 0, kStruct);
  type(kConst, 'n', 0, kTypedef);
  type(kPointerToStruct, 'P', 4, kStruct);
  type(kPointerToInt, 'P', 4, kInt);
  type(kPointerToPointer, 'P', 4, kPointerToInt);
  type(kPointerToPointerToStruct, 'P', 4, kPointerToStruct);
  array(kArray2x4, kInt, 2, {3, 4}, {false, false}, {"", ""});
  array(kVariableArray, kInt, 2, {3, 1}, {false, true}, {"", "m"});
  array(kArray4, kInt, 2, {4}, {false}, {""});
  type(kPointerToArray, 'P', 4, kArray4);
  type(kLoopA, 'T', 0, kLoopB);
  type(kLoopB, 'n', 0, kLoopA);
  aggregate(kUnion, 'U', 4, {"x", "y"}, {kInt, kLong}, {});
  ctx_put_debug_type_ext("", kEnum, 'N', 0, {}, 0, {1, 2}, {"ONE", "TWO"}, 0, 1, 0, {}, {}, 0, {});
  // BACK is -3 in an enumeration of one byte and in one of four.
  ctx_put_debug_type_ext("", kSignedEnum, 'N', 0, {}, 0, {1, 0xFFFFFFFD}, {"ONE", "BACK"}, 0, 1, 0, {},
                         {}, 0, {});
  ctx_put_debug_type_ext("", kWideEnum, 'N', 0, {}, 0, {1, 0xFFFFFFFD}, {"ONE", "BACK"}, 0, 4, 0, {}, {},
                         0, {});
  array(kRegisterBound, kInt, 2, {1}, {true}, {"rb"});
  array(kStaticBound, kInt, 2, {1}, {true}, {"sb"});
  array(kFloatBound, kInt, 2, {1}, {true}, {"f"});
  array(kMissingBound, kInt, 2, {1}, {true}, {});
  // A bound held by an element of the array it bounds.
  array(kSelfBound, kInt, 2, {1}, {true}, {"selfy[0]"});
  ctx_put_debug_type_ext("main", kFunction, 'X', 0, {}, 0, {}, {}, 0, 0x100, 0, {}, {}, 0, {});

  put_static(8, kConst, 0x100, "g_s");
  put_static(8, kPointerToStruct, 0x200, "g_ps");
  put_static(8, kArray2x4, 0x300, "g_a2");
  put_static(8, kInt, 0x400, "n");
  put_static(8, kInt, 0x402, "m");
  put_static(8, kVariableArray, 0x500, "va2");
  put_static(8, kLoopA, 0x600, "loopy");
  put_static(8, kUnion, 0x700, "u");
  put_static(8, kPointerToPointer, 0x800, "g_pp");
  put_static(8, kPointerToArray, 0x900, "pa");
  put_static(8, kPointerToPointerToStruct, 0x904, "g_pps");
  put_static(8, kFloat, 0xA00, "f");
  put_static(8, kEnum, 0xB00, "e");
  put_static(8, kRegisterBound, 0xB10, "va_r");
  put_static(8, kStaticBound, 0xB20, "va_s");
  put_static(8, kFloatBound, 0xB30, "va_f");
  put_static(8, kMissingBound, 0xB40, "va_m");
  put_static(8, kSelfBound, 0xB44, "selfy");
  put_static(3, kInt, 0xB50, "sb");
  put_static(4, kFunction, kFunctionStart, "main");
  // Register locals (flags 2) whose registers hold pointers, a bound in a register, a
  // frame-based local and one whose location list changes inside the function.
  ctx_put_debug_symbol(2, 2, kPointerToInt, nullptr, kFunctionStart, kFunctionEnd, 3, {}, "r",
                       nullptr);
  ctx_put_debug_symbol(2, 2, kPointerToStruct, nullptr, kFunctionStart, kFunctionEnd, 6, {}, "rps",
                       nullptr);
  ctx_put_debug_symbol(2, 2, kInt, nullptr, kFunctionStart, kFunctionEnd, 4, {}, "rb", nullptr);
  static constexpr std::uint8_t kFrameBase[] = {0x70, 0x10};
  static constexpr std::uint8_t kFrameOffset[] = {0x91, 0x7C};
  static constexpr std::uint8_t kRegisterOffset[] = {0x70, 0x00};
  const extra_info_data extra{0, kFrameBase};
  const symbol_more_data frame_local = location_block(kFrameOffset);
  ctx_put_debug_symbol(98, 1, kInt, &frame_local, kFunctionStart, kFunctionEnd, 0, {}, "fl", &extra);
  const symbol_more_data expression_local = location_block(kRegisterOffset);
  ctx_put_debug_symbol(99, 1, kConst, &expression_local, kFunctionStart, kFunctionEnd, 0, {}, "xs", nullptr);
  const location_list_type list[] = {{kFunctionStart, 0x107F, 0xC00, 8, 4, 0, {}, {}},
                                     {0x1080, kFunctionEnd, 5, 2, 4, 5, {}, {}}};
  ctx_put_debug_symbol(97, 1, kInt, nullptr, kFunctionStart, kFunctionEnd, 0, list, "ll", nullptr);
  // Without a location: a global structure and pointer in pieces, a local whose expression
  // faults at run time, and one whose list has none in the second half of the function.
  ctx_put_debug_symbol(LOCATION_UNAVAILABLE, kSymbolFlagGlobalUnavailable, kStruct, nullptr, kFunctionEnd + 1,
                       kFunctionEnd + 0x100, 0, {}, "gone", nullptr);
  ctx_put_debug_symbol(LOCATION_UNAVAILABLE, kSymbolFlagGlobalUnavailable, kPointerToStruct, nullptr,
                       kFunctionEnd + 1, kFunctionEnd + 0x100, 0, {}, "gone_p", nullptr);
  static constexpr std::uint8_t kFaulting[] = {0x13};  // DW_OP_drop of nothing
  const symbol_more_data faulting = location_block(kFaulting);
  ctx_put_debug_symbol(99, 1, kInt, &faulting, kFunctionStart, kFunctionEnd, 0, {}, "faulty", nullptr);
  const location_list_type half[] = {{kFunctionStart, 0x107F, 0xC10, 8, 4, 0, {}, {}},
                                     {0x1080, kFunctionEnd, 0, LOCATION_UNAVAILABLE, 4, 0, {}, {}}};
  ctx_put_debug_symbol(97, 1, kInt, nullptr, kFunctionStart, kFunctionEnd, 0, half, "half", nullptr);

  memory().put_long_at_byte(0x200, 0x600);  // g_ps
  memory().put_long_at_byte(0x10A, 0x650);  // g_s.next
  memory().put_word_at_byte(0x402, 3);      // m
  memory().put_long_at_byte(0x800, 0x820);  // g_pp
  memory().put_long_at_byte(0x824, 0x840);  // g_pp[1]
  memory().put_long_at_byte(0x900, 0x940);  // pa
  memory().put_long_at_byte(0x904, 0x200);  // g_pps: &g_ps
  memory().pc = kFunctionStart + 0x10;
  finish_load(loader_number::elf_dwarf);
}
}  // namespace elf

// ImageCraft: types numbered from 1001, structure members by offset, locals on the stack.
namespace imagecraft {
inline constexpr std::uint32_t kStruct = 1001;
inline constexpr std::uint32_t kPointerToLong = 1002;
inline constexpr std::uint32_t kPointerToInt = 1003;
inline constexpr std::uint32_t kArray = 1004;

inline void build() {
  debug_context& c = active_context();
  c.file_loader_number = loader_number::imagecraft;
  elf::aggregate(kStruct, 'S', 6, {"a", "b"}, {4, 6}, {{0}, {2}});
  elf::type(kPointerToLong, 'O', 2, 6);
  elf::type(kPointerToInt, 'O', 2, 4);
  elf::array(kArray, 4, 2, {2, 3}, {false, false}, {"", ""});
  put_static(8, kStruct, 0x40, "is");
  put_static(8, kPointerToLong, 0x50, "pl");
  put_static(8, kPointerToInt, 0x54, "pi");
  put_static(8, kArray, 0x60, "ia");
  static constexpr std::uint8_t kZero[] = {0};
  const symbol_more_data block{1, 4, kZero};
  const extra_info_data extra{0, kZero};
  ctx_put_debug_symbol(98, 1, 4, &block, 0x1000, 0x10FF, 0xFFFFFFFE, {}, "loc", &extra);
  memory().put_word_at_byte(0x50, 0x0100);
  memory().put_word_at_byte(0x54, 0x0200);
  memory().pc = 0x1010;
  finish_load(loader_number::imagecraft);
}
}  // namespace imagecraft

// The map file: every symbol global, untyped, at its word address.
namespace map_file {
inline void build() {
  active_context().file_loader_number = loader_number::srecord_map;
  put_static(0, 0, 0x20, "counter");
  put_static(0, 0, 0x8000, "start");
  finish_load(loader_number::srecord_map);
}
}  // namespace map_file

}  // namespace qdx::testing
