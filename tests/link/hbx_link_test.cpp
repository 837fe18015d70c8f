// The HBX command link's own rules: the serial frames, the serial reply reader, the device-info
// text, the uptime text, the block numbers, the serial library layer's loads, and what the link
// does with no device.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "fresh_library.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/port_driver.h"
#include "link/serial_port.h"
#include "link/udp_transport.h"

namespace qdx {
namespace {

class hbx_link_test : public fresh_library {};

TEST_F(hbx_link_test, serial_frames_take_the_long_form_past_240_bytes) {
  struct frame_case {
    std::size_t payload;
    std::vector<std::uint8_t> head;  // the bytes before the channel
  };
  const frame_case cases[] = {
      {0, {0x02}},
      {240, {242}},
      {241, {0x00, 0x00, 245}},
      {300, {0x00, 0x01, 0x30}},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<std::uint8_t> payload(c.payload, 0x5A);
    std::vector<std::uint8_t> frame = hbx_serial_frame(14, payload);
    ASSERT_EQ(frame.size(), c.head.size() + 1 + c.payload + 1);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), frame.begin()));
    EXPECT_EQ(frame[c.head.size()], 14);
  }
  // The CRC-8 covers the channel and the payload: channel '1' and payload "23456789" give the
  // standard check value of "123456789", 0xF4.
  const std::string check = "23456789";
  std::vector<std::uint8_t> frame =
      hbx_serial_frame('1', std::vector<std::uint8_t>(check.begin(), check.end()));
  EXPECT_EQ(frame.back(), 0xF4);
  // A payload the 16-bit length cannot hold is not framed.
  EXPECT_TRUE(hbx_serial_frame(1, std::vector<std::uint8_t>(65532)).empty());
}

