/*
 * Carries a command on a numbered channel to the open device over serial, USB or network, and
 * leaves the answer in one shared buffer that the reply readers decode. Opening a device first
 * closes the previous one and then sets the mode by which exchanges and sends are routed. The port
 * driver reaches the same functions through source objects registered at start-up, which hand out
 * a single shared carrier. A reply is valid until the next exchange, so it must be read or copied
 * before then. Standard exceptions during opening, transfer and closing become status lines and
 * failure results.
 */
#include "link/hbx_link.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>

#include "core/crc.h"
#include "core/msgbox.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "link/hbx_commands.h"
#include "link/port_driver.h"
#include "link/serial_port.h"
#include "link/udp_transport.h"
#include "link/usb_devices.h"
#include "link/usb_frames.h"
#include "platform/process.h"
#include "platform/serialcm2_api.h"

namespace qdx {

namespace {

constexpr std::uint8_t kLongFrameMark = 0x00;
constexpr std::size_t kShortFrameExtra = 2;  // channel and CRC
constexpr std::size_t kLongFrameExtra = 4;   // length, channel and CRC
constexpr std::int32_t kSerialPresenceTimeoutMs = 250;
constexpr std::uint32_t kSerialAbsentSleepMs = 5500;
constexpr std::uint16_t kSerialBufferBytes = 4096;
constexpr std::int32_t kUsbTableEntries = 19;
constexpr std::int32_t kEthernetIdentifyMs = 1250;
// A whole serial reply must arrive within the time-out, plus this much per announced byte
// (115200 baud moves a byte in under 0.1 ms), so a line that trickles cannot hold the link.
constexpr std::int32_t kSerialMsPerByte = 1;
constexpr std::string_view kSerialHangUpText =
    "Serial Line Hang-up - the device closed the line; open the port again.";

// Holds no data: it forwards to the shared link, so the same object serves all three transports
// and stays valid for as long as the unit state.
class link_carrier final : public hbx_carrier {
 public:
  std::int32_t exchange(std::uint8_t channel, std::span<const std::uint8_t> command,
                        std::int32_t timeout_ms, std::span<std::uint8_t> reply) override;
  bool over_network() const override { return Commsmode() == kCommsNetwork; }
};

class network_source final : public hbx_network_source {
 public:
  void discovery_broadcast() override { udp_discovery_broadcast(); }
  std::size_t discovery_collect(std::span<network_device_record> into) override;
  short_string bound_address() const override { return udp_bound_address(); }
  void bind_network_card(std::string_view address) override {
    bind_network_card_with_fallback(address);
  }
  hbx_carrier* open(std::string_view address) override;
  void close() override { hbx_close(); }
};

class serial_source final : public hbx_serial_source {
 public:
  hbx_carrier* open(std::int32_t com_index) override;
  void close() override { hbx_close(); }
};

class usb_source final : public hbx_usb_source {
 public:
  void enumerate() override;
  std::int32_t count(std::uint8_t subkind) const override { return hbx_usb_device_count(subkind); }
  short_string entry(std::uint8_t subkind, std::int32_t index) const override;
  hbx_carrier* open(std::int32_t index, std::uint8_t subkind) override;
  void close() override { hbx_close(); }
};

// The USB form: the USB device unit's selected device and its framed transfers.
usb_family family_of(std::uint8_t subkind) {
  if (subkind == kHbxTracePod) return usb_family::trace_pod;
  if (subkind == kHbxEmbedded) return usb_family::embedded;
  // Subkinds other than the trace pod and the embedded one fall through to the programmer family.
  return usb_family::programmer;
}

// The default transport. A null slot means the operation is not offered, which is why callers test
// a slot before using it.
constexpr hbx_usb_transport kUsbDevices = {
    [](std::string_view name) { return usb_open_by_name(false, name); },
    [] { usb_close(); },
    [](std::span<const std::uint8_t> payload) { return usb_write_selected(payload); },
    [](std::span<std::uint8_t> buffer, std::uint32_t& length, std::uint32_t timeout_ms) {
      return usb_read_selected(buffer, length, timeout_ms);
    },
    // The pod list's enumeration fills the family tables; the scan runs it first.
    nullptr,
    [](std::uint8_t subkind) { return usb_family_count(family_of(subkind)); },
    [](std::uint8_t subkind, std::int32_t index) {
      return short_string(usb_family_entry(family_of(subkind), index).id.view());
    },
};

// State of the one link. The carrier and the three sources live here because the port driver keeps
// pointers to them, so they must not move or go away while registered.
struct hbx_link_state {
  // Chooses the transport for exchanges and sends. During a network open it is set before
  // device_open, so that the identity query can travel.
  std::uint8_t comms_mode = Comms_nomode;
  bool device_open = false;
  // Cleared only in its first byte before an exchange; later bytes can still hold an older reply,
  // so reply_length marks how far the content counts.
  std::array<std::uint8_t, kHbxReplyBytes> reply{};
  std::int32_t reply_length = 0;
  std::int32_t timeout = kHbxDefaultTimeoutMs;
  // A single slot, not a stack: a second save before the restore overwrites the first.
  std::int32_t saved_timeout = kHbxDefaultTimeoutMs;
  // Said once per open of the serial line.
  bool hang_up_reported = false;
  // Borrowed, not owned. An installed transport has to outlive its use here.
  const hbx_usb_transport* usb = &kUsbDevices;
  link_carrier carrier;
  network_source network;
  serial_source serial;
  usb_source usb_devices;
};

constinit unit_state<hbx_link_state> state;


hbx_link_state& st() {
  return state.get();
}

using steady = std::chrono::steady_clock;

// The serial layer's bytes, each read waiting the exchange's time-out in 55 ms ticks. Once the
// reply has begun, the whole of it has one deadline: the time-out from its first byte, plus
// kSerialMsPerByte for each byte its length announces.
class serial_line_source final : public serial_byte_source {
 public:
  // Converts milliseconds to ticks with one added, so the division cannot shorten the wait: 250 ms
  // gives 250 / 55 + 1 = 5 ticks. The cap keeps the count within 16 bits.
  explicit serial_line_source(std::int32_t timeout_ms)
      : ticks_(static_cast<std::uint16_t>(std::min(timeout_ms / platform::kSerialTickMs + 1,
                                                   0xFFFF))),
        timeout_(timeout_ms) {}
  // The first byte may take the full time-out. After that the wait is the smaller of the full
  // ticks and the time left: with 100 ms left it is 100 / 55 + 1 = 2 ticks. The output byte is
  // written only on success.
  bool next(std::uint8_t& b) override {
    std::uint16_t ticks = ticks_;
    if (started_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady::now());
      if (left.count() <= 0) return false;
      auto left_ticks = left.count() / platform::kSerialTickMs + 1;
      ticks = static_cast<std::uint16_t>(std::min<std::int64_t>(ticks, left_ticks));
    }
    std::uint8_t got = 0;
    serial_get_char_timeout(got, ticks);
    if (serial_async_status() != 0) return false;
    b = got;
    // The deadline starts with the first byte, not with sending, so a device that is slow to begin
    // still gets the whole time for the rest.
    if (!started_) {
      started_ = true;
      first_byte_ = steady::now();
      deadline_ = first_byte_ + timeout_;
    }
    return true;
  }
  // Counts from the first byte, not from now. With a time-out of 250 ms and 300 announced bytes,
  // the whole reply must be in 550 ms after its first byte.
  void reply_announced(std::int32_t length) override {
    deadline_ = first_byte_ + timeout_ +
                std::chrono::milliseconds(static_cast<std::int64_t>(length) * kSerialMsPerByte);
  }

