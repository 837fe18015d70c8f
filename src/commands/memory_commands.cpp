#include "commands/memory_commands.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/memory_cache.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_records.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"

namespace qdx {

namespace {

constexpr std::int32_t kAddressMask = 0xFFFFFF;
constexpr std::int32_t kBadParameterMessage = 1;
constexpr std::int32_t kFirstAddressAboveSecond = 38;
// A dot of progress whenever the low byte of the address comes round to 0.
constexpr std::uint32_t kProgressMask = 0xFF;

// Numbered errors of the memory commands.
constexpr std::int32_t kErrorBadValue = 1;
constexpr std::int32_t kErrorTooManyWords = 3;
constexpr std::int32_t kErrorOperatorInterrupt = 5;
constexpr std::int32_t kErrorMemoryWhileRunning = 15;
constexpr std::int32_t kErrorEndBelowStart = 22;
constexpr std::int32_t kErrorStartTooHigh = 27;
constexpr std::int32_t kErrorBadEnd = 28;
constexpr std::int32_t kErrorCommandWhileRunning = 35;
constexpr std::int32_t kErrorBadOperand = 43;
constexpr std::int32_t kErrorUnreadable = 47;
constexpr std::int32_t kErrorBadStart = 63;
constexpr std::int32_t kErrorBadSecond = 64;
constexpr std::int32_t kErrorDivideByZero = 65;

constexpr std::uint8_t kDataSpace = 1;
constexpr std::uint8_t kProgramSpace = 0;

// UPLOAD_SREC writes what an image load reads: word addresses, each word high byte first, data
// memory from the object store's offset on.
constexpr std::uint32_t kBytesPerRecord = 16;
constexpr auto kDataImageStart = static_cast<std::uint32_t>(kDataMemoryOffset);
constexpr std::uint32_t kLastS1Address = 0xFFFF;
constexpr std::uint32_t kLastS2Address = 0xFFFFFF;
constexpr std::string_view kEndRecord = "S9030000FC";

struct memory_commands_state {
  std::int32_t dasm_next_address = 0;
  bool dasm_started = false;
};

unit_state<memory_commands_state> state;

// Puts the cache switch back however the command ends; the command itself reads with it on.
class cache_on_for_command {
 public:
  cache_on_for_command() : remembered_(cache_enabled()) {}
  ~cache_on_for_command() { set_cache_enabled(remembered_); }
  cache_on_for_command(const cache_on_for_command&) = delete;
  cache_on_for_command& operator=(const cache_on_for_command&) = delete;
  void switch_on() { set_cache_enabled(true); }

 private:
  bool remembered_;
};

// The word of the current line as a number; false when it does not convert.
bool parameter(std::int32_t word, std::int32_t& value) {
  convert_parameter_value(word);
  value = command_param_value();
  return !command_param_error();
}

short_string address_text(std::uint32_t address) {
  short_string hex = hex_long(address);
  std::size_t digits = address_digits();
  if (digits >= hex.size()) return hex;
  return short_string(hex.view().substr(hex.size() - digits));
}

// What a read that failed shows in place of its digits: the byte's mark repeated.
std::string failed_digits(std::size_t digits) {
  std::string mark(memory_byte_text(failed_read_value()).view());
  std::string text;
  while (text.size() < digits) text += mark;
  return text;
}

std::string element_text(element_size size, std::uint32_t address) {
  switch (size) {
    case element_size::byte:
      return std::string(memory_byte_text(read_target_byte(address)).view());
    case element_size::word: {
      std::uint16_t w = read_target_word_cached(address);
      return memory_error() != 0 ? failed_digits(4) : std::string(hex_word(w).view());
    }
    case element_size::long_word: {
      std::uint32_t v = read_target_long_cached(address);
      return memory_error() != 0 ? failed_digits(8) : std::string(hex_long(v).view());
    }
  }
  return {};
}

std::int32_t default_per_line(element_size size) {
  switch (size) {
    case element_size::byte:
      return 16;
    case element_size::word:
      return 8;
    case element_size::long_word:
      return 4;
  }
  return 16;
}

// Data memory is word-addressed: a byte address moves by one byte, a word's by one word, a
// long's by two. So many addresses an element also takes.
std::uint32_t address_step(element_size size) {
  return size == element_size::long_word ? 2 : 1;
}

constexpr std::string_view kDataMemory = "data";
constexpr std::string_view kProgramMemory = "program";

// The element of `size` that begins at `last` ends at or below max_address: past it the
// address registers wrap round to 0.
bool last_element_within_space(std::uint64_t last, element_size size) {
  return last <= max_address() &&
         within_max_address(static_cast<std::uint32_t>(last), address_step(size));
}

// Elements every step from start while they begin at or before end (DUMP, FILL).
bool range_within_space(std::uint32_t start, std::uint32_t end, element_size size) {
  std::uint64_t step = address_step(size);
  return last_element_within_space(start + (std::uint64_t{end} - start) / step * step, size);
}

// The one line of a command whose range would pass the end of its space; it does nothing.
void range_past_end(std::string_view space) {
  status_line("Error - The range " + space_end_text(space == kDataMemory) + ": nothing was done.");
}

// Start and end of a range command, each checked against max_address; false after its error.
// With data_by_offset, a range from kDataImageStart on is data memory: both ends lie there, and
// are checked without the offset.
bool range_parameters(std::uint32_t& start, std::uint32_t& end, bool data_by_offset = false) {
  std::int32_t value = 0;
  if (!parameter(2, value)) {
    show_error(kErrorBadStart);
    return false;
  }
  start = static_cast<std::uint32_t>(value);
  bool data = data_by_offset && start >= kDataImageStart;
  std::uint32_t offset = data ? kDataImageStart : 0;
  if (start - offset > max_address()) {
    show_error(kErrorStartTooHigh);
    return false;
  }
  if (!parameter(3, value)) {
    show_error(kErrorBadSecond);
    return false;
  }
  end = static_cast<std::uint32_t>(value);
  bool other_space = data_by_offset && !data && end >= kDataImageStart;
  if (end - offset > max_address() || end < start || other_space) {
    show_error(kErrorBadEnd);
    return false;
  }
  return true;
}

// ---- UPLOAD_SREC ---------------------------------------------------------------------------------

// S1/S2/S3 records of 16 bytes (8 words) at word addresses.
class srec_emitter {
 public:
  explicit srec_emitter(std::uint32_t start) : address_(start) {}

