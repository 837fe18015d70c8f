// The UDP transport of the HBX-class devices: requests, take-over requests, ACK, NAK and DATA
// datagrams with block numbers; the broadcast discovery on port 8738 and its device table; the
// device-info text; the probe after a reboot; binding to a network card; suspend and resume.
//
// Every wait has one deadline: datagrams that keep arriving (from anyone) never extend it, and
// the discovery's collection ends after kDiscoveryCollectLimitMs whatever still comes in. A
// reply is taken only from the address and port the request went to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::uint16_t hbx_udp_port = 8738;
inline constexpr std::uint16_t kUdpTypeRequest = 3;
inline constexpr std::uint16_t kUdpTypeAck = 4;
inline constexpr std::uint16_t kUdpTypeNak = 6;
inline constexpr std::uint16_t kUdpTypeTakeOver = 7;
inline constexpr std::uint16_t kUdpTypeData = 3;
inline constexpr std::size_t kUdpRequestHeader = 5;
inline constexpr std::size_t kUdpDataHeader = 6;
inline constexpr std::size_t kUdpReceiveBuffer = 2000;
inline constexpr std::int32_t kUdpAckWaitMs = 250;
inline constexpr std::int32_t kUdpDataWaitExtraMs = 200;
inline constexpr std::int32_t kDiscoveryWaitMs = 50;
inline constexpr std::int32_t kDiscoveryCollectLimitMs = 2000;
inline constexpr std::int32_t kMaxNetworkDevices = 100;
inline constexpr std::int32_t kDeviceTypeUnknown = 255;

// udp_send_await_* status
inline constexpr std::uint8_t kUdpStatusData = 0;
inline constexpr std::uint8_t kUdpStatusNoAck = 1;
inline constexpr std::uint8_t kUdpStatusRefused = 2;
inline constexpr std::uint8_t kUdpStatusNoData = 3;

struct hbx_device_info_record {
  std::int32_t device_type = kDeviceTypeUnknown;
  bounded_string<60> ip_address;
  bounded_string<120> device_name;
  bounded_string<120> info_text_4;
  std::uint8_t info_number_5 = 0;
  std::uint8_t info_number_6 = 0;
  bounded_string<60> info_text_7;
  bounded_string<60> info_text_8;
  bounded_string<60> target_family;
  bounded_string<60> mac_address;
  bounded_string<10> uptime_10;
  bounded_string<10> uptime_11;
  bounded_string<30> revision;
  bounded_string<5> info_text_15;
  bounded_string<30> info_text_13;
};

void clear_device_record(hbx_device_info_record& record);
// Reads a device-info text ("TVK,type,name,..."); a text without the prefix leaves the record
// untouched. Returns true when the record is of device type 0, whose family, MAC address and
// uptimes the caller asks the device for (the extra queries).
bool parse_device_info(std::string_view text, hbx_device_info_record& record);
// "01w01d", "07d23h", "00h05m".
short_string format_uptime(std::uint32_t seconds);

// What a received datagram is, for the transport and its fuzz target.
struct udp_reply_view {
  bool valid = false;  // at least 4 bytes
  std::uint16_t type = 0;
  std::uint16_t block = 0;
  // DATA only: the reply after the 6-byte header, empty for a datagram of 6 bytes or fewer.
  std::span<const std::uint8_t> data;
};
udp_reply_view decode_udp_reply(std::span<const std::uint8_t> datagram);

// Outcomes are the status codes above; the result is true for an ACK (await_ack) or DATA.
bool udp_send_await_ack(std::span<const std::uint8_t> command, std::uint8_t channel,
                        std::int32_t wait_ms, bool take_over, std::uint8_t& status);
// The DATA reply goes into `reply`; a reply longer than `reply` fails the exchange (status
// kUdpStatusNoData, reply_length 0).
bool udp_send_await_data(std::span<const std::uint8_t> command, std::uint8_t channel,
                         std::int32_t wait_ms, bool take_over, std::uint8_t& status,
                         std::span<std::uint8_t> reply, std::int32_t& reply_length);
bool hbx_data_received();

void udp_discovery_broadcast();
std::int32_t udp_discovery_collect();
// Records 1..hbx_device_count().
const hbx_device_info_record& hbx_device_table(std::int32_t index);
std::int32_t hbx_device_count();

bool udp_probe_server(std::int32_t wait_ms);
bool bind_network_card(std::string_view address);
// Falls back to any local address when the named one does not bind.
bool bind_network_card_with_fallback(std::string_view address);
short_string udp_bound_address();
std::uint16_t udp_local_port();
void udp_suspend();
void udp_resume();
bool udp_client_active();
void udp_set_target_address(std::string_view address);
short_string udp_target_address();
void udp_set_target_port(std::uint16_t port);
std::uint16_t udp_get_target_port();
std::uint16_t udp_block_number();
void udp_set_block_number(std::uint16_t block);
void udp_next_block();

void udp_transport_init();
void udp_transport_fini();

}  // namespace qdx
