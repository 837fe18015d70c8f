// The C face of the serial-port library "tarvosk_serialcm2.dll", which the serial layer loads by
// name: the entry types the layer calls. The library (drivers/serialcm2) is our own, over POSIX
// termios; COM port n is the device named by the environment value QDX_COM<n>, else
// /dev/ttyS<n-1>.
#pragma once

#include <cstdint>

namespace qdx::platform {

inline constexpr const char* kSerialLibraryName = "tarvosk_serialcm2.dll";
// The read time-out counts in ticks of this many milliseconds.
inline constexpr std::int32_t kSerialTickMs = 55;

// AsyncStatus values.
inline constexpr std::int32_t kSerialStatusGood = 0;
inline constexpr std::int32_t kSerialStatusTimeout = 1;
inline constexpr std::int32_t kSerialStatusLineError = 2;
inline constexpr std::int32_t kSerialStatusNotOpen = 3;
// The line hung up (the device went away); every read and write fails at once until the port is
// opened again.
inline constexpr std::int32_t kSerialStatusHangUp = 4;

extern "C" {
using serial_init_port_fn = void (*)(std::uint16_t com_port, std::uint32_t baud, char parity,
                                     std::uint16_t data_bits, std::uint16_t stop_bits,
                                     std::uint16_t input_size, std::uint16_t output_size);
using serial_void_fn = void (*)();
using serial_get_char_timeout_fn = void (*)(std::uint8_t* out, std::uint16_t ticks);
using serial_put_char_fn = void (*)(std::uint8_t b);
using serial_delay_fn = void (*)(std::uint32_t milliseconds);
using serial_query_fn = std::int32_t (*)();
using serial_set_line_fn = void (*)(std::int32_t on);
}

}  // namespace qdx::platform
