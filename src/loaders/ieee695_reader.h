// The byte-level reader of IEEE-695 object modules for the IEEE-695 loader: one cursor over the
// file's bytes (through byte_reader), the number and string encodings of the format, and a reader
// for each record kind the loader meets. Every reader answers true or false and leaves what it
// read in the public state below, where the loader picks it up; load chunks go straight to the
// active context's loader state. A record reader is entered with data_byte on the record's code
// (or on its letter, where noted) and leaves it on the first byte of the following record.
//
// A read at the end of the file reads nothing, leaves data_byte as it was and sets ended(); a
// reader that still needs a byte then answers false and every loop of the readers stops, so a
// cut file can never make a reader take its last byte again and again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "debugdb/debug_context.h"
#include "loaders/load_file_cache.h"

namespace qdx {

// Codes the number and string readers leave in the active context's loader error code.
inline constexpr std::uint8_t kIeee695ErrorString = 2;
inline constexpr std::uint8_t kIeee695ErrorNumber = 3;
inline constexpr std::uint8_t kIeee695ErrorNumberTooLarge = 14;

namespace ieee695 {
// Record codes.
inline constexpr std::uint8_t MB = 0xE0;
inline constexpr std::uint8_t ME = 0xE1;
inline constexpr std::uint8_t AS = 0xE2;
inline constexpr std::uint8_t SB = 0xE5;
inline constexpr std::uint8_t NI = 0xE8;
inline constexpr std::uint8_t NX = 0xE9;
inline constexpr std::uint8_t AD = 0xEC;
inline constexpr std::uint8_t LD = 0xED;
inline constexpr std::uint8_t NN = 0xF0;
inline constexpr std::uint8_t AT = 0xF1;
inline constexpr std::uint8_t TY = 0xF2;
inline constexpr std::uint8_t WX = 0xF4;
inline constexpr std::uint8_t RE = 0xF7;
inline constexpr std::uint8_t BB = 0xF8;
inline constexpr std::uint8_t BE = 0xF9;
// A letter of a record is its character code with the top bit set ('A' is 0xC1).
constexpr std::uint8_t letter(char c) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) | 0x80);
}
inline constexpr std::uint8_t kFirstLetterCode = 0xC0;
inline constexpr std::uint8_t kLastLetterCode = 0xDF;
inline constexpr std::uint8_t kOpenParenthesis = 0xBE;
inline constexpr std::uint8_t kCloseParenthesis = 0xBF;
// A byte below this starts a number (0x85-0x88 are refused as too large).
inline constexpr std::uint8_t kNumberLimit = 0x89;
inline constexpr std::uint8_t kShortLimit = 0x80;
inline constexpr std::uint8_t kLongestNumber = 0x84;
inline constexpr std::uint8_t kLongestEncoding = 0x88;
inline constexpr std::size_t kWorkingVariables = 8;
inline constexpr std::size_t kAtnValues = 50;
inline constexpr std::size_t kMoreBytes = 4096;
// Where the raw bytes of an overlong TY record go on being stored.
inline constexpr std::size_t kMoreBytesRewind = 4000;
}  // namespace ieee695

// What SEND_LOAD made of the byte it was given as a chunk's count.
enum class load_chunk { delivered, refused, cut };

class ieee695_reader {
 public:
  // The whole file; the reader is positioned before its first byte and every field is reset.
  void open(file_bytes file);
  void open(std::vector<std::uint8_t> file) { open(file_bytes(std::move(file))); }
  void close();
  // Back to the state of a fresh reader (the file stays).
  void reset();
  // More_bytes, which the loader allocates when it accepts the file; throws std::bad_alloc.
  void allocate_more_bytes();

  // The next byte into data_byte; at the end of the file nothing is read and ended() is set.
  void next_byte();
  // The byte at a file offset into data_byte (ended() when there is none).
  void seek_and_read(std::uint32_t offset);
  bool ended() const { return ended_; }
  // File offset of data_byte.
  std::size_t current_offset() const { return cursor_.offset() == 0 ? 0 : cursor_.offset() - 1; }

  bool Get_HexNumber();
  bool Get_str();
  void skip_numbers();
  bool Get_mb();
  bool GET_AD();
  bool GET_AS();
  // Entered on the letter.
  bool GET_ASI();
  // With check entered on the AS code, without it on the letter.
  bool GET_ASN(bool check);
  bool GET_NI();
  bool GET_NN();
  bool get_ati(bool check);
  bool get_atn(bool check);
  bool SKIP_MISCELLANEOUS_RECORDS(std::uint16_t count);
  bool GET_AT();
  bool GET_TY();
  bool GET_SB();
  // Entered on the chunk's count byte; the chunk goes to the loader state.
  load_chunk SEND_LOAD();
  // False only when the chunk is cut by the end of the file.
  bool GET_LD();
  bool GET_RE();
  bool GET_BB();
  bool GET_BE();

  std::span<const std::uint8_t> more_bytes() const {
    return {More_bytes.data(), ty_more_length};
  }

  std::uint8_t data_byte = 0;
  std::uint32_t hexnumber = 0;
  std::string Name_Str;
  std::uint8_t block_type = 0;
  std::uint32_t block_length = 0;
  std::string block_name;
  std::array<std::uint32_t, ieee695::kWorkingVariables> WVAR{};
  std::uint32_t symbol_value = 0;
  std::uint16_t as_index = 0;
  std::uint16_t atn_index = 0;
  std::uint16_t atn_type = 0;
  std::uint16_t atn_attribute = 0;
  // ATN_X[1] to ATN_X[50]; ATN_X[0] is not used.
  std::array<std::uint32_t, ieee695::kAtnValues + 1> ATN_X{};
  std::uint16_t atn_count = 0;
  std::uint16_t misc_record_count = 0;
  std::uint16_t ati_index = 0;
  std::uint16_t ati_type = 0;
  std::uint16_t ati_attribute = 0;
  std::uint16_t ty_index = 0;
  std::uint16_t ty_code = 0;
  std::vector<std::uint8_t> More_bytes;
  std::uint16_t ty_more_length = 0;
  bool load_continue = false;
  std::uint32_t Repeat_load = 0;
  // An ASP record gave the load address (debug_dll_load_address) since the loader took it.
  bool load_address_set = false;
  bool keep_reading = false;

 private:
  bool number_after_parenthesis();
  // An AT record's letter (tested only with check) and its first three numbers.
  bool attribute_head(bool check, std::uint8_t kind, std::uint16_t& index, std::uint16_t& type,
                      std::uint16_t& attribute);
  // NI or NN: the code, a name index and the name.
  bool name_record(std::uint8_t code);
  void keep_atn_value(std::uint32_t value);
  void store_more_byte(std::uint8_t b);

  file_bytes file_;
  byte_reader cursor_{std::span<const std::uint8_t>()};
  bool ended_ = false;
  std::array<std::uint8_t, kLoadDataRoom> chunk_{};
};

}  // namespace qdx