  void add(std::uint16_t word) {
    bytes_[count_++] = static_cast<std::uint8_t>(word >> 8);
    bytes_[count_++] = static_cast<std::uint8_t>(word);
    if (count_ == kBytesPerRecord) emit();
  }

  void emit() {
    if (count_ == 0) return;
    std::uint32_t words = count_ / 2;
    std::uint32_t last = address_ + words - 1;
    std::uint32_t address_bytes = last <= kLastS1Address ? 2 : last <= kLastS2Address ? 3 : 4;
    std::uint32_t record_count = count_ + address_bytes + 1;
    std::string text = address_bytes == 2 ? "S1" : address_bytes == 3 ? "S2" : "S3";
    std::uint32_t sum = record_count;
    text += hex_byte(record_count).view();
    for (std::uint32_t i = address_bytes; i-- > 0;) {
      std::uint32_t b = (address_ >> (8 * i)) & 0xFF;
      sum += b;
      text += hex_byte(b).view();
    }
    for (std::uint32_t i = 0; i < count_; ++i) {
      sum += bytes_[i];
      text += hex_byte(bytes_[i]).view();
    }
    text += hex_byte(~sum & 0xFF).view();
    status_line(text);
    address_ += words;
    count_ = 0;
  }

 private:
  std::uint32_t address_;
  std::uint32_t count_ = 0;
  std::uint8_t bytes_[kBytesPerRecord] = {};
};

// UPLOAD_SREC reads program memory (or data memory for a range there) and leaves data memory as
// the default on every way out.
class program_space_for_command {
 public:
  program_space_for_command() { set_default_data_space(kProgramSpace); }
  ~program_space_for_command() { set_default_data_space(kDataSpace); }
  program_space_for_command(const program_space_for_command&) = delete;
  program_space_for_command& operator=(const program_space_for_command&) = delete;
};

// ---- EVAL ------------------------------------------------------------------------------------------

bool operator_char(char c) {
  return c == '&' || c == '*' || c == '+' || c == '-' || c == '/' || c == '^';
}

// A "+" or "-" after one of these (or at the start) is a sign, not an operator.
bool sign_follows(char c) {
  return operator_char(c) || c == '?';
}

std::string spaced_expression(std::string_view text) {
  std::string out;
  char previous = '?';
  for (char c : text) {
    bool sign = (c == '+' || c == '-') && sign_follows(previous);
    if (operator_char(c) && !sign) {
      out += ' ';
      out += c;
      out += ' ';
    } else {
      out += c;
    }
    if (c != ' ') previous = c;
  }
  return out;
}

void show_value(std::int32_t value) {
  auto u = static_cast<std::uint32_t>(value);
  std::string text;
  if (value > 0xFFFF) {
    text = std::string(hex_long(u).view()) + "H " + std::string(long_to_str(value).view()) + "T " +
           std::string(octal_long(u).view()) + "O " + std::string(binary_long(u).view()) + "Q ";
  } else {
    text = std::string(hex_word(u & 0xFFFF).view()) + "H " + std::string(long_to_str(value).view()) +
           "T " + std::string(octal_word(u & 0xFFFF).view()) + "O " +
           std::string(binary_word(u & 0xFFFF).view()) + "Q ";
  }
  constexpr std::int32_t kFirstPrintable = 32;
  constexpr std::int32_t kLastPrintable = 126;
  if (value >= kFirstPrintable && value <= kLastPrintable) {
    text += " \"";
    text += static_cast<char>(value);
    text += '"';
  }
  status_line(text);
}

// 32-bit results that wrap as the target's arithmetic does; false for a division by zero.
bool apply_operator(char op, std::int32_t left, std::int32_t right, std::int32_t& value) {
  auto l = static_cast<std::int64_t>(left);
  auto r = static_cast<std::int64_t>(right);
  std::int64_t result = 0;
  switch (op) {
    case '&':
      result = l & r;
      break;
    case '*':
      result = l * r;
      break;
    case '+':
      result = l + r;
      break;
    case '-':
      result = l - r;
      break;
    case '/':
      if (r == 0) return false;
      result = l / r;  // in 64 bits, so the lowest value divided by -1 cannot trap
      break;
    case '^':
      result = l | r;
      break;
    default:
      status_line("Unknown operation attempted.");
      result = 0;
      break;
  }
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(result & 0xFFFFFFFF));
  return true;
}

// ---- MM --------------------------------------------------------------------------------------------

bool terminator(char c) {
  return c == '.' || c == '=' || c == '^';
}

// A terminator in words k.. ends the list there: inside a longer word it becomes a blank, and
// the words after it are dropped.
void cut_at_terminator(std::int32_t k) {
  for (std::int32_t j = k; j <= command_word_count(); ++j) {
    std::string word(command_words(j).view());
    if (word.find_first_of(".=^") == std::string::npos) continue;
    if (word.size() > 1) {
      for (char& c : word)
        if (terminator(c)) c = ' ';
      set_command_word(j, trim_both(word).view());
    }
    if (j != command_word_count()) {
      set_command_word_count(j);
      status_blank_line();
      status_line("Parameters ignored after terminator");
    }
    return;
  }
}

// How many of words 3.. MM may write: up to the first with a terminator in it, which is a value
// itself unless it is the terminator alone.
std::int32_t value_words_before_terminator() {
  for (std::int32_t j = 3; j <= command_word_count(); ++j) {
    std::string_view word = command_words(j).view();
    if (word.find_first_of(".=^") == std::string_view::npos) continue;
    return j - 3 + (word.size() > 1 ? 1 : 0);
  }
  return command_word_count() - 2;
}

// False when the write was refused (the core out of reach).
bool write_value(element_size size, std::uint32_t address, std::uint32_t value) {
  clear_memory_error();
  switch (size) {
    case element_size::byte:
      write_target_byte(address, static_cast<std::uint8_t>(value));
      break;
    case element_size::word:
      write_target_word(address, static_cast<std::uint16_t>(value));
      break;
    case element_size::long_word:
      write_target_long(address, value);
      break;
  }
  bool taken = memory_error() == 0;
  jtag_queue_flush_if_full();
  return taken;
}

bool fits(element_size size, std::uint32_t value) {
  switch (size) {
    case element_size::byte:
      return value < 0x100;
    case element_size::word:
      return value < 0x10000;
    case element_size::long_word:
      return true;
  }
  return false;
}

}  // namespace

