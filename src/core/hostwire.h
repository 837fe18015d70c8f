// Hostwire: dialogs the library needs are shown by the host. A request frame is built into an
// 8192-byte buffer, handed to the host's exchange function, and the host answers at once with a
// reply frame. All multi-byte fields are big-endian.
//
// Request: AA 55 01, u32 total length, u32 sequence, three u32 zeros, then the payload (request
// code u16, version u16, fields). Reply: BB 66 01, u32 total length (11..8191), the request's
// sequence bytes complemented, three u32 words, payload.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::size_t kHostwireHeaderSize = 23;

enum hostwire_request_code : std::uint16_t {
  hw_power_dialog = 2,
  hw_message_dialog = 4,
  hw_firmware_progress = 7,
  hw_connection_assistant = 17,
};

// Both ask whether the host offers the link.
bool hostwire_connect();
bool hostwire_available();

// Starts a new request: the 23 header bytes, fill count 23.
void hostwire_begin();
// Each is false, and the frame will not be sent, once a byte does not fit.
bool hostwire_put8(std::uint8_t value);
bool hostwire_put16(std::uint16_t value);
bool hostwire_put32(std::uint32_t value);
bool hostwire_put_string(std::string_view text);
bool hostwire_put_bool(bool value);

// Sends the request and checks the reply; true when a well-formed reply to it came back.
bool TK_Hostwire_Transmit();
// Checks the last reply again and rewinds to the start of its payload.
bool hostwire_check_reply();

// Reads from the reply's payload; false and 0 (or an empty text) when the reply failed its check
// or ends before the field does.
bool hostwire_get8(std::uint8_t& value);
bool hostwire_get16(std::uint16_t& value);
bool hostwire_get32(std::uint32_t& value);
// A string longer than max is cut, the rest of its characters still being consumed.
bool hostwire_get_string(short_string& text, std::size_t max = short_string::capacity);
bool hostwire_get_bool(bool& value);

// Kind 0 power down, 1 power up, 2 power cycle; 1 when the user confirmed, anything else means
// not done. A power cycle goes to the shared record's power-cycle function when the shared record
// is there (2 without one); its answer 2 (abandoned) ends the current export through
// terminate_program.
std::int32_t show_power_dialog(std::int32_t kind);

// The request as built so far, and the sequence number of the last one sent.
std::span<const std::uint8_t> hostwire_request_bytes();
std::uint32_t hostwire_sequence();

void hostwire_init();
void hostwire_fini();

}  // namespace qdx
