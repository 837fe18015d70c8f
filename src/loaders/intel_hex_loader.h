// Loader 5: Intel HEX text files, record types 00 (data), 01 (end of file), 02 (extended segment
// address), 03 (start segment address), 04 (extended linear address) and 05 (start linear
// address). No debug information. The operations talk through the active context's loader state.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

inline constexpr std::string_view kIntelHexLoaderName = "Intel HEX";

inline constexpr std::uint8_t kIntelHexErrorNoFile = 1;
inline constexpr std::uint8_t kIntelHexErrorText = 2;
inline constexpr std::uint8_t kIntelHexErrorChecksum = 3;
inline constexpr std::uint8_t kIntelHexErrorSegment = 4;
inline constexpr std::uint8_t kIntelHexErrorRecordType = 5;
inline constexpr std::uint8_t kIntelHexErrorLength = 6;
inline constexpr std::uint8_t kIntelHexErrorNoData = 7;

void intel_hex_set_loader_name();
// The probe: a file whose first non-blank line begins with ':'.
void intel_hex_test_file();
void intel_hex_open();
// Length 0 = no more records. A data record of count 0 delivers nothing and reading goes on.
// Every line that is not blank is a whole record, and each error names its line: a line that
// does not begin with ':' or holds a character that is no hex digit ends the reading with code 2,
// a checksum that fails with code 3, a type above 05 with code 5, a line shorter or longer than
// its count or a count its type does not allow (01: 0; 02, 04: 2; 03, 05: 4) with code 6; nothing
// of that record is delivered. Records after an end-of-file record are read as a file joined on
// (offsets from 0 again) with a warning, and so is a file that ends without one; a file that gave
// no data ends with code 7.
void intel_hex_next_object_record();
void intel_hex_load_debug_information();
void intel_hex_close();
void intel_hex_error_text();

void intel_hex_loader_init();
void intel_hex_loader_fini();

}  // namespace qdx