std::string space_end_text(bool data_space) {
  return std::string("passes the end of ") +
         std::string(data_space ? kDataMemory : kProgramMemory) + " memory at " +
         std::string(address_text(max_address()).view());
}

void fill_command(fill_width width) {
  std::int32_t params[3] = {};
  for (std::int32_t i = 0; i < 3; ++i) {
    convert_parameter_value(i + 2);
    if (command_param_error()) {
      show_message_by_code(kBadParameterMessage);
      return;
    }
    params[i] = command_param_value();
  }
  auto start = static_cast<std::uint32_t>(params[0] & kAddressMask);
  auto end = static_cast<std::uint32_t>(params[1] & kAddressMask);
  auto value = static_cast<std::uint32_t>(params[2]);
  if (end < start) {
    show_message_by_code(kFirstAddressAboveSecond);
    return;
  }
  element_size element = width == fill_width::long_word ? element_size::long_word
                         : width == fill_width::word    ? element_size::word
                                                        : element_size::byte;
  if (!range_within_space(start, end, element)) {
    range_past_end(kDataMemory);
    return;
  }
  if (!core_halted_for_command(kErrorMemoryWhileRunning)) return;
  WRITE_TO_DEBUG("Filling .");
  bool aborted = false;
  bool written_reached_core = true;
  clear_memory_error();
  for (std::uint32_t address = start; address <= end;) {
    if (key_pressed()) {
      aborted = true;
      break;
    }
    std::uint32_t step = 1;
    switch (width) {
      case fill_width::byte:
        core_write_data_byte(address, static_cast<std::uint8_t>(value));
        break;
      case fill_width::word:
        core_write_data_word(address, static_cast<std::uint16_t>(value));
        break;
      case fill_width::long_word:
        core_write_data_long(address, value);
        step = 2;
        break;
    }
    // A write refused (the core out of reach) or lost with the link ends the fill.
    if (memory_error() != 0 || link_failed_now()) {
      written_reached_core = false;
      break;
    }
    // The writes queue; a long fill must not outgrow the queue.
    jtag_queue_flush_if_full();
    address += step;
    if ((address & kProgressMask) == 0) WRITE_TO_DEBUG(".");
  }
  jtag_queue_flush();
  if (link_failed_now()) written_reached_core = false;
  set_cache_valid(false);
  if (aborted) {
    read_key();
    status_line(" User aborted");
  } else if (written_reached_core) {
    status_line(" done");
  } else {
    // The line of dots ends, and the answer says where the writes went.
    status_line("");
    core_halted_for_command(kErrorMemoryWhileRunning);
  }
  request_view_refresh_unless_quiet();
}

