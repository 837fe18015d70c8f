// The FTDI pod library of our own ("ZIVIVO1.dll") over libftdi1, so the system reaches a real
// FTDI pod on Linux. It offers the entries the system resolves; those it calls behave as the
// system relies on: listing by number and by index, opening by serial number, reads that wait
// up to the read time-out for all the bytes asked for, a receive-queue count, reset and purge.
// libftdi gives no queue count: the bytes a look at the queue fetched wait in the handle.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "link/ftdi_api.h"

#define QDX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace qdx::ftdi_api;

constexpr std::size_t kMaxOpenDevices = 16;
constexpr std::size_t kFetchBytes = 4096;
// libftdi chooses the FTDI chips it knows when no vendor and product are given.
constexpr int kAnyKnownChip = 0;
// D2XX flow-control modes carry the same values as the chip's own handshake bits.
constexpr std::uint16_t kFlowModeMask = 0x0F00;
constexpr std::uint8_t kDataBits7 = 7;
constexpr std::uint8_t kStopBits2 = 2;
constexpr std::uint8_t kLastParity = 4;

struct open_device {
  ftdi_context* context = nullptr;
  std::vector<std::uint8_t> pending;
  std::uint32_t read_timeout_ms = 0;
};

// Handles are checked against this table, so a stale or foreign one is refused.
std::array<open_device*, kMaxOpenDevices> open_devices{};

open_device* device(ft_handle handle) {
  if (!handle) return nullptr;
  for (open_device* d : open_devices) {
    if (d == handle) return d;
  }
  return nullptr;
}

// The devices libftdi finds, with a context of their own; released as a whole.
class device_list {
 public:
  device_list() : context_(ftdi_new()) {
    if (context_) count_ = ftdi_usb_find_all(context_, &list_, kAnyKnownChip, kAnyKnownChip);
  }
  ~device_list() {
    if (list_) ftdi_list_free(&list_);
    if (context_) ftdi_free(context_);
  }
  device_list(const device_list&) = delete;
  device_list& operator=(const device_list&) = delete;

  bool ok() const { return context_ && count_ >= 0; }
  std::uint32_t count() const { return ok() ? static_cast<std::uint32_t>(count_) : 0; }
  libusb_device* at(std::uint32_t index) const {
    ftdi_device_list* node = list_;
    for (std::uint32_t i = 0; node && i < index; ++i) node = node->next;
    return node ? node->dev : nullptr;
  }
  // Serial number (or description) of device `index` into `text` of `size` bytes.
  bool strings(std::uint32_t index, char* serial, int serial_size, char* description,
               int description_size) const {
    libusb_device* dev = at(index);
    return dev && ftdi_usb_get_strings(context_, dev, nullptr, 0, description, description_size,
                                       serial, serial_size) == 0;
  }

 private:
  ftdi_context* context_ = nullptr;
  ftdi_device_list* list_ = nullptr;
  int count_ = -1;
};

ft_status open_device_at(libusb_device* dev, ft_handle* handle) {
  std::size_t slot = 0;
  while (slot < kMaxOpenDevices && open_devices[slot]) ++slot;
  if (slot == kMaxOpenDevices) return kDeviceNotOpened;
  auto* d = new (std::nothrow) open_device;
  if (!d) return kDeviceNotOpened;
  d->context = ftdi_new();
  if (!d->context || ftdi_usb_open_dev(d->context, dev) != 0) {
    if (d->context) ftdi_free(d->context);
    delete d;
    return kDeviceNotOpened;
  }
  open_devices[slot] = d;
  *handle = d;
  return kOk;
}

ft_status result(int libftdi_result) {
  return libftdi_result < 0 ? kIoError : kOk;
}

// Fetches what the chip has received into the handle's waiting bytes.
bool fetch(open_device& d) {
  std::uint8_t chunk[kFetchBytes];
  int n = ftdi_read_data(d.context, chunk, sizeof chunk);
  if (n < 0) return false;
  d.pending.insert(d.pending.end(), chunk, chunk + n);
  return true;
}

}  // namespace

