// The USB driver kit over libusb-1.0, built as "TKUSBMGR2.DLL" and installed beside the library
// so that a user on Linux reaches a real pod. Thin: the six entries the library calls, hot-plug
// through libusb's events, the other entries present and answering "not supported".
//
// libusb's hot-plug callbacks only queue the event; the kit's own thread opens the device and
// calls the attach and detach callbacks, as the library expects, and a second thread runs
// libusb's event handling.
#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb_kit_api.h"

namespace {

using namespace qdx;

// Longest single wait of the pump thread, and so about how long WDU_Uninit may wait for it on a
// quiet bus.
constexpr int kEventPollMs = 100;

// One opened device as kept in the map. It owns the handle and a reference on the device;
// claimed_interface is -1 while no interface is claimed.
struct open_device {
  libusb_device* device = nullptr;
  libusb_device_handle* handle = nullptr;
  int claimed_interface = -1;
};

// A queued event owns one reference on its device, dropped by the worker after handling it or by
// WDU_Uninit if it was never handled.
struct pending_event {
  bool arrived = true;
  libusb_device* device = nullptr;
};

// One registration at a time: the library initialises once per enumeration.
struct kit_state {
  // Guards queue, devices and next_handle. The events and tables are filled in before the threads
  // start and not changed afterwards, so they are read without it.
  std::mutex lock;
  std::condition_variable wake;
  libusb_context* context = nullptr;
  libusb_hotplug_callback_handle hotplug = 0;
  bool hotplug_registered = false;
  usbkit::event_table events{};
  std::vector<usbkit::match_entry> tables;
  std::deque<pending_event> queue;
  std::map<usbkit::device_handle_t, open_device> devices;
  // Starts at 1, which leaves 0 free to mean "no handle" in detach().
  usbkit::device_handle_t next_handle = 1;
  // Atomic because the pump reads it without taking the lock.
  std::atomic<bool> stopping{false};
  std::thread worker;
  std::thread pump;
};

kit_state* kit = nullptr;
// Held throughout WDU_Init and WDU_Uninit, so that setting up and tearing down cannot overlap.
std::mutex kit_guard;

// A zero in an entry matches any value: vendor 5 with product 0 takes every product of vendor 5,
// and an entry with both zero takes every device. One matching entry is enough.
bool matches(const libusb_device_descriptor& d) {
  for (const usbkit::match_entry& m : kit->tables) {
    if ((m.vendor_id == 0 || m.vendor_id == d.idVendor) &&
        (m.product_id == 0 || m.product_id == d.idProduct)) {
      return true;
    }
  }
  return false;
}

// Runs on the pump thread, or on the thread in WDU_Init while present devices are told. The
// reference keeps the device valid until the worker gets to it, and returning 0 keeps the callback
// registered.
int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                           void*) {
  std::lock_guard<std::mutex> hold(kit->lock);
  kit->queue.push_back({event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_ref_device(device)});
  kit->wake.notify_all();
  return 0;
}

// Errors without a case, such as a refused access or a busy interface, become kUsbKitFailed.
usbkit::status_t status_of(int error) {
  switch (error) {
    case LIBUSB_SUCCESS: return usbkit::kUsbKitSuccess;
    case LIBUSB_ERROR_TIMEOUT: return usbkit::kUsbKitTimeout;
    case LIBUSB_ERROR_NO_DEVICE: return usbkit::kUsbKitDeviceGone;
    case LIBUSB_ERROR_PIPE: return usbkit::kUsbKitStall;
    case LIBUSB_ERROR_INVALID_PARAM: return usbkit::kUsbKitInvalidParameter;
    case LIBUSB_ERROR_NO_MEM: return usbkit::kUsbKitInsufficientResources;
    case LIBUSB_ERROR_NOT_SUPPORTED: return usbkit::kUsbKitNotSupported;
    default: return usbkit::kUsbKitFailed;
  }
}

