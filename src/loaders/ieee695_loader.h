// Loader 2 "IEEE695": absolute IEEE-695 object modules. The open (also the probe) reads the
// header, the part pointers of its ASW records and the object format of the AD extension part;
// the object records are the load chunks of the data part, a repeated chunk once per repetition
// at consecutive addresses; the debug pass stores the types, the module blocks with their nested
// functions and variables, the source files with their line numbers, and then the public symbols
// of the externals part. The operations talk through the active context's loader state. One file
// is open at a time, and every open starts from a fresh reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

inline constexpr std::string_view kIeee695LoaderName = "IEEE695";

inline constexpr std::uint8_t kIeee695ErrorNoFile = 1;
inline constexpr std::uint8_t kIeee695ErrorNoModuleBegin = 4;
inline constexpr std::uint8_t kIeee695ErrorNoAddressDescriptor = 5;
inline constexpr std::uint8_t kIeee695ErrorPartPointer = 6;
inline constexpr std::uint8_t kIeee695ErrorNullPart = 7;
inline constexpr std::uint8_t kIeee695ErrorExpansionPart = 8;
inline constexpr std::uint8_t kIeee695ErrorNotAbsolute = 9;
inline constexpr std::uint8_t kIeee695ErrorSectionAddress = 10;
inline constexpr std::uint8_t kIeee695ErrorDebugBlock = 11;
inline constexpr std::uint8_t kIeee695ErrorNoSpace = 12;
inline constexpr std::uint8_t kIeee695ErrorNoMemory = 13;
// A read found the end of the file before the module end: the file is cut.
inline constexpr std::uint8_t kIeee695ErrorEndOfFile = 15;
// The repetitions of one load would deliver more than kIeee695MaxRepeatedBytes.
inline constexpr std::uint8_t kIeee695ErrorRepeatTooLarge = 16;

// More than the program and data memories of the family's parts hold together.
inline constexpr std::uint64_t kIeee695MaxRepeatedBytes = 0x100000;
// Nesting of blocks inside a module block or a source-file block.
inline constexpr std::uint32_t kIeee695MaxBlockDepth = 256;

void ieee695_loader_name();
void DEBUG_DLL_OPEN_695();
void DEBUG_DLL_LOAD_695();
void DEBUG_DLL_DEBUG_695();
void DEBUG_DLL_CLOSE_695();
void ieee695_error_text();

void ieee695_loader_init();
void ieee695_loader_fini();

}  // namespace qdx