QDX_EXPORT ft_status FT_ListDevices(void* arg1, void* arg2, std::uint32_t flags) {
  device_list list;
  if (!list.ok()) return kIoError;
  if (flags == kListNumberOnly) {
    if (!arg1) return kInvalidParameter;
    *static_cast<std::uint32_t*>(arg1) = list.count();
    return kOk;
  }
  if (flags != kListByIndexSerial && flags != kListByIndexDescription) return kNotSupported;
  if (!arg2) return kInvalidParameter;
  auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg1));
  if (index >= list.count()) return kDeviceNotFound;
  char serial[kListTextBytes] = {};
  char description[kListTextBytes] = {};
  if (!list.strings(index, serial, sizeof serial, description, sizeof description)) {
    return kIoError;
  }
  const char* text = flags == kListByIndexSerial ? serial : description;
  std::size_t n = strnlen(text, kListTextBytes - 1);
  std::memcpy(arg2, text, n);
  static_cast<char*>(arg2)[n] = '\0';
  return kOk;
}

QDX_EXPORT ft_status FT_Open(int number, ft_handle* handle) {
  if (!handle || number < 0) return kInvalidParameter;
  device_list list;
  libusb_device* dev = list.ok() ? list.at(static_cast<std::uint32_t>(number)) : nullptr;
  return dev ? open_device_at(dev, handle) : kDeviceNotFound;
}

QDX_EXPORT ft_status FT_OpenEx(void* arg, std::uint32_t flags, ft_handle* handle) {
  if (!arg || !handle) return kInvalidParameter;
  if (flags != kOpenBySerialNumber) return kNotSupported;
  const char* wanted = static_cast<const char*>(arg);
  device_list list;
  for (std::uint32_t i = 0; i < list.count(); ++i) {
    char serial[kListTextBytes] = {};
    if (list.strings(i, serial, sizeof serial, nullptr, 0) && std::strcmp(serial, wanted) == 0) {
      return open_device_at(list.at(i), handle);
    }
  }
  return kDeviceNotFound;
}

QDX_EXPORT ft_status FT_Close(ft_handle handle) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  ftdi_usb_close(d->context);
  ftdi_free(d->context);
  std::replace(open_devices.begin(), open_devices.end(), d, static_cast<open_device*>(nullptr));
  delete d;
  return kOk;
}

QDX_EXPORT ft_status FT_Write(ft_handle handle, void* buffer, std::uint32_t count,
                              std::uint32_t* moved) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  if (!buffer || !moved) return kInvalidParameter;
  *moved = 0;
  int n = ftdi_write_data(d->context, static_cast<const unsigned char*>(buffer),
                          static_cast<int>(count));
  if (n < 0) return kIoError;
  *moved = static_cast<std::uint32_t>(n);
  return kOk;
}

QDX_EXPORT ft_status FT_Read(ft_handle handle, void* buffer, std::uint32_t count,
                             std::uint32_t* moved) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  if (!buffer || !moved) return kInvalidParameter;
  *moved = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d->read_timeout_ms);
  while (d->pending.size() < count) {
    if (!fetch(*d)) return kIoError;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  std::size_t n = std::min<std::size_t>(count, d->pending.size());
  std::copy_n(d->pending.begin(), n, static_cast<std::uint8_t*>(buffer));
  d->pending.erase(d->pending.begin(), d->pending.begin() + static_cast<std::ptrdiff_t>(n));
  *moved = static_cast<std::uint32_t>(n);
  return kOk;
}

QDX_EXPORT ft_status FT_GetQueueStatus(ft_handle handle, std::uint32_t* waiting) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  if (!waiting) return kInvalidParameter;
  if (!fetch(*d)) return kIoError;
  *waiting = static_cast<std::uint32_t>(d->pending.size());
  return kOk;
}

QDX_EXPORT ft_status FT_ResetDevice(ft_handle handle) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  d->pending.clear();
  return result(ftdi_usb_reset(d->context));
}

QDX_EXPORT ft_status FT_Purge(ft_handle handle, std::uint32_t mask) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  int r = 0;
  if (mask & kPurgeReceive) {
    d->pending.clear();
    r = std::min(r, ftdi_tciflush(d->context));
  }
  if (mask & kPurgeTransmit) r = std::min(r, ftdi_tcoflush(d->context));
  return result(r);
}

