// The serial library layer: loads "tarvosk_serialcm2.dll" by name at its first use, resolves its
// 58 entries (a library lacking any is not used) and wraps the fourteen the system calls. While
// the library is not ready every wrapper does nothing and answers its default: no byte, status
// 0, the port closed, the transmitter empty. RTS and DTR asked for before the load are kept and
// applied right after the port opens.
#pragma once

#include <cstdint>
#include <string>

namespace qdx {

// The 58 entry names, in the order they are resolved.
inline constexpr std::size_t kSerialEntryCount = 58;
extern const char* const kSerialEntryNames[kSerialEntryCount];

bool serial_port_ensure_loaded();
// Loads the library from `path`; true when every entry was found.
bool serial_port_load(const std::string& path);
void serial_port_unload();
bool serial_library_ready();
bool serial_load_failed();
// The path last handed to the loader.
std::string serial_library_path();

void serial_init_port(std::uint16_t com_port, std::uint32_t baud, char parity,
                      std::uint16_t data_bits, std::uint16_t stop_bits, std::uint16_t input_size,
                      std::uint16_t output_size);
void serial_done_port();
// Waits at most `ticks` ticks of 55 ms; a time-out shows in serial_async_status.
void serial_get_char_timeout(std::uint8_t& out, std::uint16_t ticks);
void serial_put_char(std::uint8_t b);
void serial_delay(std::uint32_t milliseconds);
bool serial_transmitter_empty();
bool serial_char_ready();
void serial_flush_in();
void serial_flush_out();
void serial_set_rts(bool on);
void serial_set_dtr(bool on);
bool serial_is_port_open();
void serial_process();
std::int32_t serial_async_status();

void serial_port_init();
void serial_port_fini();

}  // namespace qdx
