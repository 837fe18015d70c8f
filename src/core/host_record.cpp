#include "core/host_record.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/host_layout.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/trace.h"

namespace qdx {

namespace {

// The host is told this much room for a settings value, whatever the buffer really holds.
constexpr std::int32_t kProfileValueSize = 249;
constexpr std::size_t kProfileBufferSize = 256;
constexpr std::size_t kMaxLine = short_string::capacity;
constexpr char kStatusPrefix = 'U';
constexpr char kErrorPrefix = 'E';
constexpr char kLineFeed = '\n';
// The host shows this byte as a glyph of its own; the first one is shown as a blank instead.
constexpr char kHostMarkerByte = '\x01';
constexpr std::int32_t kMaxDelayChunkMs = 1000;
constexpr std::size_t kShortTextBytes = 256;

struct host_record_state {
  qdx_host_log_fn log_fn = nullptr;
  std::uintptr_t value_4 = 0;
  qdx_host_profile_put_fn profile_put_fn = nullptr;
  qdx_host_profile_get_fn profile_get_fn = nullptr;
  std::uintptr_t value_16 = 0;
  qdx_host_connect_fn connect_fn = nullptr;
  std::uintptr_t value_28 = 0;
  qdx_host_exchange_fn exchange_fn = nullptr;
  // The host's shared record; reached only by copying bytes at its offsets.
  std::uint8_t* shared = nullptr;
  bool line_open = true;
  std::array<std::uint8_t, kHostwireBufferSize> request_copy{};
};

host_record_state& st() {
  static host_record_state s;
  return s;
}

template <class T>
T read_at(const std::uint8_t* base, std::size_t offset) {
  T value{};
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

template <class T>
void write_at(std::uint8_t* base, std::size_t offset, const T& value) {
  std::memcpy(base + offset, &value, sizeof value);
}

template <class T>
T shared_read(std::size_t offset) {
  const std::uint8_t* shared = st().shared;
  return shared ? read_at<T>(shared, offset) : T{};
}

template <class T>
void shared_write(std::size_t offset, const T& value) {
  if (std::uint8_t* shared = st().shared) write_at(shared, offset, value);
}

const std::uint8_t* device_record() {
  return shared_read<const std::uint8_t*>(QDX_SR(DEVICE_RECORD));
}

short_string short_text_at(const std::uint8_t* at) {
  std::size_t n = at[0];
  return short_string(std::string_view(reinterpret_cast<const char*>(at + 1), n));
}

void send_host_text(char prefix, std::string_view text, bool line) {
  if (host_log_muted()) return;
  std::string out(1, prefix);
  // A line that fills the host's room loses its last character, not its line feed: without the
  // feed the next line would run on from this one.
  out.append(text.substr(0, kMaxLine - (line ? 2 : 1)));
  std::size_t marker = out.find(kHostMarkerByte);
  if (marker != std::string::npos) out[marker] = ' ';
  if (line) out += kLineFeed;
  LOG_OUTPUT(out.c_str());
  st().line_open = !line;
}

}  // namespace

void set_host_callbacks(const qdx_host_callback_record* host) {
  if (!host) {
    clear_host_callbacks();
    return;
  }
  const auto* raw = reinterpret_cast<const std::uint8_t*>(host);
  host_record_state& s = st();
  s.log_fn = read_at<qdx_host_log_fn>(raw, QDX_HCR(HOST_LOG_FN));
  s.value_4 = read_at<std::uintptr_t>(raw, QDX_HCR(VALUE_4));
  s.profile_put_fn = read_at<qdx_host_profile_put_fn>(raw, QDX_HCR(HOST_PROFILE_PUT_FN));
  s.profile_get_fn = read_at<qdx_host_profile_get_fn>(raw, QDX_HCR(HOST_PROFILE_GET_FN));
  s.value_16 = read_at<std::uintptr_t>(raw, QDX_HCR(VALUE_16));
  s.connect_fn = read_at<qdx_host_connect_fn>(raw, QDX_HCR(HOST_CONNECT_FN));
  s.value_28 = read_at<std::uintptr_t>(raw, QDX_HCR(VALUE_28));
  s.exchange_fn = read_at<qdx_host_exchange_fn>(raw, QDX_HCR(HOST_EXCHANGE_FN));
  s.shared = read_at<std::uint8_t*>(raw, QDX_HCR(SHARED_RECORD));
}

void clear_host_callbacks() {
  host_record_state& s = st();
  s.log_fn = nullptr;
  s.value_4 = 0;
  s.profile_put_fn = nullptr;
  s.profile_get_fn = nullptr;
  s.value_16 = 0;
  s.connect_fn = nullptr;
  s.value_28 = 0;
  s.exchange_fn = nullptr;
  s.shared = nullptr;
}

bool host_shared_record_present() {
  return st().shared != nullptr;
}

void LOG_OUTPUT(const char* text) {
  if (!text) return;
  if (trace_enabled()) trace_line("LOG_OUTPUT(" + std::string(text) + ") - send to CW layer");
  if (qdx_host_log_fn fn = st().log_fn) fn(text);
}

void host_status_text(std::string_view text) {
  send_host_text(kStatusPrefix, text, false);
}
void host_status_line(std::string_view text) {
  send_host_text(kStatusPrefix, text, true);
}
void host_error_text(std::string_view text) {
  send_host_text(kErrorPrefix, text, false);
}
void host_error_line(std::string_view text) {
  send_host_text(kErrorPrefix, text, true);
}

void host_status_blank_line() {
  if (!st().line_open && !host_log_muted()) host_status_line("");
}

bool host_line_open() {
  return st().line_open;
}

bool host_log_muted() {
  return shared_read<std::uint8_t>(QDX_SR(LOG_MUTE)) != 0;
}

short_string host_profile_get_string(std::string_view /*file*/, std::string_view section,
                                     std::string_view key, std::string_view default_value) {
  qdx_host_profile_get_fn fn = st().profile_get_fn;
  if (!fn) return short_string(default_value);
  std::string host_section = trim_both(section).str();
  std::string host_key = trim_both(key).str();
  std::array<char, kProfileBufferSize> buffer{};
  short_string trimmed_default = trim_both(default_value);
  std::copy_n(trimmed_default.view().data(), trimmed_default.size(), buffer.data());
  fn(host_section.c_str(), host_key.c_str(), kProfileValueSize, buffer.data());
  // The host may fill the whole buffer; never read past it.
  std::size_t n = strnlen(buffer.data(), kMaxLine);
  if (n == 0) return short_string(default_value);
  return short_string(std::string_view(buffer.data(), n));
}

std::int32_t host_profile_get_integer(std::string_view file, std::string_view section,
                                      std::string_view key, std::int32_t default_value) {
  short_string text = host_profile_get_string(file, section, key, long_to_str(default_value));
  std::int32_t value = 0;
  return parse_long(text, value) ? value : default_value;
}

bool host_profile_get_boolean(std::string_view file, std::string_view section, std::string_view key,
                              bool default_value) {
  short_string text = host_profile_get_string(file, section, key, default_value ? "1" : "0");
  std::int32_t value = 0;
  return parse_long(text, value) ? value != 0 : default_value;
}

void host_profile_put_string(std::string_view /*file*/, std::string_view section,
                             std::string_view key, std::string_view value) {
  qdx_host_profile_put_fn fn = st().profile_put_fn;
  if (!fn) return;
  std::string host_section = trim_both(section).str();
  std::string host_key = trim_both(key).str();
  std::string host_value = trim_both(value).str();
  fn(host_section.c_str(), host_key.c_str(), host_value.c_str());
}

void host_profile_put_integer(std::string_view file, std::string_view section, std::string_view key,
                              std::int32_t value) {
  host_profile_put_string(file, section, key, long_to_str(value));
}

void host_profile_put_boolean(std::string_view file, std::string_view section, std::string_view key,
                              bool value) {
  host_profile_put_string(file, section, key, value ? "1" : "0");
}

bool host_link_connect() {
  qdx_host_connect_fn fn = st().connect_fn;
  return fn && fn() != 0;
}

void host_link_exchange(std::span<const std::uint8_t, kHostwireBufferSize> request,
                        std::span<std::uint8_t, kHostwireBufferSize> reply) {
  host_record_state& s = st();
  qdx_host_exchange_fn fn = s.exchange_fn;
  if (!fn) return;
  // The host gets a copy, so it cannot change the request a sender may still read.
  std::copy(request.begin(), request.end(), s.request_copy.begin());
  fn(reply.data(), s.request_copy.data());
}

std::int32_t host_add_menu_item(std::int32_t a, std::int32_t b, std::string_view caption,
                                qdx_menu_handler_fn handler, std::int32_t id) {
  auto fn = shared_read<qdx_host_menu_item_fn>(QDX_SR(HOST_MENU_ITEM_FN));
  if (!fn) return 0;
  std::array<std::uint8_t, kShortTextBytes> text{};
  short_string cut(caption);
  text[0] = static_cast<std::uint8_t>(cut.size());
  std::copy_n(cut.view().data(), cut.size(), text.begin() + 1);
  return fn(a, b, text.data(), handler, id);
}

// The host runs its user interface on its own; there is no message loop of ours to pump, and
// the host ends a session through close_interface rather than by terminating underneath us.
bool key_pressed() {
  // Every wait polls here, so here is where it sees the session end.
  end_if_session_ending();
  return key_hit();
}

char read_key() {
  bool hit = key_hit();
  set_key_hit(false);
  return hit ? '\0' : ' ';
}

std::int16_t read_key_extended() {
  constexpr std::int16_t kKeyHit = 256;
  constexpr std::int16_t kNoKey = 32;
  bool hit = key_hit();
  set_key_hit(false);
  return hit ? kKeyHit : kNoKey;
}

void delay_milliseconds(std::int32_t n) {
  // In chunks, so that the microsecond count never overflows.
  while (n > 0) {
    std::int32_t chunk = std::min(n, kMaxDelayChunkMs);
    delay_in_microseconds_no_async(chunk * 1000);
    n -= chunk;
  }
}

void shared_set_architecture_name(std::string_view name) {
  std::uint8_t* shared = st().shared;
  if (!shared) return;
  short_string cut(name);
  shared[QDX_SR(ARCHITECTURE_NAME)] = static_cast<std::uint8_t>(cut.size());
  std::memcpy(shared + QDX_SR(ARCHITECTURE_NAME) + 1, cut.view().data(), cut.size());
}

short_string shared_architecture_name() {
  const std::uint8_t* shared = st().shared;
  return shared ? short_text_at(shared + QDX_SR(ARCHITECTURE_NAME)) : short_string();
}

void shared_set_architecture_code(std::int32_t code) {
  shared_write(QDX_SR(ARCHITECTURE_CODE), code);
}

std::int32_t shared_architecture_code() {
  return shared_read<std::int32_t>(QDX_SR(ARCHITECTURE_CODE));
}

void shared_set_word_257(std::int32_t value) {
  shared_write(QDX_SR(WORD_257), value);
}
void shared_set_word_261(std::int32_t value) {
  shared_write(QDX_SR(WORD_261), value);
}

void shared_set_error_flag() {
  shared_write(QDX_SR(ERROR_FLAG), std::uint8_t{1});
}

bool shared_error_flag() {
  return shared_read<std::uint8_t>(QDX_SR(ERROR_FLAG)) != 0;
}

void shared_set_cache_callbacks(qdx_get_cache_flag_fn get_valid, qdx_set_cache_flag_fn set_valid,
                                qdx_get_cache_flag_fn get_enabled,
                                qdx_set_cache_flag_fn set_enabled) {
  shared_write(QDX_SR(GET_CACHE_VALID), get_valid);
  shared_write(QDX_SR(SET_CACHE_VALID), set_valid);
  shared_write(QDX_SR(GET_CACHE_ENABLED), get_enabled);
  shared_write(QDX_SR(SET_CACHE_ENABLED), set_enabled);
}

bool shared_power_cycle_present() {
  return shared_read<qdx_host_power_cycle_fn>(QDX_SR(HOST_POWER_CYCLE_FN)) != nullptr;
}

std::int32_t shared_call_power_cycle() {
  auto fn = shared_read<qdx_host_power_cycle_fn>(QDX_SR(HOST_POWER_CYCLE_FN));
  if (!fn) return 0;
  return fn(reinterpret_cast<qdx_host_shared_record*>(st().shared));
}

bool device_record_present() {
  return device_record() != nullptr;
}

short_string device_part_number() {
  const std::uint8_t* dev = device_record();
  return dev ? short_text_at(dev + QDX_DEV_PART_NUMBER) : short_string();
}

std::uint16_t device_pc_start() {
  const std::uint8_t* dev = device_record();
  return dev ? read_at<std::uint16_t>(dev, QDX_DEV_PC_START) : std::uint16_t{0};
}

std::uint16_t device_ram_range_count() {
  const std::uint8_t* dev = device_record();
  return dev ? read_at<std::uint16_t>(dev, QDX_DEV_RAM_RANGE_COUNT) : std::uint16_t{0};
}

std::uint32_t device_ram_range_start(std::size_t index) {
  const std::uint8_t* dev = device_record();
  if (!dev || index >= QDX_DEVICE_RAM_RANGES) return 0;
  return read_at<std::uint32_t>(dev, QDX_DEV_RAM_RANGE_START + index * sizeof(std::uint32_t));
}

std::uint32_t device_ram_range_end(std::size_t index) {
  const std::uint8_t* dev = device_record();
  if (!dev || index >= QDX_DEVICE_RAM_RANGES) return 0;
  return read_at<std::uint32_t>(dev, QDX_DEV_RAM_RANGE_END + index * sizeof(std::uint32_t));
}

void host_record_init() {
  clear_host_callbacks();
  st().line_open = true;
}

void host_record_fini() {
  clear_host_callbacks();
}

}  // namespace qdx