class scripted_bytes : public serial_byte_source {
 public:
  explicit scripted_bytes(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  bool next(std::uint8_t& b) override {
    if (bytes_.empty()) return false;
    b = bytes_.front();
    bytes_.pop_front();
    return true;
  }
  void reply_announced(std::int32_t length) override { announced = length; }
  std::int32_t announced = -1;

 private:
  std::deque<std::uint8_t> bytes_;
};

TEST_F(hbx_link_test, serial_replies) {
  struct reply_case {
    const char* name;
    std::vector<std::uint8_t> line;
    serial_reply_outcome outcome;
    std::int32_t length;
    std::int32_t announced;
  };
  std::vector<std::uint8_t> long_reply = {0x00, 0x01, 0x2C};
  long_reply.resize(3 + 300, 0x33);
  const reply_case cases[] = {
      {"short", {3, 1, 2, 3}, serial_reply_outcome::complete, 3, 3},
      {"long form, 300 bytes", long_reply, serial_reply_outcome::complete, 300, 300},
      {"long form, empty", {0, 0, 0}, serial_reply_outcome::complete, 0, 0},
      // The long length's bytes are taken without a status test: a missing byte counts 0.
      {"length 0, then silence", {0}, serial_reply_outcome::complete, 0, 0},
      {"silent inside the long length", {0, 1}, serial_reply_outcome::cut, 256, 256},
      {"nothing at all", {}, serial_reply_outcome::no_reply, 0, -1},
      {"silent mid-reply", {5, 1, 2}, serial_reply_outcome::cut, 5, 5},
      {"8193 bytes announced", {0, 0x20, 0x01, 1, 2}, serial_reply_outcome::overlong, 0, 8193},
      {"65535 bytes announced", {0, 0xFF, 0xFF}, serial_reply_outcome::overlong, 0, 65535},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_bytes line(c.line);
    std::vector<std::uint8_t> reply(kHbxReplyBytes, 0xEE);
    std::int32_t length = -1;
    EXPECT_EQ(read_serial_reply(line, reply, length), c.outcome);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(line.announced, c.announced) << "the whole reply's allowance";
    if (c.outcome == serial_reply_outcome::overlong) {
      EXPECT_EQ(reply[0], 0xEE);
    }
  }
}

TEST_F(hbx_link_test, device_info_texts) {
  hbx_device_info_record r;
  EXPECT_TRUE(parse_device_info("TVK,0,A,B,1,2,C,D", r));
  EXPECT_EQ(r.device_type, 0);
  EXPECT_EQ(r.device_name.view(), "A");
  EXPECT_EQ(r.info_text_4.view(), "B");
  EXPECT_EQ(r.info_number_5, 1);
  EXPECT_EQ(r.info_number_6, 2);
  EXPECT_EQ(r.info_text_7.view(), "C");
  EXPECT_EQ(r.info_text_8.view(), "D");
  EXPECT_EQ(r.revision.view(), "Rev. B");

  clear_device_record(r);
  EXPECT_TRUE(parse_device_info("TVK,0,A,B,1,2,C,D,Rev. E", r));
  EXPECT_EQ(r.revision.view(), "Rev. E");
  EXPECT_EQ(r.info_text_8.view(), "D");

  clear_device_record(r);
  parse_device_info("TVK,14,Name", r);
  EXPECT_EQ(r.device_type, 14);
  EXPECT_EQ(r.device_name.view(), "");
  clear_device_record(r);
  parse_device_info("TVK,14", r);
  EXPECT_EQ(r.device_type, kDeviceTypeUnknown);

  // A number the 32-bit fields cannot hold is not a number.
  struct number_case {
    const char* text;
    std::int32_t device_type;
    std::uint8_t number_5;
  };
  const number_case numbers[] = {
      {"TVK,2147483647,N,T4,7,6,T7", 2147483647, 7},
      {"TVK,2147483648,N,T4,2147483648,6,T7", kDeviceTypeUnknown, 0},
      {"TVK,99999999999999999999,N,T4,x,6,T7", kDeviceTypeUnknown, 0},
  };
  for (const number_case& c : numbers) {
    SCOPED_TRACE(c.text);
    clear_device_record(r);
    parse_device_info(c.text, r);
    EXPECT_EQ(r.device_type, c.device_type);
    EXPECT_EQ(r.info_number_5, c.number_5);
    EXPECT_TRUE(r.revision.empty()) << "only device type 0 takes the \"Rev. B\" path";
  }

  clear_device_record(r);
  parse_device_info("TVK,1,N,T4,x5,6,T7,T8,R,MAC,691200,59,T13,DSC,rest,of,it", r);
  EXPECT_EQ(r.info_number_5, 0);
  EXPECT_EQ(r.info_number_6, 6);
  EXPECT_EQ(r.info_text_7.view(), "T7");
  EXPECT_EQ(r.revision.view(), "R");
  EXPECT_EQ(r.mac_address.view(), "MAC");
  EXPECT_EQ(r.uptime_10.view(), "01w01d");
  EXPECT_EQ(r.uptime_11.view(), "00h00m");
  EXPECT_EQ(r.info_text_13.view(), "T13");
  EXPECT_EQ(r.target_family.view(), "DSC");
  EXPECT_EQ(r.info_text_15.view(), "rest,");  // five characters kept

  r.device_name = "kept";
  EXPECT_FALSE(parse_device_info("XYZ,1,Other,", r));
  EXPECT_EQ(r.device_name.view(), "kept");
}

TEST_F(hbx_link_test, uptime_texts) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {691200, "01w01d"}, {604799, "06d23h"}, {59, "00h00m"},
      {90061, "01d01h"},  {300, "00h05m"},    {7 * 86400 * 12, "12w00d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds).view(), text);
}

TEST_F(hbx_link_test, block_numbers_skip_0_and_65535) {
  udp_set_block_number(65534);
  udp_next_block();
  EXPECT_EQ(udp_block_number(), 1);
  udp_next_block();
  EXPECT_EQ(udp_block_number(), 2);
  EXPECT_GE(udp_block_number(), 1);
}

TEST_F(hbx_link_test, udp_replies_decode) {
  const std::uint8_t data[] = {0, 3, 0x12, 0x34, 0, 0, 'o', 'k'};
  udp_reply_view v = decode_udp_reply(data);
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.block, 0x1234);
  EXPECT_EQ(v.data.size(), 2u);
  // A DATA datagram of its header alone is an empty reply; one of 3 bytes is nothing.
  EXPECT_TRUE(decode_udp_reply(std::span(data).first(6)).data.empty());
  EXPECT_TRUE(decode_udp_reply(std::span(data).first(4)).valid);
  EXPECT_FALSE(decode_udp_reply(std::span(data).first(3)).valid);
}

TEST_F(hbx_link_test, without_a_device_nothing_is_sent) {
  EXPECT_EQ(Commsmode(), Comms_nomode);
  const std::uint8_t command[] = {kCmdGetStatus};
  EXPECT_FALSE(hbx_exchange(command, kHbxDeviceChannel));
  EXPECT_EQ(hbx_link_reply_length(), 0);
  std::uint16_t block = udp_block_number();
  EXPECT_EQ(hbx_open_ethernet("   "), kHbxNetworkUnusable);
  EXPECT_EQ(udp_block_number(), block);  // no datagram went
  EXPECT_EQ(Commsmode(), Comms_nomode);
  EXPECT_EQ(hbx_open_usb(25, kHbxTracePod), kHbxUsbNotOpen);
  EXPECT_EQ(hbx_usb_device_count(1), 0);
  EXPECT_EQ(RESETDEVICE(0), kHbxOk);
  short_string text = "x";
  EXPECT_EQ(hbx_get_identity(text, 255), kHbxNotAnswered);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(hbx_identify(), kHbxSerialNotOpen);
  hbx_get_target_family(text, 60);
  EXPECT_EQ(text.view(), "none");
  EXPECT_EQ(hbx_get_uptime_11(text, 10), kHbxNotAnswered);
  EXPECT_EQ(text.view(), "--h:--m");
}