// Opens an arrived device and offers it to the library; keeps it open when taken.
void attach(libusb_device* device) {
  libusb_device_descriptor d{};
  if (libusb_get_device_descriptor(device, &d) != 0 || !matches(d)) return;
  libusb_config_descriptor* config = nullptr;
  // A device with no active configuration fails here and is not offered.
  if (libusb_get_active_config_descriptor(device, &config) != 0) return;
  std::vector<usbkit::alternate_setting> settings;
  std::vector<usbkit::interface_info> interfaces(config->bNumInterfaces);
  // Holds the index of each interface's first setting rather than a pointer, because settings may
  // move its storage while it grows. Interfaces with two settings and one setting give 0 and 2.
  // Pointers are taken in the second loop, once settings is complete.
  std::vector<std::size_t> first(config->bNumInterfaces);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    first[static_cast<std::size_t>(i)] = settings.size();
    const libusb_interface& in = config->interface[i];
    for (int a = 0; a < in.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = in.altsetting[a];
      settings.push_back({alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass,
                          alt.bNumEndpoints});
    }
  }
  std::vector<const usbkit::interface_info*> active;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    std::size_t count = static_cast<std::size_t>(config->interface[i].num_altsetting);
    // An interface without settings gets null, as its index could lie past the end of settings.
    const usbkit::alternate_setting* s = count ? &settings[first[i]] : nullptr;
    interfaces[i] = {s, static_cast<std::uint32_t>(count), s};
    active.push_back(&interfaces[i]);
  }
  // Everything info points to is local to this call, so it is valid only until the attach callback
  // returns.
  usbkit::device_info info{};
  info.descriptor = {d.idVendor, d.idProduct, d.bcdDevice, d.bDeviceClass, d.bNumConfigurations};
  info.interfaces = interfaces.data();
  info.interface_count = static_cast<std::uint32_t>(interfaces.size());
  info.active_interfaces = active.data();
  info.active_interface_count = static_cast<std::uint32_t>(active.size());

  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) == 0) {
    // Lets libusb detach a kernel driver on claim and restore it on release; platforms without
    // support return an error, which is ignored.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    usbkit::device_handle_t id;
    {
      std::lock_guard<std::mutex> hold(kit->lock);
      id = kit->next_handle++;
      // Stored before the callback runs, so that the callback can already use the handle with the
      // other entries. The device gets a reference of its own because the worker drops the queue's
      // one when attach() returns.
      kit->devices[id] = {libusb_ref_device(device), handle, -1};
    }
    // Called without the lock, since entries called from the callback take it in find(). Without a
    // callback the result is 0 and the device is closed again.
    int taken = kit->events.attach ? kit->events.attach(id, &info, kit->events.context) : 0;
    if (taken == 0) {
      std::lock_guard<std::mutex> hold(kit->lock);
      open_device& o = kit->devices[id];
      // The callback may have claimed an interface through WDU_SetInterface before turning the
      // device down.
      if (o.claimed_interface >= 0) libusb_release_interface(o.handle, o.claimed_interface);
      libusb_close(o.handle);
      libusb_unref_device(o.device);
      kit->devices.erase(id);
    }
  }
  libusb_free_config_descriptor(config);
}

void detach(libusb_device* device) {
  usbkit::device_handle_t id = 0;
  {
    std::lock_guard<std::mutex> hold(kit->lock);
    for (auto& [h, o] : kit->devices) {
      // Comparing pointers is enough: the map's reference keeps the device object alive, so its
      // address cannot be reused for another device meanwhile.
      if (o.device == device) id = h;
    }
  }
  // No entry means the device did not match, could not be opened or was not taken, so the library
  // is told nothing.
  if (id == 0) return;
  // Runs unlocked and before the entry is erased, so the callback can still look the handle up.
  if (kit->events.detach) kit->events.detach(id, kit->events.context);
  std::lock_guard<std::mutex> hold(kit->lock);
  open_device& o = kit->devices[id];
  libusb_close(o.handle);
  libusb_unref_device(o.device);
  kit->devices.erase(id);
}

// Takes events in order, one at a time, so attach and detach callbacks do not overlap.
void run_worker() {
  std::unique_lock<std::mutex> hold(kit->lock);
  while (!kit->stopping) {
    kit->wake.wait(hold, [] { return kit->stopping || !kit->queue.empty(); });
    // Events still queued stay there; WDU_Uninit drops their references.
    if (kit->stopping) break;
    pending_event e = kit->queue.front();
    kit->queue.pop_front();
    // attach() and detach() take this lock themselves, and std::mutex is not recursive, so holding
    // it here would deadlock.
    hold.unlock();
    if (e.arrived) {
      attach(e.device);
    } else {
      detach(e.device);
    }
    // Gives back the reference on_hotplug took for the queue.
    libusb_unref_device(e.device);
    hold.lock();
  }
}

