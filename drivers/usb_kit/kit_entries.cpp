// The USB driver kit over libusb-1.0, built as "TKUSBMGR2.DLL" and installed beside the library
// so that a user on Linux reaches a real pod: the six entries the library calls, over one
// kit_core on the libusb bus, and the other entries present and answering "not supported".
#include <exception>
#include <new>

#include "kit_core.h"
#include "libusb_backend.h"

namespace {

using namespace qdx;

// Made at the first call and never destroyed: the kit's threads may outlive the host's exit
// handlers.
usbkit::kit_core& kit() {
  static usbkit::kit_core* core = new usbkit::kit_core(*new usbkit::libusb_backend());
  return *core;
}

// No exception leaves an entry.
template <typename Call>
usbkit::status_t guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return usbkit::kUsbKitInsufficientResources;
  } catch (const std::exception&) {
    return usbkit::kUsbKitFailed;
  }
}

}  // namespace

#define KIT_ENTRY extern "C" __attribute__((visibility("default")))

KIT_ENTRY usbkit::status_t WDU_Init(usbkit::driver_handle_t* out_driver,
                                    const usbkit::match_entry* tables, std::uint32_t table_count,
                                    const usbkit::event_table* events, std::uint32_t options) {
  return guarded([&] { return kit().init(out_driver, tables, table_count, events, options); });
}

KIT_ENTRY void WDU_Uninit(usbkit::driver_handle_t driver) {
  guarded([&] {
    kit().uninit(driver);
    return usbkit::kUsbKitSuccess;
  });
}

KIT_ENTRY usbkit::status_t WDU_SetInterface(usbkit::device_handle_t device,
                                            std::uint32_t interface_number,
                                            std::uint32_t alternate_setting) {
  return guarded([&] { return kit().set_interface(device, interface_number, alternate_setting); });
}

KIT_ENTRY usbkit::status_t WDU_ResetPipe(usbkit::device_handle_t device, std::uint32_t pipe) {
  return guarded([&] { return kit().reset_pipe(device, pipe); });
}

KIT_ENTRY usbkit::status_t WDU_TransferBulk(usbkit::device_handle_t device, std::uint32_t pipe,
                                            std::uint32_t read_flag, std::uint32_t,
                                            void* buffer, std::uint32_t size,
                                            std::uint32_t* transferred,
                                            std::uint32_t timeout_ms) {
  return guarded([&] {
    return kit().transfer_bulk(device, pipe, read_flag, buffer, size, transferred, timeout_ms);
  });
}

KIT_ENTRY const char* Stat2Str(usbkit::status_t status) {
  return usbkit::kit_status_text(status);
}

#define UNUSED_ENTRY(name) \
  KIT_ENTRY usbkit::status_t name() { return usbkit::kUsbKitNotSupported; }

UNUSED_ENTRY(WD_DriverName)
UNUSED_ENTRY(EventRegister)
UNUSED_ENTRY(EventUnregister)
UNUSED_ENTRY(EventAlloc)
UNUSED_ENTRY(EventFree)
UNUSED_ENTRY(EventDup)
UNUSED_ENTRY(WDU_GetDeviceInfo)
UNUSED_ENTRY(WDU_ResetDevice)
UNUSED_ENTRY(WDU_Wakeup)
UNUSED_ENTRY(WDU_Transfer)
UNUSED_ENTRY(WDU_HaltTransfer)
UNUSED_ENTRY(WDU_TransferDefaultPipe)
UNUSED_ENTRY(WDU_TransferIsoch)
UNUSED_ENTRY(WDU_TransferInterrupt)
UNUSED_ENTRY(ThreadStart)
UNUSED_ENTRY(ThreadWait)
UNUSED_ENTRY(OsEventCreate)
UNUSED_ENTRY(OsEventClose)
UNUSED_ENTRY(OsEventWait)
UNUSED_ENTRY(OsEventSignal)
UNUSED_ENTRY(FreeDllPtr)
UNUSED_ENTRY(WDU_StreamOpen)
UNUSED_ENTRY(WDU_StreamClose)
UNUSED_ENTRY(WDU_StreamFlush)
UNUSED_ENTRY(WDU_StreamRead)
UNUSED_ENTRY(WDU_StreamWrite)
UNUSED_ENTRY(WDU_StreamStart)
UNUSED_ENTRY(WDU_StreamStop)
UNUSED_ENTRY(WDU_StreamGetStatus)
