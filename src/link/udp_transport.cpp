#include "link/udp_transport.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "platform/entropy.h"
#include "platform/udp_socket.h"

namespace qdx {

namespace {

constexpr std::string_view kIdentityPrefix = "TVK";
constexpr std::string_view kBroadcastAddress = "255.255.255.255";
constexpr std::uint8_t kDeviceChannel = 1;
constexpr std::uint8_t kGetInfoCommand = 0x20;
constexpr std::uint8_t kProbeChannelByte = 1;
constexpr std::uint8_t kProbeCommandByte = 32;
constexpr std::string_view kProbeText = "Server";
constexpr std::int32_t kBroadcastGapUs = 10000;
constexpr std::size_t kDiscoveryBuffer = 255;
constexpr std::size_t kMinimalReply = 4;
constexpr std::uint16_t kBlockModulus = 65535;
constexpr int kAckRetries = 2;
constexpr int kDataRetries = 2;
constexpr std::int32_t kDeviceTableRecords = kMaxNetworkDevices + 1;

struct udp_state {
  std::unique_ptr<platform::udp_socket> client;
  std::uint16_t block_number = 1;
  short_string target_address;
  std::uint16_t target_port = 0;
  bool ethernet_disabled = false;
  short_string unavailable_reason;
  short_string bound_address;
  bool saved_active = false;
  bool data_received = false;
  std::array<hbx_device_info_record, kDeviceTableRecords + 1> devices{};
  std::int32_t device_count = 0;
};

constinit unit_state<udp_state> state;

udp_state& st() {
  return state.get();
}

using deadline_clock = std::chrono::steady_clock;

std::int32_t ms_left(deadline_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                    deadline_clock::now());
  return static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 0));
}

deadline_clock::time_point after_ms(std::int32_t ms) {
  return deadline_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
}

bool from_target(const platform::udp_datagram_info& info) {
  const udp_state& s = st();
  return info.sender_address == s.target_address.view() && info.sender_port == s.target_port;
}

std::vector<std::uint8_t> build_request(std::uint16_t type, std::uint8_t channel,
                                        std::span<const std::uint8_t> command) {
  std::vector<std::uint8_t> out(kUdpRequestHeader + command.size());
  byte_writer w(out);
  w.u16(type);
  w.u16(st().block_number);
  w.u8(channel);
  std::copy(command.begin(), command.end(), out.begin() + kUdpRequestHeader);
  return out;
}

bool send_to_target(std::span<const std::uint8_t> datagram) {
  udp_state& s = st();
  return s.client && s.client->send_to(s.target_address.view(), s.target_port, datagram);
}

bool decimal_number(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc{};
}

