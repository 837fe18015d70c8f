// Image load and verify: S-record files, raw binary files and the object records a debug-file
// load left in the object store all pass byte by byte through one 4096-byte buffer, which goes
// to the target as one block write and is read back and compared (in verify mode only read and
// compared). Image addresses are word addresses, each word's high byte first; a record lands at
// its own address, and joins the block before it only when it begins at the word after it.
// Records at kDataMemoryOffset and above are data memory at their own address.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::size_t kLoadBufferSize = 4096;

// 0 write, 1 compare; the commands choose before they call a loader.
bool verify_mode();
void set_verify_mode(bool verify);
// Set by a failed open, a bad record, a failed write or read, a difference between the image and
// what the target holds (after a write as in verify mode) or a missing file; a loader stops on it.
bool load_error();
void set_load_error(bool failed);

// The file the next S-record load takes; set_image_file_name also clears ask_for_file. While
// ask_for_file is set the load asks for a file instead, and the prompt never yields one.
void set_image_file_name(std::string_view name);
short_string image_file_name();
bool ask_for_file();
void set_ask_for_file(bool ask);
// The last file loaded without error in write mode.
short_string last_image_file_name();

// The word the next byte put goes to, as its high byte; every second byte put moves on a word.
void set_load_address(std::uint32_t word_address);
// set_load_address for a record of `bytes` bytes, once its words are known to end at or before
// the last word of its space (max_address). Otherwise the buffered records go out and the load
// fails with the line " Load aborted - The record at address " + its first word + " passes the
// end of data memory at FFFFFF." (program memory below kDataMemoryOffset), and false: nothing of
// the record is written or compared. A byte put past the end of its space without this check
// fails the load the same way.
bool start_load_record(std::uint32_t word_address, std::size_t bytes);
void load_buffer_put(std::uint8_t b);
// Writes or verifies what the buffer holds and empties it. A block refused or lost with the link
// sets load_error with the line " Load aborted - " (" Verify aborted - ") + why + " at address "
// + its first word.
void load_buffer_flush();

// The S-record file named by set_image_file_name, in the mode set.
void srec_load();
// A raw byte image file at the start address of word 3 of the line.
void bin_load(std::string_view name);
// The active context's object records to the target; false when a write failed, the target
// does not hold what was written, or a key left records out (the stop line names the first).
bool download_image();

void image_load_init();
void image_load_fini();

}  // namespace qdx
