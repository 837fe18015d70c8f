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
#include "loaders/text_records.h"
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
constexpr char kIntelHexMark = ':';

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

// The records of the file read so far, in their order.
struct srec_reading {
  record_order order{"termination record"};
  bool data_put = false;
};

// One line that is not blank into the buffer: a data record's bytes at its address; any other
// record puts nothing, and one out of its place is read with a warning. A line that is no whole
// record, or a count record that counts other than the data records before it, puts nothing:
// false, its text shown.
bool put_srec_line(std::string_view line, std::size_t number, srec_reading& reading) {
  srec_record r;
  const srec_damage damage = read_srec_line(line, true, r);
  if (damage != srec_damage::none) {
    status_line(srec_damage_text(damage, number));
    return false;
  }
  const std::string warning = reading.order.take(role_of(r.kind), number);
  if (!warning.empty()) status_line(warning);
  if (r.kind == srec_kind::count && r.address != reading.order.data_records()) {
    status_line(srec_count_text(r.address, reading.order.data_records(), number));
    return false;
  }
  if (r.kind != srec_kind::data) return true;
  // A record past the end of its space ends the load, nothing of it written.
  if (!start_load_record(r.address, r.data().size())) return true;
  for (std::uint8_t b : r.data()) {
    if (st().failed) break;
    load_buffer_put(b);
  }
  reading.data_put = reading.data_put || !r.data().empty();
  return true;
}

// A line that is no record ends the load after its text; a verify says so too, though it
// compares nothing more.
void damaged_line_end() {
  if (st().verify) show_message_by_code(kMessageBadHex);
  write_failure_end();
}

// The Intel HEX loader's own test: the first line that is not blank begins with ':'.
bool is_intel_hex_line(std::string_view line) {
  for (char c : line)
    if (static_cast<unsigned char>(c) > ' ') return c == kIntelHexMark;
  return false;
}

bool located(short_string& name) {
  if (locate_file(name, true)) return true;
  name = force_extension(name.view(), "S19");
  return locate_file(name, true);
}

// The word after the last byte put: a lone last byte completes its word as the image has it.
std::uint32_t word_after_last_put() {
  return st().low_byte ? st().load_word + 1 : st().load_word;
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
  srec_reading reading;
  // A key stops the load at the next record with data, the first it leaves unwritten; a key
  // after the last one stops nothing.
  bool key = false;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (is_blank_record_line(line)) continue;
    if (!reading.order.any_record() && is_intel_hex_line(line)) {
      status_line(std::string(load_mode_text(" Verify aborted - ", " Load aborted - ").view()) +
                  "The file is Intel HEX; this command reads S-records.");
      s.failed = true;
      return;
    }
    if (key) {
      // A line that is no record leaves the word where the load stood.
      srec_record r;
      const bool damaged = read_srec_line(line, true, r) != srec_damage::none;
      if (damaged || (r.kind == srec_kind::data && !r.data().empty())) {
        stop_by_user(damaged ? word_after_last_put() : r.address);
        return;
      }
    }
    if (!put_srec_line(line, number, reading)) {
      damaged_line_end();
      return;
    }
    if (s.failed) break;
    key = key || key_pressed();
  }
  if (key) read_key();
  load_buffer_flush();
  if (s.failed) return;
  reading.order.finish();
  if (!reading.data_put) {
    // Nothing was written or compared.
    status_line(std::string(load_mode_text(" Verify aborted - ", " Load aborted - ").view()) +
                "The file holds no data.");
    s.failed = true;
    return;
  }
  report_done(started, name.view());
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
  // Program words past program memory: stored among data memory's, they cannot be told apart.
  if (const std::optional<std::uint32_t> past = ctx_program_record_past_end()) {
    s.failed = true;
    status_line(" Load aborted - The record at address " + std::string(hex_long(*past).view()) + " " +
                space_end_text(false) + ".");
    return false;
  }
  if (const std::optional<std::uint32_t> past = ctx_data_record_past_end()) {
    s.failed = true;
    status_line(" Load aborted - The record at address " + std::string(hex_long(*past).view()) + " " +
                space_end_text(true) + ".");
    return false;
  }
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