 private:
  std::uint16_t ticks_;
  std::chrono::milliseconds timeout_;
  // Both time points are meaningful only once started_ is true.
  steady::time_point first_byte_;
  steady::time_point deadline_;
  bool started_ = false;
};

// True means the bytes were handed to the serial layer, not that the device received them. An
// empty frame marks a command too long for the length field.
bool hbx_serial_send(std::uint8_t channel, std::span<const std::uint8_t> command) {
  std::vector<std::uint8_t> frame = hbx_serial_frame(channel, command);
  if (frame.empty()) return false;
  serial_flush_out();
  for (std::uint8_t b : frame) serial_put_char(b);
  return true;
}

bool serial_exchange(std::span<const std::uint8_t> command, std::uint8_t channel) {
  hbx_link_state& s = st();
  if (!s.device_open) return false;
  // Input left over from an earlier command would otherwise be read as the length byte of this
  // reply.
  if (serial_char_ready()) serial_flush_in();
  if (!hbx_serial_send(channel, command)) return false;
  serial_line_source line(s.timeout);
  std::int32_t length = 0;
  serial_reply_outcome outcome = read_serial_reply(line, s.reply, length);
  // A hung-up line fails every exchange at once; the user is told why, once.
  if (outcome != serial_reply_outcome::complete && !s.hang_up_reported &&
      serial_async_status() == platform::kSerialStatusHangUp) {
    s.hang_up_reported = true;
    status_line(kSerialHangUpText);
  }
  switch (outcome) {
    case serial_reply_outcome::complete:
      s.reply_length = length;
      return true;
    // Nothing arrived, so the zero length set by hbx_exchange stands and no input needs to be
    // dropped.
    case serial_reply_outcome::no_reply:
      return false;
    // reply_length holds the announced length here, although fewer bytes arrived, so callers must
    // go by the false result. The flush keeps late bytes out of the next exchange.
    case serial_reply_outcome::cut:
      s.reply_length = length;
      serial_flush_in();
      serial_flush_out();
      return false;
    // The body was not read, so the announced bytes may still be coming in. They are flushed and
    // the reply is recorded as empty.
    case serial_reply_outcome::overlong:
      s.reply_length = 0;
      serial_flush_in();
      serial_flush_out();
      return false;
  }
  return false;
}

// Puts the channel in front of the command without adding a length or CRC here: channel 2 with
// command 05 07 becomes 02 05 07.
bool usb_send(std::span<const std::uint8_t> command, std::uint8_t channel) {
  hbx_link_state& s = st();
  if (!s.usb || !s.usb->write_selected) return false;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(command.size() + 1);
  buffer.push_back(channel);
  buffer.insert(buffer.end(), command.begin(), command.end());
  return s.usb->write_selected(buffer);
}

bool usb_exchange(std::span<const std::uint8_t> command, std::uint8_t channel) {
  hbx_link_state& s = st();
  if (!s.device_open) return false;
  if (!usb_send(command, channel)) return false;
  std::uint32_t length = 0;
  // The length comes from the transport, so it is checked against the buffer before it is stored;
  // a larger value would later let readers run past the end.
  if (!s.usb->read_selected || !s.usb->read_selected(s.reply, length,
                                                     static_cast<std::uint32_t>(s.timeout)) ||
      length > s.reply.size()) {
    s.reply_length = 0;
    return false;
  }
  s.reply_length = static_cast<std::int32_t>(length);
  return true;
}

// Asks the user whether to take the device over. When nobody is there to answer, the answer is a
// refusal.
bool ask_take_over() {
  return TKMessageDlg(true, kTakeOverQuestion, mt_confirmation, 0, mb_yes | mb_no,
                      unattended_answer::refuse) == mr_yes;
}

// Leaves a three-byte reply that opens with two zeros, so hbx_reply_status reads 0 after a failed
// network exchange or send.
void leave_failed_network_reply() {
  hbx_link_state& s = st();
  s.reply_length = 3;
  s.reply[0] = 0;
  s.reply[1] = 0;
}

bool network_exchange(std::span<const std::uint8_t> command, std::uint8_t channel) {
  hbx_link_state& s = st();
  std::uint8_t status = kUdpStatusData;
  std::int32_t length = 0;
  // The first try does not take the device over. If the device refuses and the user agrees, the
  // same command is sent once more with the take-over flag set; a second refusal is a plain
  // failure.
  bool got = udp_send_await_data(command, channel, s.timeout, false, status, s.reply, length);
  if (status == kUdpStatusRefused && ask_take_over())
    got = udp_send_await_data(command, channel, s.timeout, true, status, s.reply, length);
  if (!got || status != kUdpStatusData) {
    leave_failed_network_reply();
    return false;
  }
  s.reply_length = length;
  return hbx_data_received();
}

void report(std::string_view head, const std::exception& e) {
  status_line(std::string(head) + e.what());
}

// Resets the mode and the open flag before reporting, so an opening that broke off halfway does
// not leave the link looking open.
std::int32_t open_failed_with_exception(std::string_view head, const std::exception& e) {
  hbx_link_state& s = st();
  s.device_open = false;
  s.comms_mode = Comms_nomode;
  report(head, e);
  return kHbxOpenException;
}

// ---- the sources the port driver opens devices through ----

std::int32_t link_carrier::exchange(std::uint8_t channel, std::span<const std::uint8_t> command,
                                    std::int32_t timeout_ms, std::span<std::uint8_t> reply) {
  // The caller's time-out applies to this exchange alone. hbx_exchange catches standard exceptions
  // itself, so the restore below is still reached after one.
  hbx_save_timeout();
  hbx_set_timeout(timeout_ms);
  bool got = hbx_exchange(command, channel);
  hbx_restore_timeout();
  std::span<const std::uint8_t> bytes = hbx_link_reply();
  // Minus one stands for a failed exchange or a reply larger than the caller's buffer, which is
  // not copied in part. Zero is a valid, empty reply.
  if (!got || bytes.size() > reply.size()) return -1;
  std::copy(bytes.begin(), bytes.end(), reply.begin());
  return static_cast<std::int32_t>(bytes.size());
}

std::size_t network_source::discovery_collect(std::span<network_device_record> into) {
  std::int32_t n = udp_discovery_collect();
  // A negative count is treated as none, and the result is limited to the room the caller gave.
  std::size_t count = std::min(into.size(), static_cast<std::size_t>(std::max(n, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    // The device table counts from 1 while the output counts from 0.
    const hbx_device_info_record& r = hbx_device_table(static_cast<std::int32_t>(i + 1));
    into[i].type = r.device_type;
    into[i].address = r.ip_address.view();
    into[i].name = r.device_name.view();
    into[i].revision = r.revision.view();
  }
  return count;
}

hbx_carrier* network_source::open(std::string_view address) {
  return hbx_open_ethernet(address) == kHbxOk ? &st().carrier : nullptr;
}

hbx_carrier* serial_source::open(std::int32_t com_index) {
  return hbx_open_serial(com_index) == kHbxOk ? &st().carrier : nullptr;
}

void usb_source::enumerate() {
  const hbx_usb_transport* t = st().usb;
  if (t && t->enumerate) t->enumerate();
}

short_string usb_source::entry(std::uint8_t subkind, std::int32_t index) const {
  const hbx_usb_transport* t = st().usb;
  return t && t->family_entry ? t->family_entry(subkind, index) : short_string{};
}

hbx_carrier* usb_source::open(std::int32_t index, std::uint8_t subkind) {
  return hbx_open_usb(index, subkind) == kHbxOk ? &st().carrier : nullptr;
}

}  // namespace

// Builds length, channel, payload and CRC. In the short form a 3-byte payload has length byte 5,
// covering channel, payload and CRC. The long form starts with a zero mark and also counts its two
// length bytes: 300 bytes give 304, sent as 00 01 30. An empty result means the payload exceeds
// 65531 bytes.
std::vector<std::uint8_t> hbx_serial_frame(std::uint8_t channel,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  const std::size_t n = payload.size();
  // The long form's length field holds 16 bits.
  if (n > 0xFFFF - kLongFrameExtra) return frame;
  if (n <= kSerialShortFrameMax) {
    frame.push_back(static_cast<std::uint8_t>(n + kShortFrameExtra));
  } else {
    const std::size_t length = n + kLongFrameExtra;
    frame.push_back(kLongFrameMark);
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
  }
  frame.push_back(channel);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC covers the channel and payload but not the length bytes. The second call continues
  // from the first one's result, as if both were one run of bytes.
  std::uint8_t crc = crc8_update(&channel, 1, 0);
  crc = crc8_update(payload.data(), static_cast<std::uint16_t>(payload.size()), crc);
  frame.push_back(crc);
  return frame;
}

// Reads a length and then that many bytes. A first byte of 3 announces 3 bytes; 00 01 2C announces
// 300. A lone 0 with nothing after it leaves both length bytes at zero and counts as a complete,
// empty reply.
serial_reply_outcome read_serial_reply(serial_byte_source& source, std::span<std::uint8_t> reply,
                                       std::int32_t& length) {
  length = 0;
  std::uint8_t first = 0;
  if (!source.next(first)) return serial_reply_outcome::no_reply;
  std::int32_t n = first;
  if (n == 0) {
    // The long length's bytes are read without a status test: the device's empty reply may be
    // the single 0.
    std::uint8_t high = 0, low = 0;
    source.next(high);
    source.next(low);
    n = high * 256 + low;
  }
  // Announced before the body is read, so that a long reply gets its extra time from the start.
  source.reply_announced(n);
  if (static_cast<std::size_t>(n) > reply.size()) return serial_reply_outcome::overlong;
  // Set before the loop, so after a cut reply it still holds the announced length rather than the
  // number of bytes that arrived.
  length = n;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!source.next(reply[static_cast<std::size_t>(i)])) return serial_reply_outcome::cut;
  }
  return serial_reply_outcome::complete;
}

