// Frames and bulk transfers of the debug interfaces on USB: commands on pipe 2, replies on pipe
// 0x81. A payload travels in a plain frame (markers, big-endian length, payload; 256 or 1280
// bytes, the long one in one transfer or five by product id), with the alternate markers for
// device releases 0x0910-0x0912, or behind a 32-byte header for releases 0x0913-0x0939.
//
// Bounded both ways: a payload too long for its frame is refused (nothing is sent), and a reply
// longer than the caller's buffer fails the transfer (nothing is written).
#pragma once

#include <cstdint>
#include <span>

#include "link/usb_devices.h"
#include "platform/usb_kit_api.h"

namespace qdx {

inline constexpr std::size_t kUsbFrameBufferBytes = 16384;
inline constexpr std::size_t kUsbShortFrame = 256;
inline constexpr std::size_t kUsbLongFrame = 1280;
inline constexpr std::size_t kUsbShortPayloadMax = 252;
inline constexpr std::size_t kUsbLongPayloadMax = 1276;
inline constexpr std::size_t kUsbHeaderBytes = 32;
inline constexpr std::uint32_t kUsbWriteTimeoutMs = 5000;

// To and from the selected device of the open list; false when nothing is selected.
bool usb_write_selected(std::span<const std::uint8_t> payload);
bool usb_read_selected(std::span<std::uint8_t> buffer, std::uint32_t& length,
                       std::uint32_t timeout_ms);
// 0 while nothing is selected.
std::uint32_t usb_last_status();
void usb_clear_last_status();

bool usb_write_frame(const usb_device_record* record, std::span<const std::uint8_t> payload);
bool usb_read_frame(const usb_device_record* record, std::span<std::uint8_t> buffer,
                    std::uint32_t& length, std::uint32_t timeout_ms);
usbkit::status_t usb_write_header32(const usb_device_record* record,
                                    std::span<const std::uint8_t> payload,
                                    std::uint32_t timeout_ms);
usbkit::status_t usb_read_header32(const usb_device_record* record,
                                   std::span<std::uint8_t> buffer, std::uint32_t& length,
                                   std::uint32_t timeout_ms);

// The identification exchange of the attach callback (the kit's thread): standard markers,
// whole frames in one transfer, no trace lines, the last status untouched.
bool usb_ident_send(usbkit::device_handle_t device, std::uint16_t product_id,
                    std::span<const std::uint8_t> payload);
bool usb_ident_receive(usbkit::device_handle_t device, std::uint16_t product_id,
                       std::span<std::uint8_t> buffer, std::uint32_t timeout_ms,
                       std::uint32_t& length);

// One transfer, failures other than a time-out retried within the time-out.
usbkit::status_t usb_bulk_transfer_retry(usbkit::device_handle_t device, std::uint32_t pipe,
                                         std::uint32_t read_flag, std::uint32_t options,
                                         void* buffer, std::uint32_t size,
                                         std::uint32_t& transferred, std::uint32_t timeout_ms);
usbkit::status_t usb_bulk_write_once(const usb_device_record* record, void* buffer,
                                     std::uint32_t size, std::uint32_t timeout_ms,
                                     std::uint32_t& transferred);
usbkit::status_t usb_bulk_read_once(const usb_device_record* record, void* buffer,
                                    std::uint32_t size, std::uint32_t timeout_ms,
                                    std::uint32_t& transferred);

void usb_frames_init();
void usb_frames_fini();

}  // namespace qdx