void dump_command(element_size size) {
  cache_on_for_command cache;
  cache.switch_on();
  set_default_data_space(kDataSpace);
  if (!core_halted_for_command(kErrorCommandWhileRunning)) return;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  if (!range_parameters(start, end)) return;
  std::int32_t per_line = default_per_line(size);
  if (command_word_count() >= 4) {
    // A width of 0 or below would never begin a line.
    if (!parameter(4, per_line) || per_line <= 0) {
      status_line("Error in width specifier");
      return;
    }
  }
  if (command_word_count() >= 5) {
    show_error(kErrorTooManyWords);
    return;
  }
  if (!range_within_space(start, end, size)) {
    range_past_end(kDataMemory);
    return;
  }
  WRITE_TO_DEBUG("Dumping memory data, Press any key to abort.");
  std::string line;
  std::int64_t elements = 0;
  bool unread = false;
  const std::uint64_t step = address_step(size);
  for (std::uint64_t address = start; address <= end && !key_hit(); address += step) {
    auto a = static_cast<std::uint32_t>(address);
    if (elements % per_line == 0) {
      status_line(line);
      line = std::string(address_text(a).view());
      key_pressed();
    }
    line += ' ';
    line += element_text(size, a);
    if (memory_error() != 0) unread = true;
    ++elements;
  }
  if (key_hit()) {
    read_key();
    status_blank_line();
    show_error(kErrorOperatorInterrupt);
    return;
  }
  status_line(line);
  // Marks for memory the core could not read are the answer; a core lost on the way is said.
  if (unread) core_halted_for_command(kErrorCommandWhileRunning);
}

void mm_command(element_size size) {
  if (!core_halted_for_command(kErrorMemoryWhileRunning)) return;
  std::int32_t value = 0;
  if (!parameter(2, value)) {
    show_error(kErrorBadValue);
    return;
  }
  // mask_address shows error 29 for an address above max_address.
  std::uint32_t address = mask_address(static_cast<std::uint32_t>(value));
  if (command_word_count() < 3) {
    status_line("Error : Please specify parameters. Syntax is  MM  ADDRESS  VALUE");
    return;
  }
  if (std::int32_t values = value_words_before_terminator(); values > 0) {
    std::uint64_t last = address + static_cast<std::uint64_t>(values - 1) * address_step(size);
    if (!last_element_within_space(last, size)) {
      range_past_end(kDataMemory);
      return;
    }
  }
  bool lost = false;
  for (std::int32_t k = 3; k <= command_word_count(); ++k) {
    cut_at_terminator(k);
    set_default_data_space(kDataSpace);
    if (!parameter(k, value)) {
      if (command_words(k).view() != ".") show_error(kErrorBadValue);
      break;
    }
    auto v = static_cast<std::uint32_t>(value);
    if (!fits(size, v))
      show_error(kErrorBadValue);
    else if (!write_value(size, address, v))
      lost = true;
    address += address_step(size);
  }
  jtag_queue_flush();
  // MM says nothing when its values are written: one that did not reach the core is said.
  if (lost || link_failed_now()) core_halted_for_command(kErrorMemoryWhileRunning);
  request_view_refresh();
}

