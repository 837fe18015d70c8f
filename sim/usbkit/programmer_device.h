// A stand-alone programmer on the simulated bus: the maker's USB firmware in front of the
// simulated programmer (sim/programmer). Each frame's payload is the channel byte followed by
// the command, which is also how the enumeration's identity question (channel 1, 0x0B) reaches
// the device.
#pragma once

#include "pod_device.h"
#include "programmer/programmer.h"

namespace qdx::sim {

// The maker's vendor id; product id and release outside the pods' special ranges, so the
// frames take the standard form.
inline usb_device_description programmer_usb_description() {
  usb_device_description d;
  d.vendor_id = usbkit::kMakerVendorId;
  d.product_id = 0x0042;
  d.bcd_device = 0x0200;
  return d;
}

class usb_programmer_device : public usb_framed_device {
 public:
  explicit usb_programmer_device(programmer& device,
                                 const usb_device_description& description =
                                     programmer_usb_description());

 protected:
  std::vector<std::uint8_t> run(std::span<const std::uint8_t> payload) override;

 private:
  programmer& device_;
};

}  // namespace qdx::sim