void run_pump() {
  while (!kit->stopping) {
    timeval tv{0, kEventPollMs * 1000};
    libusb_handle_events_timeout_completed(kit->context, &tv, nullptr);
  }
}

// Returns null both without a registration and for a handle that was never given out or is already
// erased; the entries answer kUsbKitInvalidHandle in either case.
open_device* find(usbkit::device_handle_t id) {
  if (kit == nullptr) return nullptr;
  // Map nodes stay put; only the look-up needs the lock the kit's thread inserts under.
  std::lock_guard<std::mutex> hold(kit->lock);
  auto it = kit->devices.find(id);
  return it != kit->devices.end() ? &it->second : nullptr;
}

}  // namespace

// C linkage keeps the plain name for look-up at run time, and default visibility exports it even
// from a build that hides symbols.
#define KIT_ENTRY extern "C" __attribute__((visibility("default")))

KIT_ENTRY usbkit::status_t WDU_Init(usbkit::driver_handle_t* out_driver,
                                    const usbkit::match_entry* tables, std::uint32_t table_count,
                                    const usbkit::event_table* events, std::uint32_t options) {
  std::lock_guard<std::mutex> guard(kit_guard);
  if (out_driver == nullptr || tables == nullptr || table_count == 0 || events == nullptr) {
    return usbkit::kUsbKitInvalidParameter;
  }
  if (kit != nullptr) return usbkit::kUsbKitFailed;
  auto* k = new kit_state();
  int error = libusb_init(&k->context);
  if (error != 0) {
    // kit is still null here, so a later WDU_Init can try again.
    delete k;
    return status_of(error);
  }
  k->events = *events;
  k->tables.assign(tables, tables + table_count);
  // Must be set before the threads start and the callback is registered, since all of them reach
  // the state through this global.
  kit = k;
  kit->worker = std::thread(run_worker);
  kit->pump = std::thread(run_pump);
  bool present = (options & usbkit::kInitOptionAttachPresent) != 0;
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    // The registration can filter on one vendor only, so a vendor is passed just for a
    // single-entry table that names one. Otherwise devices of all vendors are queued and matches()
    // sorts them out in attach().
    std::uint16_t vendor = table_count == 1 && tables[0].vendor_id != 0 ? tables[0].vendor_id
                                                                        : LIBUSB_HOTPLUG_MATCH_ANY;
    // With ENUMERATE, on_hotplug runs inside this call and takes kit->lock, so that lock must not
    // be held here.
    error = libusb_hotplug_register_callback(
        kit->context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        present ? LIBUSB_HOTPLUG_ENUMERATE : static_cast<libusb_hotplug_flag>(0), vendor,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr, &kit->hotplug);
    kit->hotplug_registered = error == 0;
  } else if (present) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(kit->context, &list);
    for (ssize_t i = 0; i < n; ++i) on_hotplug(kit->context, list[i], LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, nullptr);
    // Frees the list and its references; the queued events keep their own.
    if (n >= 0) libusb_free_device_list(list, 1);
  }
  *out_driver = 1;
  return usbkit::kUsbKitSuccess;
}

KIT_ENTRY void WDU_Uninit(usbkit::driver_handle_t) {
  std::lock_guard<std::mutex> guard(kit_guard);
  if (kit == nullptr) return;
  if (kit->hotplug_registered) libusb_hotplug_deregister_callback(kit->context, kit->hotplug);
  {
    std::lock_guard<std::mutex> hold(kit->lock);
    // Set under the lock so that the worker cannot miss the wake-up between testing its condition
    // and going to sleep.
    kit->stopping = true;
    kit->wake.notify_all();
  }
  // Waits for a running attach or detach callback to return.
  kit->worker.join();
  kit->pump.join();
  // Both threads have ended, so the queue and the map are read without the lock. Devices still
  // open are closed without a detach callback.
  for (pending_event& e : kit->queue) libusb_unref_device(e.device);
  for (auto& [h, o] : kit->devices) {
    if (o.claimed_interface >= 0) libusb_release_interface(o.handle, o.claimed_interface);
    libusb_close(o.handle);
    libusb_unref_device(o.device);
  }
  // Comes after the handles are closed and the references dropped, as libusb expects of the
  // context.
  libusb_exit(kit->context);
  delete kit;
  kit = nullptr;
}