void upload_srec_command() {
  cache_on_for_command cache;
  program_space_for_command program_space;
  if (!core_halted_for_command(kErrorMemoryWhileRunning)) return;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  if (!range_parameters(start, end, true)) return;
  std::uint32_t offset = 0;
  if (start >= kDataImageStart) {
    offset = kDataImageStart;
    set_default_data_space(kDataSpace);
  }
  status_line("Uploading S records, Press any key to abort.");
  cache.switch_on();
  srec_emitter records(start);
  for (std::uint64_t address = start; address <= end && !key_pressed(); ++address) {
    std::uint16_t w = read_target_word_cached(static_cast<std::uint32_t>(address) - offset);
    // The words read so far are true; the end record and "done." would say the range was. They
    // go out first, so that the last line says why the upload ended.
    if (memory_error() != 0) {
      records.emit();
      show_error(kErrorUnreadable);
      return;
    }
    records.add(w);
  }
  // A key (a line the host sent meanwhile, also during a record's own status line) ends the
  // upload: it is read, and the error follows the words collected so far.
  if (key_hit()) {
    read_key();
    records.emit();
    show_error(kErrorOperatorInterrupt);
    return;
  }
  records.emit();
  status_line(kEndRecord);
  status_line("done.");
}

void dasm_command() {
  if (!core_halted_for_command(kErrorCommandWhileRunning)) return;
  memory_commands_state& s = *state;
  std::int32_t start = 0;
  if (!parameter(2, start)) {
    if (!(s.dasm_started && command_word_count() == 1)) {
      show_error(kErrorBadValue);
      return;
    }
    start = s.dasm_next_address;
  }
  std::int32_t end = start + 1;
  if (command_word_count() >= 3 && !parameter(3, end)) {
    show_error(kErrorBadEnd);
    return;
  }
  s.dasm_next_address = end;
  s.dasm_started = true;
  if (end < start) {
    show_error(kErrorEndBelowStart);
    return;
  }
  if (end > start &&
      (start < 0 || !within_max_address(static_cast<std::uint32_t>(start),
                                        static_cast<std::uint64_t>(std::int64_t{end} - start)))) {
    range_past_end(kProgramMemory);
    return;
  }
  // The listing shows program words, whatever space the last command left as the default.
  std::uint8_t space = default_data_space();
  set_default_data_space(kProgramSpace);
  for (std::int64_t a = start; a < end && !key_hit(); ++a) {
    auto address = static_cast<std::uint32_t>(a);
    std::uint16_t w = read_target_word_cached(address);
    std::string word = memory_error() != 0 ? failed_digits(4) : std::string(hex_word(w).view());
    status_line(std::string(hex_long(address).view()) + " : Unknown Instruction $" + word);
    key_pressed();
  }
  set_default_data_space(space);
  if (key_hit()) {
    read_key();
    show_error(kErrorOperatorInterrupt);
  }
}

void eval_command() {
  short_string line = trim_both(command_line_padded().view());
  std::string_view text = line.view();
  std::size_t blank = text.find(' ');
  std::string head(text.substr(0, blank == std::string_view::npos ? text.size() : blank + 1));
  short_string rest =
      trim_both(blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1));
  short_string rebuilt(head + spaced_expression(rest.view()));
  parse_command_line(rebuilt, rebuilt.view());
  // A symbol without a location has no value to calculate with: the conversion's line that
  // says so ends EVAL, and no number is shown.
  std::int32_t left = 0;
  if (!parameter(2, left)) {
    if (!command_param_not_available()) show_error(kErrorBadValue);
    return;
  }
  std::int32_t value = left;
  if (command_words(3).size() == 1) {
    std::int32_t right = 0;
    if (!parameter(4, right)) {
      if (command_param_not_available()) return;
      show_error(kErrorBadOperand);
      right = 0;
    }
    if (!apply_operator(command_words(3).view().front(), left, right, value)) {
      show_error(kErrorDivideByZero);
      return;
    }
  } else if (command_word_count() >= 3) {
    show_error(kErrorBadEnd);
    return;
  }
  show_value(value);
}

void memory_commands_init() {
  state.create();
}

void memory_commands_fini() {
  state.release();
}

}  // namespace qdx