std::uint8_t Commsmode() {
  return st().comms_mode;
}
bool hbx_device_open() {
  return st().device_open;
}

// Sends a command and waits for its reply. Standard exceptions become a status line and false, so
// callers have just the one failure to handle.
bool hbx_exchange(std::span<const std::uint8_t> command, std::uint8_t channel) {
  hbx_link_state& s = st();
  s.reply_length = 0;
  // Functions that look only at the status byte depend on this: when nothing arrives they see 0
  // rather than the status of an earlier command.
  s.reply[0] = 0;
  try {
    switch (s.comms_mode) {
      case kCommsSerial:
        return serial_exchange(command, channel);
      case kCommsUsb:
        return usb_exchange(command, channel);
      // Unlike the other two transports, this one does not require device_open, because
      // hbx_open_ethernet identifies the device before setting it.
      case kCommsNetwork:
        return network_exchange(command, channel);
      default:
        return false;
    }
  } catch (const std::exception& e) {
    report("HbxInterface Exception - ", e);
    return false;
  }
}

// Sends without waiting for a data reply; over the network it still waits for the acknowledgement.
// A successful send leaves the earlier reply in the buffer.
void hbx_send(std::span<const std::uint8_t> command, std::uint8_t channel) {
  hbx_link_state& s = st();
  try {
    switch (s.comms_mode) {
      case kCommsSerial:
        if (s.device_open) hbx_serial_send(channel, command);
        return;
      case kCommsUsb:
        if (s.device_open) usb_send(command, channel);
        return;
      case kCommsNetwork: {
        std::uint8_t status = kUdpStatusData;
        bool got = udp_send_await_ack(command, channel, s.timeout, false, status);
        if (status == kUdpStatusRefused && ask_take_over())
          got = udp_send_await_ack(command, channel, s.timeout, true, status);
        if (!got) leave_failed_network_reply();
        return;
      }
      default:
        return;
    }
  } catch (const std::exception& e) {
    report("HbxInterface Exception - ", e);
  }
}

