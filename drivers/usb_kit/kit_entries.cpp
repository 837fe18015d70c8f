// The USB driver kit over libusb-1.0, built as "TKUSBMGR2.DLL" and installed beside the library
// so that a user on Linux reaches a real pod: the six entries the library calls, over one
// kit_core on the libusb bus, and the other entries present and answering "not supported".
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "kit_core.h"
#include "libusb_backend.h"

namespace {

using namespace qdx;

// One registration at a time, made by WDU_Init and ended by WDU_Uninit. The library calls the
// other entries only in between (the attach callbacks' calls run on the kit's thread, which
// WDU_Uninit stops first).
struct registration {
  usbkit::libusb_backend bus;
  usbkit::kit_core core{bus};
};
std::mutex g_registering;
std::atomic<registration*> g_registration{nullptr};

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
  return guarded([&] {
    std::lock_guard<std::mutex> hold(g_registering);
    if (g_registration.load() != nullptr) return usbkit::kUsbKitFailed;
    auto* r = new registration();
    usbkit::status_t status = r->core.init(out_driver, tables, table_count, events, options);
    if (status == usbkit::kUsbKitSuccess) {
      g_registration.store(r);
    } else {
      delete r;
    }
    return status;
  });
}

KIT_ENTRY void WDU_Uninit(usbkit::driver_handle_t driver) {
  guarded([&] {
    std::lock_guard<std::mutex> hold(g_registering);
    registration* r = g_registration.load();
    // From inside a callback the registration cannot end: its own thread would have to wait
    // for itself.
    if (r != nullptr && r->core.uninit(driver)) {
      g_registration.store(nullptr);
      delete r;
    }
    return usbkit::kUsbKitSuccess;
  });
}

KIT_ENTRY usbkit::status_t WDU_SetInterface(usbkit::device_handle_t device,
                                            std::uint32_t interface_number,
                                            std::uint32_t alternate_setting) {
  return guarded([&] {
    registration* r = g_registration.load();
    return r ? r->core.set_interface(device, interface_number, alternate_setting)
             : usbkit::kUsbKitInvalidHandle;
  });
}

KIT_ENTRY usbkit::status_t WDU_ResetPipe(usbkit::device_handle_t device, std::uint32_t pipe) {
  return guarded([&] {
    registration* r = g_registration.load();
    return r ? r->core.reset_pipe(device, pipe) : usbkit::kUsbKitInvalidHandle;
  });
}

KIT_ENTRY usbkit::status_t WDU_TransferBulk(usbkit::device_handle_t device, std::uint32_t pipe,
                                            std::uint32_t read_flag, std::uint32_t, void* buffer,
                                            std::uint32_t size, std::uint32_t* transferred,
                                            std::uint32_t timeout_ms) {
  return guarded([&] {
    if (transferred != nullptr) *transferred = 0;
    registration* r = g_registration.load();
    return r ? r->core.transfer_bulk(device, pipe, read_flag, buffer, size, transferred, timeout_ms)
             : usbkit::kUsbKitInvalidHandle;
  });
}

KIT_ENTRY const char* Stat2Str(usbkit::status_t status) {
  return usbkit::kit_status_text(status);
}

QDX_USB_KIT_UNUSED_REQUIRED_ENTRIES(QDX_USB_KIT_UNUSED_ENTRY)
QDX_USB_KIT_OPTIONAL_ENTRIES(QDX_USB_KIT_UNUSED_ENTRY)
