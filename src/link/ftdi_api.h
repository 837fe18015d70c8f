// The entries of the FTDI pod library as this system calls them, and the values it relies on.
// Our own libraries of that name (the libftdi1 backend in drivers/, the simulator in sim/)
// implement exactly this face.
#pragma once

#include <cstdint>

namespace qdx::ftdi_api {

using ft_status = std::uint32_t;
using ft_handle = void*;

inline constexpr ft_status kOk = 0;
inline constexpr ft_status kInvalidHandle = 1;
inline constexpr ft_status kDeviceNotFound = 2;
inline constexpr ft_status kDeviceNotOpened = 3;
inline constexpr ft_status kIoError = 4;
inline constexpr ft_status kInvalidParameter = 6;
inline constexpr ft_status kNotSupported = 17;
// This system's own answer for a call into a library that is not loaded.
inline constexpr ft_status kLibraryNotLoaded = 7;

// FT_ListDevices: the number of devices into *arg1; or, by index (arg1 holds the index), the
// device's serial number or description as zero-terminated text into arg2.
inline constexpr std::uint32_t kListNumberOnly = 0x80000000u;
inline constexpr std::uint32_t kListByIndexSerial = 0x40000001u;
inline constexpr std::uint32_t kListByIndexDescription = 0x40000002u;
// The longest text a by-index listing writes, its zero included.
inline constexpr std::uint32_t kListTextBytes = 64;
// FT_OpenEx: arg is the serial number text.
inline constexpr std::uint32_t kOpenBySerialNumber = 1;
// FT_Purge masks.
inline constexpr std::uint32_t kPurgeReceive = 1;
inline constexpr std::uint32_t kPurgeTransmit = 2;

extern "C" {
using FT_Open_fn = ft_status (*)(int device, ft_handle* handle);
using FT_OpenEx_fn = ft_status (*)(void* arg, std::uint32_t flags, ft_handle* handle);
using FT_Close_fn = ft_status (*)(ft_handle handle);
using FT_Read_fn = ft_status (*)(ft_handle handle, void* buffer, std::uint32_t count,
                                 std::uint32_t* moved);
using FT_Write_fn = ft_status (*)(ft_handle handle, void* buffer, std::uint32_t count,
                                  std::uint32_t* moved);
using FT_SetBaudRate_fn = ft_status (*)(ft_handle handle, std::uint32_t baud);
using FT_SetDataCharacteristics_fn = ft_status (*)(ft_handle handle, std::uint8_t bits,
                                                   std::uint8_t stop_bits, std::uint8_t parity);
using FT_SetFlowControl_fn = ft_status (*)(ft_handle handle, std::uint16_t mode,
                                           std::uint8_t xon, std::uint8_t xoff);
using FT_ResetDevice_fn = ft_status (*)(ft_handle handle);
using FT_SetDtr_fn = ft_status (*)(ft_handle handle);
using FT_ClrDtr_fn = ft_status (*)(ft_handle handle);
using FT_SetRts_fn = ft_status (*)(ft_handle handle);
using FT_ClrRts_fn = ft_status (*)(ft_handle handle);
using FT_GetModemStatus_fn = ft_status (*)(ft_handle handle, std::uint32_t* status);
using FT_SetChars_fn = ft_status (*)(ft_handle handle, std::uint8_t event, std::uint8_t event_on,
                                     std::uint8_t error, std::uint8_t error_on);
using FT_Purge_fn = ft_status (*)(ft_handle handle, std::uint32_t mask);
using FT_SetTimeouts_fn = ft_status (*)(ft_handle handle, std::uint32_t read_ms,
                                        std::uint32_t write_ms);
using FT_GetQueueStatus_fn = ft_status (*)(ft_handle handle, std::uint32_t* waiting);
using FT_ListDevices_fn = ft_status (*)(void* arg1, void* arg2, std::uint32_t flags);
using FT_EE_UARead_fn = ft_status (*)(ft_handle handle, std::uint8_t* data, std::uint32_t length,
                                      std::uint32_t* moved);
using FT_EE_UAWrite_fn = ft_status (*)(ft_handle handle, std::uint8_t* data,
                                       std::uint32_t length);
using FT_EE_Program_fn = ft_status (*)(ft_handle handle, void* data);
using FT_EE_Read_fn = ft_status (*)(ft_handle handle, void* data);
using FT_SetLatencyTimer_fn = ft_status (*)(ft_handle handle, std::uint8_t milliseconds);
}

}  // namespace qdx::ftdi_api