TEST_F(hbx_link_test, serial_library_loads) {
  // Nothing loaded: the defaults.
  EXPECT_FALSE(serial_port_load("/nonexistent/tarvosk_serialcm2.dll"));
  EXPECT_TRUE(serial_load_failed());
  EXPECT_FALSE(serial_port_ensure_loaded());
  EXPECT_TRUE(serial_transmitter_empty());
  EXPECT_FALSE(serial_char_ready());
  EXPECT_FALSE(serial_is_port_open());
  EXPECT_EQ(serial_async_status(), 0);
  // One entry missing: not used at all.
  EXPECT_FALSE(serial_port_load(QDX_SERIAL_LIBRARY_WITHOUT_SETBREAK));
  EXPECT_FALSE(serial_port_ensure_loaded());
  // Ours has every entry.
  EXPECT_TRUE(serial_port_load(QDX_SERIAL_LIBRARY));
  EXPECT_FALSE(serial_load_failed());
  EXPECT_TRUE(serial_port_ensure_loaded());
  EXPECT_TRUE(serial_library_ready());
  // No such COM port: the open fails and the link says 16.
  ::setenv("QDX_COM39", "/nonexistent/tty", 1);
  serial_init_port(39, kHbxSerialBaud, 'n', 8, 1, 4096, 4096);
  EXPECT_FALSE(serial_is_port_open());
  EXPECT_NE(serial_async_status(), 0);
  ::unsetenv("QDX_COM39");
}

// The USB form: the channel byte ahead of the command to the selected device, the reply read
// into the buffer, a read that fails or claims more than the buffer leaving no reply.
struct usb_double {
  static inline std::vector<std::uint8_t> written;
  static inline std::vector<std::uint8_t> reply;
  static inline std::uint32_t claimed = 0;  // 0: the reply's own length
  static inline bool read_ok = true;
  static inline std::string opened;
};

TEST_F(hbx_link_test, the_usb_form) {
  static const hbx_usb_transport transport = {
      [](std::string_view name) {
        usb_double::opened = std::string(name);
        return true;
      },
      [] {},
      [](std::span<const std::uint8_t> payload) {
        usb_double::written.assign(payload.begin(), payload.end());
        return true;
      },
      [](std::span<std::uint8_t> buffer, std::uint32_t& length, std::uint32_t) {
        std::copy_n(usb_double::reply.begin(), std::min(usb_double::reply.size(), buffer.size()),
                    buffer.begin());
        length = usb_double::claimed ? usb_double::claimed
                                     : static_cast<std::uint32_t>(usb_double::reply.size());
        return usb_double::read_ok;
      },
      nullptr,
      [](std::uint8_t) { return 2; },
      [](std::uint8_t subkind, std::int32_t index) {
        return short_string("DEV" + std::to_string(subkind) + "-" + std::to_string(index));
      },
  };
  set_hbx_usb_transport(&transport);
  EXPECT_EQ(hbx_usb_device_count(kHbxTracePod), 2);
  EXPECT_EQ(hbx_usb_device_count(7), 0);
  // An index outside 1..19 opens entry 1.
  ASSERT_EQ(hbx_open_usb(25, kHbxTracePod), kHbxOk);
  EXPECT_EQ(usb_double::opened, "DEV1-1");
  EXPECT_EQ(Commsmode(), kCommsUsb);

  usb_double::reply = {1, 2, 3};
  const std::uint8_t command[] = {kCmdGetStatus, 9};
  ASSERT_TRUE(hbx_exchange(command, kHbxDeviceChannel));
  EXPECT_EQ(usb_double::written, (std::vector<std::uint8_t>{kHbxDeviceChannel, kCmdGetStatus, 9}));
  EXPECT_EQ(hbx_link_reply_length(), 3);
  EXPECT_EQ(hbx_reply_status(), 1);

  usb_double::claimed = kHbxReplyBytes + 1;
  EXPECT_FALSE(hbx_exchange(command, kHbxDeviceChannel));
  EXPECT_EQ(hbx_link_reply_length(), 0);
  usb_double::claimed = 0;
  usb_double::read_ok = false;
  EXPECT_FALSE(hbx_exchange(command, kHbxDeviceChannel));
  EXPECT_EQ(hbx_link_reply_length(), 0);
  usb_double::read_ok = true;
  hbx_close();
  EXPECT_EQ(Commsmode(), Comms_nomode);
  set_hbx_usb_transport(nullptr);
}

TEST_F(hbx_link_test, the_client_is_released_and_retaken) {
  ASSERT_TRUE(udp_client_active());
  EXPECT_NE(udp_local_port(), 0);
  udp_suspend();
  EXPECT_FALSE(udp_client_active());
  udp_resume();
  EXPECT_TRUE(udp_client_active());
  EXPECT_TRUE(bind_network_card("127.0.0.1"));
  EXPECT_EQ(udp_bound_address().view(), "127.0.0.1");
  // An address this machine does not have falls back to any.
  EXPECT_TRUE(bind_network_card_with_fallback("192.0.2.1"));
  EXPECT_EQ(udp_bound_address().view(), "");
  EXPECT_TRUE(udp_client_active());
}

}  // namespace
}  // namespace qdx
