// A stand-in for the USB driver kit "TKUSBMGR2.DLL" whose devices say what the fuzz input says.
// The fuzz target plugs devices in before the kit is initialised; the initialisation attaches
// them at once, on the caller's thread, in the order they were plugged. Answers are taken by the
// bulk transfers only: the status byte's low seven bits are 0 for success, else the kit status
// 0x20000000 + bits (0x15 a time-out); its top bit makes a read a short transfer of exactly the
// answer's data, else a read fills the whole buffer, the data first and zeros after it.
#include <cstdint>
#include <cstring>
#include <deque>

#include "answers.h"
#include "platform/usb_kit_api.h"

namespace {

using namespace qdx::usbkit;
using qdx::stand_in::answer;
using qdx::stand_in::answers;

constexpr std::uint8_t kShortTransfer = 0x80;
constexpr std::uint8_t kStatusBits = 0x7F;
constexpr status_t kStatusBase = 0x20000000;
constexpr driver_handle_t kDriver = 1;
constexpr device_handle_t kFirstDevice = 0x100;

struct plugged_device {
  device_descriptor descriptor;
  alternate_setting setting;
  interface_info interface;
  const interface_info* active;
};

// A deque: the attach information points into its elements.
std::deque<plugged_device>& devices() {
  static auto* list = new std::deque<plugged_device>;
  return *list;
}

status_t status_of(std::uint8_t b) {
  std::uint8_t bits = b & kStatusBits;
  return bits == 0 ? kUsbKitSuccess : kStatusBase + bits;
}

}  // namespace

// Plugs a device in; its handle is 0x100 + its place.
QDX_STAND_IN_ENTRY device_handle_t qdx_stand_in_usb_plug(std::uint16_t product_id,
                                                         std::uint16_t bcd_device,
                                                         std::uint8_t interface_number) {
  plugged_device& d = devices().emplace_back();
  d.descriptor = {kMakerVendorId, product_id, bcd_device, 0, 1};
  d.setting = {interface_number, 0, 0xFF, 2};
  d.interface = {&d.setting, 1, &d.setting};
  d.active = &d.interface;
  return kFirstDevice + static_cast<device_handle_t>(devices().size() - 1);
}

QDX_STAND_IN_ENTRY status_t WDU_Init(driver_handle_t* out_driver, const match_entry*, std::uint32_t,
                                     const event_table* events, std::uint32_t options) {
  *out_driver = kDriver;
  if (events == nullptr || events->attach == nullptr || (options & kInitOptionAttachPresent) == 0)
    return kUsbKitSuccess;
  for (std::size_t i = 0; i < devices().size(); ++i) {
    plugged_device& d = devices()[i];
    device_info info{d.descriptor, &d.interface, 1, &d.active, 1};
    events->attach(kFirstDevice + static_cast<device_handle_t>(i), &info, events->context);
  }
  return kUsbKitSuccess;
}

QDX_STAND_IN_ENTRY void WDU_Uninit(driver_handle_t) {}

QDX_STAND_IN_ENTRY status_t WDU_SetInterface(device_handle_t, std::uint32_t, std::uint32_t) {
  return kUsbKitSuccess;
}

QDX_STAND_IN_ENTRY status_t WDU_ResetPipe(device_handle_t, std::uint32_t) {
  return kUsbKitSuccess;
}

QDX_STAND_IN_ENTRY status_t WDU_TransferBulk(device_handle_t, std::uint32_t, std::uint32_t read_flag,
                                             std::uint32_t, void* buffer, std::uint32_t size,
                                             std::uint32_t* transferred, std::uint32_t) {
  answer a = answers().next();
  std::uint32_t n = size;
  if (read_flag != 0) {
    std::size_t copied = a.copy_to(buffer, size);
    if ((a.status & kShortTransfer) != 0) {
      n = static_cast<std::uint32_t>(copied);
    } else {
      std::memset(static_cast<std::uint8_t*>(buffer) + copied, 0, size - copied);
    }
  }
  if (transferred != nullptr) *transferred = n;
  return status_of(a.status);
}

QDX_STAND_IN_ENTRY const char* Stat2Str(status_t) {
  return "stand-in status";
}

// Entries the system resolves but never calls.
QDX_USB_KIT_UNUSED_REQUIRED_ENTRIES(QDX_USB_KIT_UNUSED_ENTRY)
