#include "core/hostwire.h"

#include <algorithm>
#include <array>

#include "core/byte_cursor.h"
#include "core/host_record.h"
#include "core/status.h"
#include "core/trace.h"

namespace qdx {

namespace {

constexpr std::array<std::uint8_t, 3> kRequestMarker = {0xAA, 0x55, 0x01};
constexpr std::array<std::uint8_t, 3> kReplyMarker = {0xBB, 0x66, 0x01};
constexpr std::size_t kLengthOffset = 3;
constexpr std::size_t kSequenceOffset = 7;
constexpr std::size_t kSequenceSize = 4;
constexpr std::size_t kReservedWords = 3;
constexpr std::size_t kReservedOffset = 11;
constexpr std::uint32_t kMinReplyLength = 11;
constexpr std::uint32_t kMaxFrameLength = kHostwireBufferSize - 1;
constexpr std::uint8_t kTrue = 0xFF;
constexpr std::uint8_t kFalse = 0x00;

constexpr std::uint16_t kPowerDialogVersion = 1;
constexpr std::int32_t kPowerConfirmed = 1;
constexpr std::int32_t kPowerNotDone = 2;
constexpr std::int32_t kHostAbandoned = 2;

using frame_buffer = std::array<std::uint8_t, kHostwireBufferSize>;

struct hostwire_state {
  frame_buffer request{};
  byte_writer writer{std::span<std::uint8_t>(request)};
  std::uint32_t sequence = 0;
  frame_buffer reply{};
  // Reads the reply's payload after a passed check; a failed check leaves it failed.
  byte_reader reader{std::span<const std::uint8_t>()};
};

hostwire_state& st() {
  static hostwire_state s;
  return s;
}

byte_reader failed_reader() {
  byte_reader r{std::span<const std::uint8_t>()};
  r.skip(1);
  return r;
}

struct power_dialog_text {
  std::string_view title;
  std::string_view message;
  std::uint16_t kind;
};

constexpr std::array<power_dialog_text, 3> kPowerDialogs = {{
    {"Power Down Dialog",
     "Turn MCU power off (Under 0.1v) and Click OK. (Do NOT turn it back on yet.)", 1},
    {"Power Up Dialog", "Turn MCU power on and Click OK.", 2},
    {"Power Cycle Dialog",
     "The target MCU is not responding. Please turn MCU power off (Under 0.1v), turn MCU power "
     "on, and then click OK. This will attempt to enter debug mode through a power on reset "
     "sequence.",
     3},
}};
constexpr std::int32_t kPowerCycleKind = 2;

}  // namespace

bool hostwire_connect() {
  return host_link_connect();
}
bool hostwire_available() {
  return host_link_connect();
}

void hostwire_begin() {
  hostwire_state& s = st();
  s.writer = byte_writer(std::span<std::uint8_t>(s.request));
  s.writer.bytes(kRequestMarker);
  s.writer.u32(0);  // length, filled at transmission
  s.writer.u32(0);  // sequence, filled at transmission
  for (std::size_t i = 0; i < kReservedWords; ++i) s.writer.u32(0);
}

bool hostwire_put8(std::uint8_t value) {
  st().writer.u8(value);
  return st().writer.ok();
}

bool hostwire_put16(std::uint16_t value) {
  st().writer.u16(value);
  return st().writer.ok();
}

bool hostwire_put32(std::uint32_t value) {
  st().writer.u32(value);
  return st().writer.ok();
}

bool hostwire_put_string(std::string_view text) {
  st().writer.short_text(text);
  return st().writer.ok();
}

bool hostwire_put_bool(bool value) {
  return hostwire_put8(value ? kTrue : kFalse);
}

bool TK_Hostwire_Transmit() {
  hostwire_state& s = st();
  // A frame that lost a field, or that fills the whole buffer, is not sent.
  if (!s.writer.ok() || s.writer.size() > kMaxFrameLength) {
    trace_line("TK_Hostwire_Transmit : IGNORED : Too much data");
    return false;
  }
  ++s.sequence;
  byte_writer header(std::span<std::uint8_t>(s.request).subspan(kLengthOffset, 2 * 4));
  header.u32(static_cast<std::uint32_t>(s.writer.size()));
  header.u32(s.sequence);

  s.reply.fill(0);
  host_link_exchange(s.request, s.reply);

  if (!hostwire_check_reply()) {
    trace_line("TK_Hostwire_Transmit : ERROR processing response.");
    return false;
  }
  return true;
}

bool hostwire_check_reply() {
  hostwire_state& s = st();
  s.reader = failed_reader();
  byte_reader head{std::span<const std::uint8_t>(s.reply)};
  auto marker = head.bytes(kReplyMarker.size());
  if (!std::equal(marker.begin(), marker.end(), kReplyMarker.begin(), kReplyMarker.end()))
    return false;
  std::uint32_t length = head.u32();
  auto sequence = head.bytes(kSequenceSize);
  if (!head.ok()) return false;
  for (std::size_t i = 0; i < kSequenceSize; ++i) {
    auto expected = static_cast<std::uint8_t>(~s.request[kSequenceOffset + i]);
    if (sequence[i] != expected) return false;
  }
  if (length < kMinReplyLength || length > kMaxFrameLength) return false;

  // The reply's own length bounds every later read.
  byte_reader body{std::span<const std::uint8_t>(s.reply).first(length)};
  body.seek(kReservedOffset);
  for (std::size_t i = 0; i < kReservedWords; ++i) body.u32();
  s.reader = body;
  return body.ok();
}

bool hostwire_get8(std::uint8_t& value) {
  value = st().reader.u8();
  return st().reader.ok();
}

bool hostwire_get16(std::uint16_t& value) {
  value = st().reader.u16();
  return st().reader.ok();
}

bool hostwire_get32(std::uint32_t& value) {
  value = st().reader.u32();
  return st().reader.ok();
}

bool hostwire_get_string(short_string& text, std::size_t max) {
  byte_reader& r = st().reader;
  std::size_t n = r.u8();
  auto chars = r.bytes(n);
  if (!r.ok()) {
    text.clear();
    return false;
  }
  std::string_view all(reinterpret_cast<const char*>(chars.data()), chars.size());
  text = short_string(all.substr(0, max));
  return true;
}

bool hostwire_get_bool(bool& value) {
  std::uint8_t b = 0;
  bool ok = hostwire_get8(b);
  value = b != 0;
  return ok;
}

std::int32_t show_power_dialog(std::int32_t kind) {
  if (kind == kPowerCycleKind && host_shared_record_present()) {
    if (!shared_power_cycle_present()) return kPowerNotDone;
    std::int32_t answer = shared_call_power_cycle();
    if (answer == kHostAbandoned) terminate_program();
    return answer;
  }
  if (kind < 0 || kind >= static_cast<std::int32_t>(kPowerDialogs.size())) return kPowerNotDone;
  const power_dialog_text& dialog = kPowerDialogs[static_cast<std::size_t>(kind)];
  hostwire_begin();
  hostwire_put16(hw_power_dialog);
  hostwire_put16(kPowerDialogVersion);
  hostwire_put_string(dialog.title);
  hostwire_put_string(dialog.message);
  hostwire_put16(dialog.kind);
  if (!TK_Hostwire_Transmit()) return kPowerNotDone;
  std::uint16_t ignored = 0;
  // The host confirms with an empty payload; anything it sends back means not done.
  return hostwire_get16(ignored) ? kPowerNotDone : kPowerConfirmed;
}

std::span<const std::uint8_t> hostwire_request_bytes() {
  return st().writer.written();
}

std::uint32_t hostwire_sequence() {
  return st().sequence;
}

void hostwire_init() {
  hostwire_state& s = st();
  s.sequence = 0;
  s.reply.fill(0);
  s.reader = failed_reader();
  hostwire_begin();
}

void hostwire_fini() {
  st().reader = failed_reader();
}

}  // namespace qdx