KIT_ENTRY usbkit::status_t WDU_SetInterface(usbkit::device_handle_t device,
                                            std::uint32_t interface_number,
                                            std::uint32_t alternate_setting) {
  open_device* o = find(device);
  if (o == nullptr) return usbkit::kUsbKitInvalidHandle;
  int number = static_cast<int>(interface_number);
  // A device has at most one interface claimed through here. With 1 claimed, a call for 2 releases
  // 1 and claims 2, while another call for 1 skips straight to the setting. libusb needs the claim
  // before it can change the setting.
  if (o->claimed_interface != number) {
    if (o->claimed_interface >= 0) libusb_release_interface(o->handle, o->claimed_interface);
    // Reset before the claim, so that a failed claim leaves "none" recorded and the next call
    // claims afresh.
    o->claimed_interface = -1;
    int error = libusb_claim_interface(o->handle, number);
    if (error != 0) return status_of(error);
    o->claimed_interface = number;
  }
  return status_of(
      libusb_set_interface_alt_setting(o->handle, number, static_cast<int>(alternate_setting)));
}

KIT_ENTRY usbkit::status_t WDU_ResetPipe(usbkit::device_handle_t device, std::uint32_t pipe) {
  open_device* o = find(device);
  if (o == nullptr) return usbkit::kUsbKitInvalidHandle;
  // The pipe number is the endpoint address, such as 0x81 for endpoint 1 IN.
  return status_of(libusb_clear_halt(o->handle, static_cast<unsigned char>(pipe)));
}

KIT_ENTRY usbkit::status_t WDU_TransferBulk(usbkit::device_handle_t device, std::uint32_t pipe,
                                            std::uint32_t read_flag, std::uint32_t,
                                            void* buffer, std::uint32_t size,
                                            std::uint32_t* transferred,
                                            std::uint32_t timeout_ms) {
  // Cleared first, so the early returns below report 0 bytes.
  if (transferred != nullptr) *transferred = 0;
  open_device* o = find(device);
  if (o == nullptr) return usbkit::kUsbKitInvalidHandle;
  // Bit 7 of a USB endpoint address is set for IN. Pipe 0x81 therefore needs a non-zero read_flag
  // and pipe 0x02 a zero one; a mismatch is refused before reaching the bus.
  bool in = (pipe & 0x80) != 0;
  if (in != (read_flag != 0)) return usbkit::kUsbKitInvalidParameter;
  int done = 0;
  int error = libusb_bulk_transfer(o->handle, static_cast<unsigned char>(pipe),
                                   static_cast<unsigned char*>(buffer), static_cast<int>(size),
                                   &done, timeout_ms);
  // Reported on errors too, because a transfer that times out may have moved part of the data.
  if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(done);
  return status_of(error);
}

// Returns string literals, which the caller must not free. Codes without a case share the last
// text.
KIT_ENTRY const char* Stat2Str(usbkit::status_t status) {
  switch (status) {
    case usbkit::kUsbKitSuccess: return "Success";
    case usbkit::kUsbKitInvalidHandle: return "Invalid handle";
    case usbkit::kUsbKitNotSupported: return "Not supported";
    case usbkit::kUsbKitInvalidParameter: return "Invalid parameter";
    case usbkit::kUsbKitDeviceGone: return "Device was unplugged";
    case usbkit::kUsbKitStall: return "Pipe stalled";
    case usbkit::kUsbKitInsufficientResources: return "Insufficient resources";
    case usbkit::kUsbKitTimeout: return "Time-out expired";
    default: return "USB transfer failed";
  }
}

// Handed to the list macros below, which use it to define entries that do nothing but answer
// kUsbKitNotSupported.
#define UNUSED_ENTRY(name) \
  KIT_ENTRY usbkit::status_t name() { return usbkit::kUsbKitNotSupported; }

QDX_USB_KIT_REQUIRED_UNUSED_ENTRIES(UNUSED_ENTRY)
QDX_USB_KIT_OPTIONAL_UNUSED_ENTRIES(UNUSED_ENTRY)