// The device-info text read field by field: each step drops everything up to and including
// the next ",", then takes the text up to the following ",".
class field_reader {
 public:
  explicit field_reader(std::string_view text) : text_(text) {}
  void advance() {
    std::size_t comma = text_.find(',', pos_);
    pos_ = comma == std::string_view::npos ? text_.size() : comma + 1;
  }
  // The current field; empty when no "," follows it.
  std::string_view field() const {
    std::size_t comma = text_.find(',', pos_);
    return comma == std::string_view::npos ? std::string_view{} : text_.substr(pos_, comma - pos_);
  }
  std::string_view next() {
    advance();
    return field();
  }
  std::string_view remainder() const { return text_.substr(pos_); }
  bool comma_follows() const { return text_.find(',', pos_) != std::string_view::npos; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A number the 32-bit field cannot hold is not a number either.
std::int32_t number_or(std::string_view text, std::int32_t fallback) {
  std::int64_t v = 0;
  if (!decimal_number(text, v) || v > std::numeric_limits<std::int32_t>::max()) return fallback;
  return static_cast<std::int32_t>(v);
}

short_string uptime_text(std::string_view field) {
  std::int64_t v = 0;
  if (!decimal_number(field, v) || v > 0xFFFFFFFFLL) return "--h--m";
  return format_uptime(static_cast<std::uint32_t>(v));
}

short_string two_digits(std::uint32_t n) {
  short_string s = long_to_str(static_cast<std::int32_t>(n));
  return n < 10 ? short_string("0" + s.str()) : s;
}

void clear_device_table() {
  udp_state& s = st();
  for (hbx_device_info_record& r : s.devices) clear_device_record(r);
  s.device_count = 0;
}

void report_inactive() {
  udp_state& s = st();
  status_line("Ethernet functionality not active - " + s.unavailable_reason.str() + ".");
  s.ethernet_disabled = true;
}

void broadcast_request() {
  udp_state& s = st();
  const std::uint8_t command[] = {kGetInfoCommand};
  std::vector<std::uint8_t> request = build_request(kUdpTypeRequest, kDeviceChannel, command);
  s.client->set_broadcast(true);
  s.client->send_to(kBroadcastAddress, hbx_udp_port, request);
  s.client->set_broadcast(false);
  udp_next_block();
}

// Sorted, without regard to case, duplicates ignored.
struct sorted_texts {
  std::vector<std::string> items;
  bool contains(std::string_view t) const {
    return std::find(items.begin(), items.end(), std::string(t)) != items.end();
  }
  bool add(std::string_view t) {
    if (contains(t)) return false;
    std::string text(t);
    auto at = std::lower_bound(items.begin(), items.end(), text,
                               [](const std::string& a, const std::string& b) {
                                 std::string ua = upper_case(a).str(), ub = upper_case(b).str();
                                 return ua != ub ? ua < ub : a < b;
                               });
    items.insert(at, text);
    return true;
  }
};

void receive_responses(std::int32_t wait_ms) {
  udp_state& s = st();
  const std::string wait_text = long_to_str(wait_ms).str();
  trace_line("receive_responses_To_Find_Vozirodu(timeout=" + wait_text + "mS)");
  sorted_texts acks, data, data_addresses;
  // Long enough for a full table's answers; a peer that never stops sending ends here.
  const auto deadline = after_ms(kDiscoveryCollectLimitMs);
  std::array<std::uint8_t, kDiscoveryBuffer> buffer{};
  for (;;) {
    std::int32_t left = ms_left(deadline);
    if (left <= 0) break;
    platform::udp_datagram_info info = s.client->receive(buffer, std::min(wait_ms, left));
    if (info.length == 0 && info.sender_address.empty()) break;
    if (info.length <= 3 || info.sender_address.empty()) continue;
    std::span<const std::uint8_t> datagram = std::span(buffer).first(info.length);
    const std::uint8_t kind = datagram[1];
    if (kind == kUdpTypeAck) {
      acks.add(info.sender_address);
      trace_line("Ack #" + long_to_str(static_cast<std::int32_t>(acks.items.size())).str() +
                 " : " + info.sender_address);
    } else if (kind == kUdpTypeData) {
      std::string text;
      if (datagram.size() > kUdpDataHeader)
        text.assign(datagram.begin() + kUdpDataHeader, datagram.end());
      if (data_addresses.add(info.sender_address)) {
        std::string e = info.sender_address + ":" + text;
        data.add(e);
        trace_line("Data #" + long_to_str(static_cast<std::int32_t>(data.items.size())).str() +
                   " : " + e);
      } else {
        trace_line("Ignoring Data Packet (Duplicate but different string) : " +
                   info.sender_address + ":" + text);
      }
    }
  }
  s.device_count = 0;
  std::int32_t i = 0;
  for (const std::string& e : data.items) {
    if (i >= kMaxNetworkDevices) break;
    ++i;
    std::size_t colon = e.find(':');
    hbx_device_info_record& r = s.devices[static_cast<std::size_t>(i)];
    r.ip_address = std::string_view(e).substr(0, colon);
    parse_device_info(std::string_view(e).substr(colon + 1), r);
    s.device_count = i;
  }
  trace_line("receive_responses_To_Find_Vozirodu(timeout=" + wait_text + "mS) ... Done");
}

void sort_device_table() {
  udp_state& s = st();
  auto first = s.devices.begin() + 1;
  std::stable_sort(first, first + s.device_count,
                   [](const hbx_device_info_record& a, const hbx_device_info_record& b) {
                     return trim_both(a.ip_address).view() < trim_both(b.ip_address).view();
                   });
}

}  // namespace

void clear_device_record(hbx_device_info_record& record) {
  record = hbx_device_info_record{};
}

short_string format_uptime(std::uint32_t seconds) {
  std::uint32_t days = seconds / 86400;
  std::uint32_t hours = (seconds % 86400) / 3600;
  std::uint32_t minutes = (seconds % 3600) / 60;
  if (days > 7) {
    return two_digits(days / 7).str() + "w" + two_digits(days % 7).str() + "d";
  }
  if (days >= 1) return two_digits(days).str() + "d" + two_digits(hours).str() + "h";
  return two_digits(hours).str() + "h" + two_digits(minutes).str() + "m";
}

bool parse_device_info(std::string_view text, hbx_device_info_record& r) {
  if (text.substr(0, kIdentityPrefix.size()) != kIdentityPrefix) return false;
  r.info_text_13.clear();
  r.target_family.clear();
  r.info_text_15.clear();
  r.mac_address.clear();
  r.uptime_10 = "--h--m";
  r.uptime_11 = "--h--m";
  field_reader f(text);
  r.device_type = number_or(f.next(), kDeviceTypeUnknown);
  r.device_name = f.next();
  r.info_text_4 = f.next();
  r.info_number_5 = static_cast<std::uint8_t>(number_or(f.next(), 0));
  r.info_number_6 = static_cast<std::uint8_t>(number_or(f.next(), 0));
  r.info_text_7 = f.next();
  f.advance();  // to field 8
  if (r.device_type != 0) {
    if (f.comma_follows()) {
      r.info_text_8 = f.field();
      r.revision = f.next();
      r.mac_address = f.next();
      r.uptime_10 = uptime_text(f.next());
      r.uptime_11 = uptime_text(f.next());
      r.info_text_13 = f.next();
      r.target_family = f.next();
      f.advance();
      r.info_text_15 = f.remainder();
    } else {
      r.info_text_8 = f.remainder();
    }
    return false;
  }
  if (f.comma_follows()) {
    r.info_text_8 = f.field();
    f.advance();
    r.revision = f.comma_follows() ? f.field() : f.remainder();
  } else {
    r.info_text_8 = f.remainder();
    r.revision = "Rev. B";
  }
  return true;
}

udp_reply_view decode_udp_reply(std::span<const std::uint8_t> datagram) {
  udp_reply_view v;
  byte_reader r(datagram);
  v.type = r.u16();
  v.block = r.u16();
  v.valid = r.ok() && datagram.size() >= kMinimalReply;
  if (v.valid && v.type == kUdpTypeData && datagram.size() > kUdpDataHeader)
    v.data = datagram.subspan(kUdpDataHeader);
  return v;
}

bool udp_send_await_ack(std::span<const std::uint8_t> command, std::uint8_t channel,
                        std::int32_t wait_ms, bool take_over, std::uint8_t& status) {
  udp_state& s = st();
  s.data_received = false;
  status = kUdpStatusData;
  if (!s.client) return false;
  std::vector<std::uint8_t> request =
      build_request(take_over ? kUdpTypeTakeOver : kUdpTypeRequest, channel, command);
  std::array<std::uint8_t, kUdpReceiveBuffer> buffer{};
  for (int attempt = 0; attempt < kAckRetries; ++attempt) {
    send_to_target(request);
    // One deadline per send: other datagrams are dropped without lengthening it.
    const auto deadline = after_ms(wait_ms);
    for (;;) {
      std::int32_t left = ms_left(deadline);
      if (left <= 0) break;
      platform::udp_datagram_info info = s.client->receive(buffer, left);
      if (info.length == 0 && info.sender_address.empty()) break;
      if (!from_target(info)) continue;
      udp_reply_view v = decode_udp_reply(std::span(buffer).first(info.length));
      if (!v.valid || v.block != s.block_number) continue;
      if (v.type == kUdpTypeNak) {
        status = kUdpStatusRefused;
        return false;
      }
      if (v.type == kUdpTypeAck) return true;
    }
  }
  status = kUdpStatusNoAck;
  return false;
}

bool udp_send_await_data(std::span<const std::uint8_t> command, std::uint8_t channel,
                         std::int32_t wait_ms, bool take_over, std::uint8_t& status,
                         std::span<std::uint8_t> reply, std::int32_t& reply_length) {
  udp_state& s = st();
  if (!s.client) return false;
  std::array<std::uint8_t, kUdpReceiveBuffer> buffer{};
  bool result = false;
  status = kUdpStatusNoData;
  for (int attempt = 0; attempt < kDataRetries && !result; ++attempt) {
    std::uint8_t ack_status = kUdpStatusData;
    udp_send_await_ack(command, channel, kUdpAckWaitMs, take_over, ack_status);
    if (ack_status == kUdpStatusRefused) {
      status = kUdpStatusRefused;
      break;
    }
    const auto deadline = after_ms(wait_ms + kUdpDataWaitExtraMs);
    bool overlong = false;
    for (;;) {
      std::int32_t left = ms_left(deadline);
      if (left <= 0) break;
      platform::udp_datagram_info info = s.client->receive(buffer, left);
      if (info.length == 0 && info.sender_address.empty()) break;
      if (!from_target(info)) continue;
      udp_reply_view v = decode_udp_reply(std::span(buffer).first(info.length));
      if (!v.valid || v.type != kUdpTypeData || v.block != s.block_number) continue;
      if (info.truncated || v.data.size() > reply.size()) {
        overlong = true;
        break;
      }
      std::copy(v.data.begin(), v.data.end(), reply.begin());
      reply_length = static_cast<std::int32_t>(v.data.size());
      s.data_received = true;
      status = kUdpStatusData;
      result = true;
      break;
    }
    // A reply that does not fit is not asked for again: the device would send it again.
    if (overlong) {
      reply_length = 0;
      break;
    }
  }
  udp_next_block();
  return result;
}

bool hbx_data_received() {
  return st().data_received;
}

void udp_discovery_broadcast() {
  udp_state& s = st();
  if (s.ethernet_disabled) return;
  if (!udp_client_active()) {
    report_inactive();
    return;
  }
  try {
    clear_device_table();
    s.target_address = kBroadcastAddress;
    s.target_port = hbx_udp_port;
    broadcast_request();
    delay_in_microseconds_no_async(kBroadcastGapUs);
    broadcast_request();
  } catch (const std::exception& e) {
    s.ethernet_disabled = true;
    status_line(std::string("Ethernet functionality not enabled - ") + e.what());
  }
}

std::int32_t udp_discovery_collect() {
  udp_state& s = st();
  if (s.ethernet_disabled) return 0;
  if (!udp_client_active()) {
    report_inactive();
    return 0;
  }
  try {
    receive_responses(kDiscoveryWaitMs);
    sort_device_table();
    return s.device_count;
  } catch (const std::exception& e) {
    s.ethernet_disabled = true;
    status_line(std::string("Ethernet functionality not enabled - ") + e.what());
    return s.device_count;
  }
}

const hbx_device_info_record& hbx_device_table(std::int32_t index) {
  udp_state& s = st();
  std::size_t i = index >= 1 && index <= kDeviceTableRecords ? static_cast<std::size_t>(index) : 0;
  return s.devices[i];
}

std::int32_t hbx_device_count() {
  return st().device_count;
}

bool udp_probe_server(std::int32_t wait_ms) {
  udp_state& s = st();
  if (!s.client) return false;
  std::vector<std::uint8_t> probe(kUdpRequestHeader + 1 + kProbeText.size() + 1);
  byte_writer w(probe);
  w.u16(kUdpTypeRequest);
  w.u16(s.block_number);
  w.u8(kProbeChannelByte);
  w.u8(kProbeCommandByte);
  for (char c : kProbeText) w.u8(static_cast<std::uint8_t>(c));
  w.u8(0);
  send_to_target(probe);
  bool matched = false;
  std::array<std::uint8_t, kDiscoveryBuffer> buffer{};
  const auto deadline = after_ms(wait_ms);
  while (!matched && !s.target_address.empty()) {
    std::int32_t left = ms_left(deadline);
    if (left <= 0) break;
    platform::udp_datagram_info info = s.client->receive(buffer, left);
    if (info.length == 0 && info.sender_address.empty()) break;
    if (!from_target(info)) continue;
    udp_reply_view v = decode_udp_reply(std::span(buffer).first(info.length));
    matched = v.valid && buffer[1] == kUdpTypeRequest && v.block == s.block_number;
  }
  udp_next_block();
  return matched;
}

bool bind_network_card(std::string_view address) {
  udp_state& s = st();
  if (!s.client) return true;
  trace_line("Attempting network bind to :" + std::string(address));
  s.client->set_active(false);
  s.client->set_binding(address, 0);
  if (!s.client->bind_now()) {
    trace_line("IP Bind Exception :cannot bind to " + std::string(address));
    return false;
  }
  s.bound_address = address;
  trace_line("QDX/PROG successfully set IP to :" + std::string(address) +
             " port:" + long_to_str(s.client->local_port()).str());
  return true;
}

bool bind_network_card_with_fallback(std::string_view address) {
  return bind_network_card(address) || bind_network_card("");
}

short_string udp_bound_address() {
  return st().bound_address;
}

std::uint16_t udp_local_port() {
  udp_state& s = st();
  return s.client ? s.client->local_port() : 0;
}

void udp_suspend() {
  udp_state& s = st();
  if (!s.client) return;
  s.saved_active = s.client->active();
  s.client->set_active(false);
}

void udp_resume() {
  udp_state& s = st();
  if (!s.client) return;
  if (s.saved_active && !s.client->set_active(true))
    trace_line("IP restore Bind Exception :cannot bind to " + s.bound_address.str());
}

bool udp_client_active() {
  udp_state& s = st();
  return s.client && s.client->active();
}

void udp_set_target_address(std::string_view address) {
  st().target_address = address;
}
short_string udp_target_address() {
  return st().target_address;
}
void udp_set_target_port(std::uint16_t port) {
  st().target_port = port;
}
std::uint16_t udp_get_target_port() {
  return st().target_port;
}
std::uint16_t udp_block_number() {
  return st().block_number;
}
void udp_set_block_number(std::uint16_t block) {
  st().block_number = block;
}

void udp_next_block() {
  udp_state& s = st();
  std::uint16_t next = static_cast<std::uint16_t>((s.block_number + 1u) % kBlockModulus);
  s.block_number = next == 0 ? 1 : next;
}

void udp_transport_init() {
  state.create();
  udp_state& s = st();
  std::uint8_t draw[2] = {};
  platform::random_bytes(draw);
  std::uint16_t block = static_cast<std::uint16_t>((draw[0] << 8 | draw[1]) % kBlockModulus);
  s.block_number = block == 0 ? 1 : block;
  try {
    s.client = std::make_unique<platform::udp_socket>();
  } catch (const std::exception& e) {
    s.unavailable_reason = e.what();
  }
  bind_network_card("");
}

void udp_transport_fini() {
  udp_state& s = st();
  if (s.client) s.client->close();
  state.release();
}

}  // namespace qdx