void hbx_set_timeout(std::int32_t ms) {
  st().timeout = ms;
}
std::int32_t hbx_get_timeout() {
  return st().timeout;
}
void hbx_save_timeout() {
  st().saved_timeout = st().timeout;
}
void hbx_restore_timeout() {
  st().timeout = st().saved_timeout;
}

// Counts from 1. The limit is the buffer size, not the current reply, so a position past the reply
// can return a byte of an older one.
std::uint8_t hbx_reply_byte(std::int32_t i) {
  if (i < 1 || static_cast<std::size_t>(i) > kHbxReplyBytes) return 0;
  return st().reply[static_cast<std::size_t>(i - 1)];
}

// A view into the shared buffer, not a copy; the next exchange changes what it shows.
std::span<const std::uint8_t> hbx_link_reply() {
  hbx_link_state& s = st();
  std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(
      s.reply_length, 0, static_cast<std::int32_t>(kHbxReplyBytes)));
  return std::span<const std::uint8_t>(s.reply).first(n);
}

std::int32_t hbx_link_reply_length() {
  return st().reply_length;
}

std::uint8_t hbx_reply_status() {
  return st().reply[0];
}

// Joins the first four bytes, highest first: 00 01 02 03 gives 0x00010203. It does not look at
// reply_length, so the caller must know that four bytes arrived.
std::uint32_t hbx_reply_long() {
  const auto& r = st().reply;
  return static_cast<std::uint32_t>(r[0]) << 24 | static_cast<std::uint32_t>(r[1]) << 16 |
         static_cast<std::uint32_t>(r[2]) << 8 | r[3];
}

