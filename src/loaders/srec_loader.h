// Loader 1: Motorola S-record text files (S0-S3 delivered, S5-S9 checked) for object
// records, and the binary map file (signature, file names, address/line/name records) for source
// files, line records and global symbols. A load names either file; its partner of the same base
// name (".MAP" beside an S-record file, ".S19" beside a map file) comes along when it exists.
// The operations talk through the active context's loader state; the open is also the probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qdx {

inline constexpr std::string_view kSrecLoaderName = "S-RECORD/TVK-MAP";
inline constexpr std::string_view kMapFileSignature = "Tarvosk Quendrali Map File";
// The S0 records that choose the memory space of the records after them.
inline constexpr std::string_view kSrecProgramHeader = "S00C0000000050524F4752414DDB";
inline constexpr std::string_view kSrecDataHeader = "S0090000000044415441DC";

inline constexpr std::uint8_t kSrecErrorNoFile = 1;
inline constexpr std::uint8_t kSrecErrorBadDigit = 2;
inline constexpr std::uint8_t kSrecErrorChecksum = 3;
inline constexpr std::uint8_t kSrecErrorMapHeader = 4;
inline constexpr std::uint8_t kSrecErrorFiles = 5;
inline constexpr std::uint8_t kSrecErrorLines = 6;
inline constexpr std::uint8_t kSrecErrorSymbols = 7;
inline constexpr std::uint8_t kSrecErrorNoData = 8;
inline constexpr std::uint8_t kSrecErrorType = 9;
inline constexpr std::uint8_t kSrecErrorLength = 10;
inline constexpr std::uint8_t kSrecErrorCount = 11;
inline constexpr std::uint8_t kSrecErrorEmpty = 12;

void srec_set_loader_name();
void srec_open_load_file();
// Length 0 = no more records. Every line that is not blank is a whole record of its type
// (loaders/text_records.h): any other line ends the records with its code and line number (2 a
// character where the record has none, 3 a checksum, 9 a type, 10 a length, 11 a count record
// that counts other than the data records before it) and delivers nothing of itself. Records out
// of their place are read with a warning; a file joined on after a termination record begins in
// program memory. A file that gave no data, without a map file, ends with code 12.
void srec_next_object_record();
// A map file that ends inside a record throws; what the driver makes of that is its own.
void map_read_debug();
void srec_close_load_file();
void srec_error_text();

void srec_loader_init();
void srec_loader_fini();

}  // namespace qdx