QDX_EXPORT ft_status FT_SetTimeouts(ft_handle handle, std::uint32_t read_ms,
                                    std::uint32_t write_ms) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  d->read_timeout_ms = read_ms;
  d->context->usb_read_timeout = static_cast<int>(std::min<std::uint32_t>(read_ms, 0x7FFFFFFF));
  d->context->usb_write_timeout = static_cast<int>(std::min<std::uint32_t>(write_ms, 0x7FFFFFFF));
  return kOk;
}

QDX_EXPORT ft_status FT_SetLatencyTimer(ft_handle handle, std::uint8_t milliseconds) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  return result(ftdi_set_latency_timer(d->context, milliseconds));
}

// libftdi knows no user area; the call makes the EEPROM round trip and reports no bytes.
QDX_EXPORT ft_status FT_EE_UARead(ft_handle handle, std::uint8_t* data, std::uint32_t,
                                  std::uint32_t* moved) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  if (!data || !moved) return kInvalidParameter;
  *moved = 0;
  unsigned short word = 0;
  return result(ftdi_read_eeprom_location(d->context, 0, &word));
}

// EEPROM writes would change the pod for good; this library never offers them.
QDX_EXPORT ft_status FT_EE_UAWrite(ft_handle handle, std::uint8_t*, std::uint32_t) {
  return device(handle) ? kNotSupported : kInvalidHandle;
}
QDX_EXPORT ft_status FT_EE_Program(ft_handle handle, void*) {
  return device(handle) ? kNotSupported : kInvalidHandle;
}
QDX_EXPORT ft_status FT_EE_Read(ft_handle handle, void*) {
  return device(handle) ? kNotSupported : kInvalidHandle;
}

QDX_EXPORT ft_status FT_SetBaudRate(ft_handle handle, std::uint32_t baud) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  return result(ftdi_set_baudrate(d->context, static_cast<int>(std::min<std::uint32_t>(baud, 0x7FFFFFFF))));
}

QDX_EXPORT ft_status FT_SetDataCharacteristics(ft_handle handle, std::uint8_t bits,
                                               std::uint8_t stop_bits, std::uint8_t parity) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  if (parity > kLastParity) return kInvalidParameter;
  return result(ftdi_set_line_property(d->context, bits == kDataBits7 ? BITS_7 : BITS_8,
                                       stop_bits == kStopBits2 ? STOP_BIT_2 : STOP_BIT_1,
                                       static_cast<ftdi_parity_type>(parity)));
}

QDX_EXPORT ft_status FT_SetFlowControl(ft_handle handle, std::uint16_t mode, std::uint8_t,
                                       std::uint8_t) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  return result(ftdi_setflowctrl(d->context, mode & kFlowModeMask));
}

QDX_EXPORT ft_status FT_SetDtr(ft_handle handle) {
  open_device* d = device(handle);
  return d ? result(ftdi_setdtr(d->context, 1)) : kInvalidHandle;
}
QDX_EXPORT ft_status FT_ClrDtr(ft_handle handle) {
  open_device* d = device(handle);
  return d ? result(ftdi_setdtr(d->context, 0)) : kInvalidHandle;
}
QDX_EXPORT ft_status FT_SetRts(ft_handle handle) {
  open_device* d = device(handle);
  return d ? result(ftdi_setrts(d->context, 1)) : kInvalidHandle;
}
QDX_EXPORT ft_status FT_ClrRts(ft_handle handle) {
  open_device* d = device(handle);
  return d ? result(ftdi_setrts(d->context, 0)) : kInvalidHandle;
}

QDX_EXPORT ft_status FT_GetModemStatus(ft_handle handle, std::uint32_t* status) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  if (!status) return kInvalidParameter;
  unsigned short s = 0;
  int r = ftdi_poll_modem_status(d->context, &s);
  *status = s;
  return result(r);
}

QDX_EXPORT ft_status FT_SetChars(ft_handle handle, std::uint8_t event, std::uint8_t event_on,
                                 std::uint8_t error, std::uint8_t error_on) {
  open_device* d = device(handle);
  if (!d) return kInvalidHandle;
  int r = std::min(ftdi_set_event_char(d->context, event, event_on),
                   ftdi_set_error_char(d->context, error, error_on));
  return result(r);
}