short_string hbx_reply_text() {
  hbx_link_state& s = st();
  // Lowers the stored length itself, so after this call hbx_link_reply also ends at 255 bytes.
  if (s.reply_length > 255) s.reply_length = 255;
  if (s.reply_length <= 0) return {};
  return short_string(std::string_view(reinterpret_cast<const char*>(s.reply.data()),
                                       static_cast<std::size_t>(s.reply_length)));
}

std::int32_t hbx_open_ethernet(std::string_view address) {
  hbx_link_state& s = st();
  hbx_close();
  try {
    short_string trimmed = trim_both(address);
    if (trimmed.empty()) {
      s.device_open = false;
      return kHbxNetworkUnusable;
    }
    udp_set_target_address(trimmed.view());
    // The mode has to be set before identifying, because hbx_exchange refuses to send without one.
    // If the identity does not fit, it is taken back.
    s.comms_mode = kCommsNetwork;
    if (hbx_identify_with_timeout(kEthernetIdentifyMs) != kHbxOk) {
      s.device_open = false;
      s.comms_mode = Comms_nomode;
      return kHbxNetworkUnusable;
    }
    s.device_open = true;
    return kHbxOk;
  } catch (const std::exception& e) {
    return open_failed_with_exception("Ethernet Opening Exception - ", e);
  }
}

