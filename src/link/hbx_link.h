// The command link of the HBX-class devices (stand-alone programmers, trace pods, embedded
// adapters): one request/reply exchange of a command on a numbered channel over the network,
// USB or a serial line, the one reply buffer and its accessors, the exchange time-out, the
// take-over question, and the open and close of a device on each transport. The port driver
// reaches these devices through the sources this unit registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/short_string.h"

namespace qdx {

// Commsmode
inline constexpr std::uint8_t kCommsNetwork = 0;
inline constexpr std::uint8_t kCommsUsb = 1;
inline constexpr std::uint8_t Comms_nomode = 3;
inline constexpr std::uint8_t kCommsSerial = 2;

// hbx_result
inline constexpr std::int32_t kHbxOk = 0;
inline constexpr std::int32_t kHbxNotAnswered = 10;
inline constexpr std::int32_t kHbxNetworkUnusable = 11;
inline constexpr std::int32_t kHbxNotBack = 13;
inline constexpr std::int32_t kHbxSerialNotOpen = 16;
inline constexpr std::int32_t kHbxUsbNotOpen = 17;
inline constexpr std::int32_t kHbxOpenException = 18;

inline constexpr std::size_t kHbxReplyBytes = 8192;
inline constexpr std::int32_t kHbxDefaultTimeoutMs = 5000;
inline constexpr std::size_t kSerialShortFrameMax = 240;
inline constexpr std::uint32_t kHbxSerialBaud = 115200;

inline constexpr std::string_view kTakeOverQuestion =
    "This device is currently in use by another user, do you wish to obtain control of the unit "
    "and continue?";

std::uint8_t Commsmode();
bool hbx_device_open();

bool hbx_exchange(std::span<const std::uint8_t> command, std::uint8_t channel);
void hbx_send(std::span<const std::uint8_t> command, std::uint8_t channel);

void hbx_set_timeout(std::int32_t ms);
std::int32_t hbx_get_timeout();
void hbx_save_timeout();
void hbx_restore_timeout();

// Byte i of the reply, from 1; 0 outside the buffer.
std::uint8_t hbx_reply_byte(std::int32_t i);
std::span<const std::uint8_t> hbx_link_reply();
std::int32_t hbx_link_reply_length();
std::uint8_t hbx_reply_status();
std::uint32_t hbx_reply_long();
// Cuts a stored length above 255 to 255.
short_string hbx_reply_text();

std::int32_t hbx_open_ethernet(std::string_view address);
std::int32_t hbx_open_usb(std::int32_t index, std::uint8_t subkind);
std::int32_t hbx_open_serial(std::int32_t com_port);
void hbx_close();
std::int32_t hbx_usb_device_count(std::uint8_t subkind);

// The serial request frame: short form up to 240 payload bytes, long form beyond; CRC-8 over
// the channel and the payload. Empty for a payload the long form's 16-bit length cannot hold.
std::vector<std::uint8_t> hbx_serial_frame(std::uint8_t channel,
                                           std::span<const std::uint8_t> payload);

// Where the serial reply's bytes come from (the serial layer; tests and fuzzing feed their own).
class serial_byte_source {
 public:
  virtual ~serial_byte_source() = default;
  // False when no byte came within the time left (or the line reported an error); b is then
  // left as it was.
  virtual bool next(std::uint8_t& b) = 0;
  // The reply's length is known: the whole reply may take this many bytes' time.
  virtual void reply_announced(std::int32_t length) { (void)length; }
};
enum class serial_reply_outcome { complete, no_reply, cut, overlong };
// Reads a length (one byte; when it is 0, two more, big-endian, taken as they come: a byte that
// does not arrive counts 0, so a 0 followed by silence is an empty reply) and that many bytes
// into `reply`. A length above the buffer is refused before any byte is stored.
serial_reply_outcome read_serial_reply(serial_byte_source& source, std::span<std::uint8_t> reply,
                                       std::int32_t& length);

// The USB form rides on the USB pod framing to the selected device: by default the USB device
// unit's open by name, close, framed write and read, and family tables; tests may put others in
// place (null restores the default).
struct hbx_usb_transport {
  bool (*open_by_name)(std::string_view name) = nullptr;
  void (*close)() = nullptr;
  bool (*write_selected)(std::span<const std::uint8_t> payload) = nullptr;
  // A reply longer than the buffer fails the read.
  bool (*read_selected)(std::span<std::uint8_t> buffer, std::uint32_t& length,
                        std::uint32_t timeout_ms) = nullptr;
  void (*enumerate)() = nullptr;
  std::int32_t (*family_count)(std::uint8_t subkind) = nullptr;
  // Entry i (from 1) of the family's table: the device's name.
  short_string (*family_entry)(std::uint8_t subkind, std::int32_t index) = nullptr;
};
void set_hbx_usb_transport(const hbx_usb_transport* transport);

void hbx_link_init();
void hbx_link_fini();

}  // namespace qdx
