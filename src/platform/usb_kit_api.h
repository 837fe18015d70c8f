// The C face of the USB driver kit: the shared object the library loads at run time by file name
// and calls only through entries resolved by name. Two kits implement it: the simulated one in
// sim/usbkit (tests) and the one over libusb in drivers/usb_kit (users); a fuzz target's stand-in
// in fuzz/stand_ins is a third. All include this header; the library never links against them.
//
// Handles are 32-bit numbers the kit hands out (0 = none). Every call answers a 32-bit status:
// 0 is success, kUsbKitTimeout a transfer whose time-out expired; any other value is a failure
// whose text Stat2Str gives.
#pragma once

#include <cstdint>

namespace qdx::usbkit {

using status_t = std::uint32_t;
using driver_handle_t = std::uint32_t;
using device_handle_t = std::uint32_t;

inline constexpr status_t kUsbKitSuccess = 0;
inline constexpr status_t kUsbKitInvalidHandle = 0x20000001;
inline constexpr status_t kUsbKitNotSupported = 0x20000002;
inline constexpr status_t kUsbKitInvalidParameter = 0x20000003;
inline constexpr status_t kUsbKitDeviceGone = 0x20000004;
inline constexpr status_t kUsbKitStall = 0x20000005;
inline constexpr status_t kUsbKitInsufficientResources = 0x20000006;
inline constexpr status_t kUsbKitFailed = 0x20000007;
inline constexpr status_t kUsbKitTimeout = 0x20000015;

// The text both kits' Stat2Str give for a status.
inline const char* kit_status_text(status_t status) {
  switch (status) {
    case kUsbKitSuccess: return "Success";
    case kUsbKitInvalidHandle: return "Invalid handle";
    case kUsbKitNotSupported: return "Not supported";
    case kUsbKitInvalidParameter: return "Invalid parameter";
    case kUsbKitDeviceGone: return "Device was unplugged";
    case kUsbKitStall: return "Pipe stalled";
    case kUsbKitInsufficientResources: return "Insufficient resources";
    case kUsbKitFailed: return "USB transfer failed";
    case kUsbKitTimeout: return "Time-out expired";
    default: return "Unrecognised error";
  }
}

// The vendor id the maker's interfaces present: pods, programmers, trace pods and embedded
// adapters alike.
inline constexpr std::uint16_t kMakerVendorId = 0x2F5D;

// Pipe numbers: bit 7 marks the IN direction.
inline constexpr std::uint32_t kPipeBulkOut = 0x02;
inline constexpr std::uint32_t kPipeBulkIn = 0x81;

// One entry of the match table: 0 in a field matches anything. Ten bytes as the kit reads them.
#pragma pack(push, 1)
struct match_entry {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::uint8_t device_class;
  std::uint8_t device_subclass;
  std::uint8_t interface_class;
  std::uint8_t interface_subclass;
  std::uint8_t interface_protocol;
  std::uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(match_entry) == 10);

struct device_descriptor {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::uint16_t bcd_device;
  std::uint8_t device_class;
  std::uint8_t configuration_count;
};

struct alternate_setting {
  std::uint8_t interface_number;
  std::uint8_t alternate_setting;
  std::uint8_t interface_class;
  std::uint8_t endpoint_count;
};

struct interface_info {
  const alternate_setting* alternate_settings;
  std::uint32_t alternate_setting_count;
  // The setting in force; null when none has been selected.
  const alternate_setting* active_setting;
};

// What the attach callback is told about a device. Valid only during the callback.
struct device_info {
  device_descriptor descriptor;
  const interface_info* interfaces;
  std::uint32_t interface_count;
  // The interface being attached, alone, with its alternate setting in force: each interface
  // of a device is offered to the attach callback on its own.
  const interface_info* const* active_interfaces;
  std::uint32_t active_interface_count;
};

// Nonzero takes the device.
using attach_callback = int (*)(device_handle_t device, const device_info* info, void* context);
using detach_callback = void (*)(device_handle_t device, void* context);
using power_callback = int (*)(device_handle_t device, std::uint32_t power_state, void* context);

struct event_table {
  attach_callback attach;
  detach_callback detach;
  power_callback power_change;
  void* context;
};

// Deliver attach events for devices already present as well as those plugged in later.
inline constexpr std::uint32_t kInitOptionAttachPresent = 1;

// The entries the library calls. The other entries of the kit are resolved only so that a kit
// without them is refused; they take no arguments here and answer kUsbKitNotSupported.
using WDU_Init_fn = status_t (*)(driver_handle_t* out_driver, const match_entry* tables,
                                 std::uint32_t table_count, const event_table* events,
                                 std::uint32_t options);
using WDU_Uninit_fn = void (*)(driver_handle_t driver);
using WDU_SetInterface_fn = status_t (*)(device_handle_t device, std::uint32_t interface_number,
                                         std::uint32_t alternate_setting);
using WDU_ResetPipe_fn = status_t (*)(device_handle_t device, std::uint32_t pipe);
// read_flag 1 reads (IN), 0 writes. Blocks until done, failed or timed out.
using WDU_TransferBulk_fn = status_t (*)(device_handle_t device, std::uint32_t pipe,
                                         std::uint32_t read_flag, std::uint32_t options,
                                         void* buffer, std::uint32_t size,
                                         std::uint32_t* bytes_transferred,
                                         std::uint32_t timeout_ms);
using Stat2Str_fn = const char* (*)(status_t status);
using unused_entry_fn = status_t (*)();

// The entries the library resolves but never calls, as each kit defines them: the required ones,
// then the optional ones.
#define QDX_USB_KIT_UNUSED_REQUIRED_ENTRIES(X)                                                   \
  X(EventRegister) X(EventUnregister) X(EventAlloc) X(EventFree) X(EventDup)                    \
  X(WDU_GetDeviceInfo) X(WDU_ResetDevice) X(WDU_Wakeup) X(WDU_Transfer) X(WDU_HaltTransfer)     \
  X(WDU_TransferDefaultPipe) X(WDU_TransferIsoch) X(WDU_TransferInterrupt) X(ThreadStart)      \
  X(ThreadWait) X(OsEventCreate) X(OsEventClose) X(OsEventWait) X(OsEventSignal) X(FreeDllPtr)
#define QDX_USB_KIT_OPTIONAL_ENTRIES(X)                                                          \
  X(WD_DriverName) X(WDU_StreamOpen) X(WDU_StreamClose) X(WDU_StreamFlush) X(WDU_StreamRead)    \
  X(WDU_StreamWrite) X(WDU_StreamStart) X(WDU_StreamStop) X(WDU_StreamGetStatus)
#define QDX_USB_KIT_UNUSED_ENTRY(name)                                                           \
  extern "C" __attribute__((visibility("default"))) qdx::usbkit::status_t name() {              \
    return qdx::usbkit::kUsbKitNotSupported;                                                    \
  }

}  // namespace qdx::usbkit