// Opens by the name in the family's table and sends nothing to the device, so success means the
// USB side opened. An index outside 1 to 19 selects the first entry.
std::int32_t hbx_open_usb(std::int32_t index, std::uint8_t subkind) {
  hbx_link_state& s = st();
  hbx_close();
  try {
    if (index < 1 || index > kUsbTableEntries) index = 1;
    const hbx_usb_transport* t = s.usb;
    short_string name = t && t->family_entry ? t->family_entry(subkind, index) : short_string{};
    bounded_string<50> device(name.view());
    if (t && t->open_by_name && t->open_by_name(device.view())) {
      s.device_open = true;
      s.comms_mode = kCommsUsb;
      return kHbxOk;
    }
    s.device_open = false;
    return kHbxUsbNotOpen;
  } catch (const std::exception& e) {
    return open_failed_with_exception("USB Opening Exception - ", e);
  }
}

// The result depends on the port alone. The short status query afterwards checks for a device, and
// silence costs a 5.5-second sleep but does not turn an opened port into a failure.
std::int32_t hbx_open_serial(std::int32_t com_port) {
  hbx_link_state& s = st();
  hbx_close();
  try {
    std::int32_t result = kHbxSerialNotOpen;
    s.hang_up_reported = false;
    serial_set_rts(false);
    serial_init_port(static_cast<std::uint16_t>(com_port), kHbxSerialBaud, 'n', 8, 1,
                     kSerialBufferBytes, kSerialBufferBytes);
    if (serial_is_port_open()) {
      s.device_open = true;
      s.comms_mode = kCommsSerial;
      result = kHbxOk;
    } else {
      s.device_open = false;
    }
    // The probe uses its own short time-out, and the previous one is put back before the sleep.
    std::int32_t kept = s.timeout;
    s.timeout = kSerialPresenceTimeoutMs;
    std::uint8_t status = 0;
    std::int32_t answered = hbx_get_status(status);
    s.timeout = kept;
    if (answered != kHbxOk) platform::sleep_ms(kSerialAbsentSleepMs);
    return result;
  } catch (const std::exception& e) {
    return open_failed_with_exception("Serial Opening Exception - ", e);
  }
}

