/*
 * Implements the kit's bus backend over one libusb context. start() opens the context, registers
 * for hot-plug events and starts a thread that pumps libusb's event handling; device events pass
 * from on_hotplug through told() to the bus_events receiver. Teardown has two steps: stop_events()
 * ends the callbacks and the thread, then shutdown() frees the context, so the caller can still
 * close handles in between. The remaining calls cast the opaque bus_device and bus_handle back to
 * libusb's types and turn its error codes into kit statuses.
 */
#include "libusb_backend.h"

#include <libusb.h>

namespace qdx::usbkit {

namespace {

constexpr int kEventPollMs = 100;

// Codes without a case of their own, such as LIBUSB_ERROR_ACCESS or LIBUSB_ERROR_BUSY, come out as
// kUsbKitFailed.
status_t status_of(int error) {
  switch (error) {
    case LIBUSB_SUCCESS:
      return kUsbKitSuccess;
    case LIBUSB_ERROR_TIMEOUT:
      return kUsbKitTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
      return kUsbKitDeviceGone;
    case LIBUSB_ERROR_PIPE:
      return kUsbKitStall;
    case LIBUSB_ERROR_INVALID_PARAM:
      return kUsbKitInvalidParameter;
    case LIBUSB_ERROR_NO_MEM:
      return kUsbKitInsufficientResources;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return kUsbKitNotSupported;
    default:
      return kUsbKitFailed;
  }
}

libusb_device* device_of(bus_device d) {
  return static_cast<libusb_device*>(d);
}

libusb_device_handle* handle_of(bus_handle h) {
  return static_cast<libusb_device_handle*>(h);
}

// Returning 0 keeps the callback registered; libusb drops a hot-plug callback that returns 1.
int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                           void* backend) {
  static_cast<libusb_backend*>(backend)->told(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;
}

}  // namespace

// Takes a reference before passing the device on, because libusb's own may end once the callback
// returns or the device list is freed.
void libusb_backend::told(void* device, bool arrived) {
  libusb_ref_device(device_of(device));
  if (arrived) {
    events_->arrived(device);
  } else {
    events_->left(device);
  }
}

status_t libusb_backend::start(bus_events& events, std::uint16_t vendor_id, bool present) {
  int error = libusb_init(&context_);
  if (error != 0) {
    // A null context makes stop_events() and shutdown() do nothing to libusb after a failed start.
    context_ = nullptr;
    return status_of(error);
  }
  // Must be set before the registration below, which can call told() before it returns.
  events_ = &events;
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
    // With ENUMERATE, the devices present now are told from inside the registration.
    error = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        present ? LIBUSB_HOTPLUG_ENUMERATE : static_cast<libusb_hotplug_flag>(0),
        vendor_id != 0 ? vendor_id : LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, this, &hotplug_);
    hotplug_registered_ = error == 0;
  } else if (present) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < n; ++i) told(list[i], true);
    // The 1 drops the list's reference on each device; the one taken in told() remains.
    if (n >= 0) libusb_free_device_list(list, 1);
  }
  pumping_ = true;
  pump_ = std::thread([this] {
    while (pumping_) {
      // 100 ms, written as 100000 microseconds, bounds each wait so that pumping_ is looked at
      // again even on a quiet bus.
      timeval tv{0, kEventPollMs * 1000};
      libusb_handle_events_timeout_completed(context_, &tv, nullptr);
    }
  });
  return kUsbKitSuccess;
}

void libusb_backend::stop_events() {
  if (context_ == nullptr) return;
  if (hotplug_registered_) libusb_hotplug_deregister_callback(context_, hotplug_);
  hotplug_registered_ = false;
  // Cleared before the interrupt: a pump woken while the flag was still true would go back to
  // waiting, and the join would last until that wait ran out.
  pumping_ = false;
  libusb_interrupt_event_handler(context_);
  if (pump_.joinable()) pump_.join();
}

void libusb_backend::shutdown() {
  if (context_ != nullptr) libusb_exit(context_);
  context_ = nullptr;
  events_ = nullptr;
}

void libusb_backend::ref(bus_device device) {
  libusb_ref_device(device_of(device));
}

void libusb_backend::unref(bus_device device) {
  libusb_unref_device(device_of(device));
}

// On false, out is not fully filled: the descriptor may already be new while the settings are
// still the old ones. A device without an active configuration ends this way.
bool libusb_backend::describe(bus_device device, bus_device_description& out) {
  libusb_device_descriptor d{};
  if (libusb_get_device_descriptor(device_of(device), &d) != 0) return false;
  out.descriptor = {d.idVendor, d.idProduct, d.bcdDevice, d.bDeviceClass, d.bNumConfigurations};
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device_of(device), &config) != 0) return false;
  out.settings.clear();
  // Flattens the settings into one list, interface by interface. Interface 0 with two settings and
  // interface 1 with one give three entries, told apart by their interface number.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& in = config->interface[i];
    for (int a = 0; a < in.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = in.altsetting[a];
      out.settings.push_back(
          {alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass, alt.bNumEndpoints});
    }
  }
  libusb_free_config_descriptor(config);
  return true;
}

status_t libusb_backend::open(bus_device device, bus_handle& out) {
  libusb_device_handle* handle = nullptr;
  int error = libusb_open(device_of(device), &handle);
  if (error != 0) return status_of(error);
  // libusb then detaches a kernel driver when an interface is claimed and attaches it again on
  // release. The result is ignored, as not every platform supports this.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  out = handle;
  return kUsbKitSuccess;
}

void libusb_backend::close(bus_handle handle) {
  libusb_close(handle_of(handle));
}

status_t libusb_backend::claim_interface(bus_handle handle, std::uint8_t interface_number) {
  return status_of(libusb_claim_interface(handle_of(handle), interface_number));
}

void libusb_backend::release_interface(bus_handle handle, std::uint8_t interface_number) {
  libusb_release_interface(handle_of(handle), interface_number);
}

status_t libusb_backend::set_alternate_setting(bus_handle handle, std::uint8_t interface_number,
                                               std::uint8_t alternate_setting) {
  return status_of(
      libusb_set_interface_alt_setting(handle_of(handle), interface_number, alternate_setting));
}

status_t libusb_backend::clear_halt(bus_handle handle, std::uint8_t endpoint) {
  return status_of(libusb_clear_halt(handle_of(handle), endpoint));
}

status_t libusb_backend::bulk_transfer(bus_handle handle, std::uint8_t endpoint, std::uint8_t* data,
                                       std::uint32_t size, std::uint32_t& transferred,
                                       std::uint32_t timeout_ms) {
  int done = 0;
  int error = libusb_bulk_transfer(handle_of(handle), endpoint, data, static_cast<int>(size), &done,
                                   timeout_ms);
  // Set on failure too, since a transfer that times out may already have moved some bytes.
  transferred = static_cast<std::uint32_t>(done);
  return status_of(error);
}

}  // namespace qdx::usbkit
