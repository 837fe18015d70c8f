#include "commands/image_load.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "commands/command_params.h"
#include "commands/memory_cache.h"
#include "commands/memory_commands.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"
#include "loaders/srec_loader.h"
#include "platform/paths.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"

namespace qdx {

namespace {

constexpr auto kDataStart = static_cast<std::uint32_t>(kDataMemoryOffset);
// Block transfers go by longs where they can.
constexpr std::int32_t kBlockWidth = 4;
constexpr std::size_t kBinaryBlock = 1024;
constexpr std::size_t kNameMax = 255;
constexpr std::uint32_t kProgressEvery = 10;
constexpr std::string_view kNineBackspaces = "\b\b\b\b\b\b\b\b\b";

constexpr std::uint16_t kMessageAbortedByUser = 12;
constexpr std::uint16_t kMessageBadHex = 52;
constexpr std::uint16_t kMessageBadStartAddress = 54;

struct image_load_state {
  std::array<std::uint8_t, kLoadBufferSize> buffer{};
  std::array<std::uint8_t, kLoadBufferSize> read_back{};
  // The target word the buffer's first byte goes to; the buffered bytes fill the words from it
  // on, each word's high byte first.
  std::uint32_t first_word = 0;
  std::size_t count = 0;
  // Where the next byte put goes: a word, and whether it is that word's low byte. A record or
  // a file starts at the high byte of its first word.
  std::uint32_t load_word = 0;
  bool low_byte = false;
  // The first word of the record being put, which a refusal names.
  std::uint32_t record_word = 0;
  bool verify = false;
  bool failed = false;
  bool ask_for_file = true;
  short_string file_name;
  short_string last_file_name;
};

unit_state<image_load_state> state;

image_load_state& st() {
  return *state;
}

void empty_buffer() {
  st().count = 0;
}

// Whether the next byte put goes right after the buffered ones: to the word and the half of it
// that follow them. A record after one of an odd byte count never does (it begins at a high byte).
bool continues_buffer(const image_load_state& s) {
  return s.count > 0 && s.load_word == s.first_word + s.count / 2 &&
         s.low_byte == (s.count % 2 != 0);
}

// Where a block of the image lies on the target.
struct target_place {
  std::uint32_t address;
  std::int32_t space;
};

target_place place_of(std::uint32_t image_address) {
  if (image_address >= kDataStart) return {image_address - kDataStart, kSpaceData};
  return {image_address, kSpaceProgram};
}

// Past the last word of a space the address registers wrap round to address 0, and the words
// past the end of program memory would be data memory's.
bool words_in_space(std::uint32_t image_word, std::uint64_t words) {
  return within_max_address(place_of(image_word).address, words);
}

// The word the next byte goes to lies in the space of its record's first word, at or below its
// last word (program memory's words run on into data memory's image addresses).
bool word_in_record_space(const image_load_state& s) {
  return s.load_word >= s.record_word &&
         place_of(s.load_word).space == place_of(s.record_word).space &&
         words_in_space(s.load_word, 1);
}

std::uint16_t read_word(const target_place& p) {
  return p.space == kSpaceData ? core_read_data_word(p.address) : core_read_prog_word(p.address);
}

void write_word(const target_place& p, std::uint16_t value) {
  if (p.space == kSpaceData)
    core_write_data_word(p.address, value);
  else
    core_write_prog_word(p.address, value);
}

// The block's words are big-endian byte pairs: a last byte alone is the high byte of its word,
// whose low byte stays as the target holds it.
bool write_odd_tail(const target_place& word, std::uint8_t high) {
  std::uint16_t w = read_word(word);
  if (memory_error() != 0) return false;
  write_word(word, static_cast<std::uint16_t>((high << 8) | (w & 0xFF)));
  return true;
}

bool write_buffer(const target_place& p, std::size_t even, bool tail) {
  image_load_state& s = st();
  bool ok = true;
  if (even > 0)
    ok = core_write_block(p.address, static_cast<std::int32_t>(even), kBlockWidth, p.space,
                          s.buffer.data());
  if (ok && tail)
    ok = write_odd_tail({p.address + static_cast<std::uint32_t>(even / 2), p.space},
                        s.buffer[even]);
  // Queued words go out now, so that a failed link shows before the load reports success.
  jtag_queue_flush();
  set_cache_valid(false);
  return ok && memory_error() == 0 && !link_failed_now();
}

bool read_buffer(const target_place& p, std::size_t even, bool tail) {
  image_load_state& s = st();
  if (even > 0 && !core_read_block(p.address, static_cast<std::int32_t>(even), kBlockWidth,
                                   p.space, s.read_back.data(), nullptr))
    return false;
  if (tail) {
    std::uint16_t w = read_word({p.address + static_cast<std::uint32_t>(even / 2), p.space});
    if (memory_error() != 0) return false;
    s.read_back[even] = static_cast<std::uint8_t>(w >> 8);
  }
  return true;
}

short_string load_mode_text(std::string_view verifying, std::string_view loading) {
  return short_string(st().verify ? verifying : loading);
}

// What ended a load before its end; the line that says so names it.
enum class stop_cause : std::uint8_t { link_lost, write_refused, read_refused, user_abort };

std::string_view stop_cause_text(stop_cause cause) {
  switch (cause) {
    case stop_cause::link_lost:
      return "Link lost";
    case stop_cause::write_refused:
      return "Write refused";
    case stop_cause::read_refused:
      return "Read refused";
    case stop_cause::user_abort:
      return "User abort";
  }
  return "";
}

// The last line of a load that stopped early: why, and the image's first word from which nothing
// is known to be written (or, verifying, compared). It continues the "Loading ... " line.
void report_stop(stop_cause cause, std::uint32_t first_word_left) {
  status_line(std::string(load_mode_text(" Verify aborted - ", " Load aborted - ").view()) +
              std::string(stop_cause_text(cause)) + " at address " +
              std::string(hex_long(first_word_left).view()) + ".");
}

// A refused access while the link holds is the access layer's refusal (the core out of reach).
stop_cause access_failure(stop_cause refused) {
  return link_failed_now() ? stop_cause::link_lost : refused;
}

// The block read back and compared, in verify mode and after every write alike: the first
// difference is a load error with verify's two lines, a read that failed one with the stop line
// (nothing of the block was compared).
void compare_with_target(const target_place& p, std::size_t even, bool tail) {
  image_load_state& s = st();
  if (!read_buffer(p, even, tail)) {
    s.failed = true;
    report_stop(access_failure(stop_cause::read_refused), s.first_word);
    return;
  }
  for (std::size_t i = 0; i < s.count; ++i) {
    if (s.read_back[i] == s.buffer[i]) continue;
    std::uint32_t word = s.first_word + static_cast<std::uint32_t>(i / 2);
    status_line(" Verify error at address " + std::string(hex_long(word).view()) + ".");
    status_line(" Data was read as " + std::string(hex_byte(s.read_back[i]).view()) +
                " and should be " + std::string(hex_byte(s.buffer[i]).view()) + ".");
    s.failed = true;
    return;
  }
}

// The " loaded." / " verified." line and the time line of a load that ended without error.
void report_done(std::uint64_t started, std::string_view name) {
  double seconds = static_cast<double>(timer_microseconds() - started) / 1e6;
  status_line(load_mode_text(" verified.", " loaded.").view());
  status_line(std::string(load_mode_text("Verify time was ", "Load time was ").view()) +
              std::string(real_to_str(seconds, 4, 2).view()) + "s.");
  if (!st().verify) st().last_file_name = short_string(name);
}

bool hex_digits(std::string_view text, std::size_t at, std::size_t n, std::uint32_t& value) {
  if (at > text.size() || text.size() - at < n) return false;
  value = 0;
  for (char c : text.substr(at, n)) {
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return false;
    value = (value << 4) | d;
  }
  return true;
}

enum class line_result : std::uint8_t { done, skipped, bad, damaged };

// An S1, S2 or S3 line's address and where its data pairs lie.
struct srec_record {
  std::uint32_t address = 0;
  std::uint32_t count = 0;
  std::uint32_t address_bytes = 0;
  std::size_t data_at = 0;
  std::uint32_t data_bytes = 0;
};

// Where the count's two digits stand; the record's pairs follow from there.
constexpr std::size_t kCountColumn = 2;

line_result read_srec_record(std::string_view line, srec_record& r) {
  constexpr std::size_t kShortest = 3;
  if (line.size() <= kShortest || line[0] != 'S') return line_result::skipped;
  if (line[1] < '1' || line[1] > '3') return line_result::skipped;
  r.address_bytes = static_cast<std::uint32_t>(line[1] - '1' + 2);
  if (!hex_digits(line, kCountColumn, 2, r.count) ||
      !hex_digits(line, kCountColumn + 2, 2 * r.address_bytes, r.address))
    return line_result::bad;
  r.data_at = kCountColumn + 2 + 2 * std::size_t{r.address_bytes};
  r.data_bytes = r.count > r.address_bytes + 1 ? r.count - r.address_bytes - 1 : 0;
  return line_result::done;
}

// One S-record line into the buffer once all of it reads: a line that runs short or holds no hex
// digit, or a record whose checksum fails, puts nothing.
line_result put_srec_line(std::string_view line) {
  srec_record r;
  line_result read = read_srec_record(line, r);
  if (read != line_result::done) return read;
  // A count too small for the address and the checksum holds no record to test.
  if (r.count < r.address_bytes + 1) {
    set_load_address(r.address);
    return line_result::done;
  }
  // The record's bytes from its count to its checksum.
  std::array<std::uint8_t, kLoadDataRoom> fields{};
  const std::size_t pairs = r.count + 1;
  for (std::size_t i = 0; i < pairs; ++i) {
    std::uint32_t b = 0;
    if (!hex_digits(line, kCountColumn + 2 * i, 2, b)) return line_result::bad;
    fields[i] = static_cast<std::uint8_t>(b);
  }
  if (!srec_checksum_holds(std::span(fields).first(pairs))) return line_result::damaged;
  if (!start_load_record(r.address, r.data_bytes)) return line_result::done;
  const std::size_t data_from = 1 + r.address_bytes;
  for (std::size_t i = 0; i < r.data_bytes && !st().failed; ++i)
    load_buffer_put(fields[data_from + i]);
  return line_result::done;
}

// A load in write mode that could not read its file: the message, the error, and whatever was
// collected still goes out.
void write_failure_end() {
  st().failed = true;
  if (st().verify) return;
  show_message_by_code(kMessageBadHex);
  load_buffer_flush();
}

// A record whose words would pass the end of its space: what is buffered before it goes out, then
// the load ends with the line that names it, nothing of it written or compared.
void refuse_record_past_space_end(std::uint32_t first_word) {
  load_buffer_flush();
  if (st().failed) return;
  st().failed = true;
  status_line(std::string(load_mode_text(" Verify aborted - ", " Load aborted - ").view()) +
              "The record at address " + std::string(hex_long(first_word).view()) + " " +
              space_end_text(place_of(first_word).space == kSpaceData) + ".");
}

// A record that could not be read ends the load with what was wrong with it; a verify says so
// too, though it compares nothing more.
void unreadable_record_end(line_result r, std::size_t line_number) {
  if (r == line_result::damaged) status_line(srec_checksum_error_text(line_number));
  if (r == line_result::bad && st().verify) show_message_by_code(kMessageBadHex);
  write_failure_end();
}

bool located(short_string& name) {
  if (locate_file(name, true)) return true;
  name = force_extension(name.view(), "S19");
  return locate_file(name, true);
}

std::string strip_line_end(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The word after the last byte put: a lone last byte completes its word as the image has it.
std::uint32_t word_after_last_put() {
  return st().low_byte ? st().load_word + 1 : st().load_word;
}

// The word the next data record of the file begins at, the first one a key leaves unwritten;
// none when no record with data follows. A line that cannot be read leaves the word where the
// load stood.
std::optional<std::uint32_t> next_record_word(std::istream& file) {
  std::string line;
  while (std::getline(file, line)) {
    srec_record r;
    line_result read = read_srec_record(strip_line_end(line), r);
    if (read == line_result::bad) return word_after_last_put();
    if (read == line_result::done && r.data_bytes > 0) return r.address;
  }
  return std::nullopt;
}

// A key ends the load after the block it filled is written: message 12, then, unless that block
// failed with its own line, the line naming the stop (message 12 may be dropped as a repeat).
// The load counts as failed, so what a command does after a whole load is not done.
void stop_by_user(std::uint32_t first_word_left) {
  read_key();
  show_message_by_code(kMessageAbortedByUser);
  load_buffer_flush();
  if (!st().failed) report_stop(stop_cause::user_abort, first_word_left);
  st().failed = true;
}

}  // namespace

bool verify_mode() {
  return st().verify;
}
void set_verify_mode(bool verify) {
  st().verify = verify;
}
bool load_error() {
  return st().failed;
}
void set_load_error(bool failed) {
  st().failed = failed;
}
void set_image_file_name(std::string_view name) {
  st().file_name = short_string(name);
  st().ask_for_file = false;
}
short_string image_file_name() {
  return st().file_name;
}
bool ask_for_file() {
  return st().ask_for_file;
}
void set_ask_for_file(bool ask) {
  st().ask_for_file = ask;
}
short_string last_image_file_name() {
  return st().last_file_name;
}

void set_load_address(std::uint32_t word_address) {
  st().load_word = word_address;
  st().low_byte = false;
  st().record_word = word_address;
}

bool start_load_record(std::uint32_t word_address, std::size_t bytes) {
  if (st().failed) return false;
  if (!words_in_space(word_address, (std::uint64_t{bytes} + 1) / 2)) {
    refuse_record_past_space_end(word_address);
    return false;
  }
  set_load_address(word_address);
  return true;
}

void load_buffer_put(std::uint8_t b) {
  image_load_state& s = st();
  // After a failure nothing more is written or compared.
  if (s.failed) return;
  // A record put without its length checked first still stops at the end of its space.
  if (!s.low_byte && !word_in_record_space(s)) {
    refuse_record_past_space_end(s.record_word);
    return;
  }
  // A block never runs from program memory on into data memory.
  if (!continues_buffer(s) || (s.load_word == kDataStart && !s.low_byte)) {
    load_buffer_flush();
    if (s.failed) return;
    s.first_word = s.load_word;
  }
  s.buffer[s.count++] = b;
  if (s.low_byte) ++s.load_word;
  s.low_byte = !s.low_byte;
  if (s.count == kLoadBufferSize) load_buffer_flush();
}

void load_buffer_flush() {
  image_load_state& s = st();
  if (s.count == 0) return;
  target_place p = place_of(s.first_word);
  std::size_t even = s.count & ~std::size_t{1};
  bool tail = (s.count & 1) != 0;
  try {
    if (s.verify || write_buffer(p, even, tail)) {
      compare_with_target(p, even, tail);
    } else {
      s.failed = true;
      report_stop(access_failure(stop_cause::write_refused), s.first_word);
    }
  } catch (const CommandException&) {
    // The link's recovery ends the command; the load still says where it stopped.
    s.failed = true;
    empty_buffer();
    report_stop(stop_cause::link_lost, s.first_word);
    throw;
  }
  empty_buffer();
}

void srec_load() {
  image_load_state& s = st();
  short_string name = s.file_name;
  if (s.ask_for_file) {
    short_string folder;
    if (!open_file_prompt(name, kNameMax, "Specify S19 File to Load", 0, folder, kNameMax, 0,
                          "Motorola S19 Object (*.s19) | *.s19")) {
      status_line("Load aborted - No file specified.");
      s.failed = true;
      write_failure_end();
      return;
    }
  } else if (!located(name)) {
    status_line("Load aborted - File not found.");
    s.failed = true;
    write_failure_end();
    return;
  }
  s.ask_for_file = false;
  s.failed = false;
  empty_buffer();
  std::uint64_t started = timer_microseconds();
  WRITE_TO_DEBUG(load_mode_text("Verifying ... ", "Loading ... ").view());
  std::ifstream file(platform::native_path(name.view()));
  if (!file) {
    status_line(" Unable to open file: " + std::string(name.view()));
    s.failed = true;
    return;
  }
  read_key();
  std::string line;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    line_result r = put_srec_line(strip_line_end(line));
    if (r == line_result::bad || r == line_result::damaged) {
      unreadable_record_end(r, number);
      return;
    }
    if (s.failed) break;
    if (key_pressed()) {
      if (std::optional<std::uint32_t> left = next_record_word(file)) {
        stop_by_user(*left);
        return;
      }
      // A key after the last record stops nothing: the load ends as at the end of the file.
      read_key();
      break;
    }
  }
  load_buffer_flush();
  if (!s.failed) report_done(started, name.view());
}

void bin_load(std::string_view given) {
  image_load_state& s = st();
  short_string name = trim_both(given);
  short_string folder;
  if (!open_file_prompt(name, kNameMax, "Specify Binary File to Load", 0, folder, kNameMax, 0,
                        "Intel BIN Object (*.bin) | *.bin")) {
    status_line("Load aborted - No file specified.");
    s.failed = true;
    return;
  }
  s.failed = false;
  empty_buffer();
  convert_parameter_value(3);
  if (command_param_error()) {
    show_message_by_code(kMessageBadStartAddress);
    return;
  }
  std::uint64_t started = timer_microseconds();
  WRITE_TO_DEBUG(load_mode_text("Verifying ... ", "Loading ... ").view());
  std::ifstream file(platform::native_path(name.view()), std::ios::binary);
  if (!file) {
    status_line(" Unable to open file: " + std::string(name.view()));
    s.failed = true;
    return;
  }
  // The file is one record from the start address on.
  file.seekg(0, std::ios::end);
  const auto file_bytes = static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0));
  file.seekg(0);
  if (!start_load_record(static_cast<std::uint32_t>(command_param_value()), file_bytes)) return;
  read_key();
  std::array<char, kBinaryBlock> block{};
  for (;;) {
    file.read(block.data(), block.size());
    auto got = static_cast<std::size_t>(file.gcount());
    for (std::size_t i = 0; i < got && !s.failed; ++i)
      load_buffer_put(static_cast<std::uint8_t>(block[i]));
    if (s.failed) break;
    if (key_pressed()) {
      // The file goes on where the block ended; a key after its last byte stops nothing.
      if (file.peek() != std::ifstream::traits_type::eof()) {
        stop_by_user(word_after_last_put());
        return;
      }
      read_key();
      break;
    }
    if (got < kBinaryBlock) break;
  }
  load_buffer_flush();
  if (!s.failed) report_done(started, name.view());
}