// Can be called repeatedly; the transport is closed only if a device is open. The mode and flag
// are cleared even when closing raised an exception, so the link ends up closed either way.
void hbx_close() {
  hbx_link_state& s = st();
  try {
    if (s.device_open) {
      if (s.comms_mode == kCommsUsb && s.usb && s.usb->close) s.usb->close();
      if (s.comms_mode == kCommsSerial) serial_done_port();
    }
  } catch (const std::exception& e) {
    report("HBX Port Close Exception - ", e);
  }
  s.comms_mode = Comms_nomode;
  s.device_open = false;
}

std::int32_t hbx_usb_device_count(std::uint8_t subkind) {
  try {
    const hbx_usb_transport* t = st().usb;
    // Subkinds run from 0 to 2; others, and a transport without a count function, give 0.
    if (subkind > 2 || !t || !t->family_count) return 0;
    return t->family_count(subkind);
  } catch (const std::exception& e) {
    status_line(std::string("USB Exception - ") + e.what());
    return 0;
  }
}

// Null brings back the built-in USB transport. The table is kept by pointer, so it must stay alive
// while installed.
void set_hbx_usb_transport(const hbx_usb_transport* transport) {
  st().usb = transport ? transport : &kUsbDevices;
}

// The state has to exist first, since the registered sources are members of it.
void hbx_link_init() {
  state.create();
  hbx_link_state& s = st();
  set_hbx_network_source(&s.network);
  set_hbx_serial_source(&s.serial);
  set_hbx_usb_source(&s.usb_devices);
}

void hbx_link_fini() {
  hbx_link_state& s = st();
  // If the port driver still holds this unit's carrier, it is closed before anything is taken
  // apart. Sources are removed only where they are this unit's own, and the state is released last
  // because all of those pointers lead into it.
  if (open_hbx_carrier() == &s.carrier) close_port_driver();
  if (get_hbx_network_source() == &s.network) set_hbx_network_source(nullptr);
  if (get_hbx_serial_source() == &s.serial) set_hbx_serial_source(nullptr);
  if (get_hbx_usb_source() == &s.usb_devices) set_hbx_usb_source(nullptr);
  hbx_close();
  state.release();
}

}  // namespace qdx
