// FTDI pods: USB pods built on an FTDI USB-to-serial chip, reached through the FTDI library
// "ZIVIVO1.dll", loaded at start-up from the library's own directory, else by name. The pod
// packet protocol travels over them as a plain byte stream: the whole frame is written and the
// reply bytes are read back. The unit is the port driver's FTDI pod list.
//
// Every call into the library goes through a table of entries resolved by name; while the
// library is not usable each wrapper answers kLibraryNotLoaded (7) without calling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::string_view kFtdiLibraryFile = "ZIVIVO1.dll";
inline constexpr std::int32_t kFtdiMaxPods = 19;
// The listing asks about at most this many devices: far more than any machine attaches, so a
// larger count comes from a broken library, and walking it would hold the port scan for minutes.
inline constexpr std::int32_t kFtdiMaxListedDevices = 1024;
// Serial numbers and descriptions are kept to this many characters.
inline constexpr std::size_t kFtdiTextMax = 49;
// The port scan lists only pods whose serial number and description begin with these.
inline constexpr std::string_view kFtdiScanSerialPrefix = "TKNOTSUPPORTED";
inline constexpr std::string_view kFtdiScanDescriptionPrefix = "TVK";
// Read and write time-outs and the latency of an opened pod.
inline constexpr std::uint32_t kFtdiTimeoutMs = 3000;
inline constexpr std::uint8_t kFtdiLatencyMs = 1;
// The pod settles this long after a flush before the next packet.
inline constexpr std::int32_t kFtdiFlushSettleUs = 200000;

bool ftdi_usable();
// Unloads, then loads `file` (a path or a bare name) and resolves every entry; true when the
// library is usable. A missing entry writes a status line and leaves it unusable.
bool ftdi_load_library(const std::string& file);
void ftdi_unload_library();
// The file the system mapped for the library, empty when none is loaded.
std::string ftdi_loaded_file();

// Lists the pods whose serial number and description begin with the prefixes (letter case
// aside), at most 19 among the first kFtdiMaxListedDevices devices; closes the open pod first.
void ftdi_build_device_list(std::string_view serial_prefix, std::string_view description_prefix);
bool ftdi_list_built();
// The pod count, building the list with the scan's prefixes when it was never built.
std::int32_t ftdi_device_count();
// Entry n (1..count) of the tables; empty outside.
short_string ftdi_serial_number(std::int32_t n);
short_string ftdi_description(std::int32_t n);

// Opens pod n (1..count) by its serial number with the time-outs and latency above.
bool ftdi_open_device(std::int32_t n);
void ftdi_close_device();
bool ftdi_device_open();
// Reset, both buffers purged, one byte of the user area read (and dropped).
void ftdi_reset();
std::int32_t ftdi_bytes_waiting();
std::uint32_t ftdi_write(std::span<const std::uint8_t> bytes);
std::uint32_t ftdi_read(std::span<std::uint8_t> into);
// The FT_STATUS of the last call, 0 = success.
std::uint32_t ftdi_last_status();

// The listing and opening calls. Device indices count from 0.
std::int32_t GetFTDeviceCount();
bool GetFTDeviceSerialNo(std::int32_t index, short_string& serial);
bool GetFTDeviceDescription(std::int32_t index, short_string& description);
bool Open_USB_Device_By_Serial_Number(std::string_view serial);

void ftdi_init();
void ftdi_fini();

}  // namespace qdx