bool download_image() {
  image_load_state& s = st();
  s.failed = false;
  s.verify = false;
  empty_buffer();
  WRITE_TO_DEBUG("Downloading object data ...          ");
  std::int32_t address = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kLoadDataRoom> data{};
  // Every record is inside its space, or nothing of the image is written.
  ctx_begin_object_records();
  while (ctx_fetch_object_record(address, length, data))
    if (!start_load_record(static_cast<std::uint32_t>(address), length)) return false;
  ctx_begin_object_records();
  std::uint32_t records = 0;
  // The first record a key left out; a key after the last record stops nothing.
  std::optional<std::uint32_t> left;
  while (!s.failed && ctx_fetch_object_record(address, length, data)) {
    set_load_address(static_cast<std::uint32_t>(address));
    if (++records % kProgressEvery == 0)
      WRITE_TO_DEBUG(std::string(kNineBackspaces) + "$" +
                     std::string(hex_long(static_cast<std::uint32_t>(address)).view()));
    for (std::size_t i = 0; i < length && i < data.size(); ++i) load_buffer_put(data[i]);
    if (key_pressed()) {
      read_key();
      if (ctx_fetch_object_record(address, length, data))
        left = static_cast<std::uint32_t>(address);
      break;
    }
  }
  load_buffer_flush();
  WRITE_TO_DEBUG(kNineBackspaces);
  if (s.failed) return false;
  if (left) {
    status_line("Aborted.");
    report_stop(stop_cause::user_abort, *left);
    // The target holds only part of the image.
    return false;
  }
  status_line("Done.");
  return true;
}

void image_load_init() {
  state.create();
}

void image_load_fini() {
  state.release();
}

}  // namespace qdx
