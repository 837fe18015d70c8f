// The maker's USB firmware on the simulated bus, in front of a device: usb_framed_device takes
// command frames on pipe 2 in the form its product id and device release call for, parses them
// strictly, hands each payload to the device behind it and queues the answer on pipe 0x81 as a
// reply frame. usb_pod_device puts the simulated pod (sim/pod) behind it and answers the
// device-information commands itself.
//
// Frame forms by device release (bcdDevice): 0x0913-0x0939 take a 32-byte header; 0x0910-0x0912
// take the alternate markers AB 56 / BC 67; others the standard AA 55 / BB 66. Short frames are
// 256 bytes, long ones 1280. A long frame arrives as one transfer on product ids 1-8 and
// 0x88-0x8D and on releases 0x0910-0x0939, otherwise as five transfers of 256 bytes. Every
// device also takes standard frames in one transfer: the identification exchange uses them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"
#include "pod/pod.h"

namespace qdx::sim {

struct usb_pod_identity {
  std::uint16_t vendor_id = usbkit::kMakerVendorId;
  std::uint16_t product_id = 0x0042;
  std::uint16_t bcd_device = 0x0200;
  std::vector<std::uint8_t> interface_numbers = {0};
  // The answer to the identification command: maker, type, unique name, further fields.
  std::string identification = "TVK,USB-QM-DSC,SIMPOD1,1";
  // The answer to the version command.
  std::array<std::uint8_t, 4> version = {1, 2, 3, 4};
};

class usb_framed_device : public usb_function {
 public:
  static constexpr std::size_t kShortFrame = 256;
  static constexpr std::size_t kLongFrame = 1280;
  static constexpr std::size_t kLongFrameParts = 5;
  static constexpr std::size_t kHeaderBytes = 32;

  explicit usb_framed_device(const usb_device_description& description);

  usbkit::status_t bulk_out(std::span<const std::uint8_t> data,
                            std::deque<std::vector<std::uint8_t>>& in_queue) override;
  void reset_pipe(std::uint32_t pipe) override;

  const usb_device_description& description() const { return description_; }

  // What the device saw: the size of every OUT transfer, the payload of every frame it took,
  // the header sequence numbers, and the frames it refused as malformed.
  const std::vector<std::size_t>& out_transfer_sizes() const { return out_sizes_; }
  const std::vector<std::vector<std::uint8_t>>& payloads() const { return payloads_; }
  const std::vector<std::uint32_t>& header_sequences() const { return sequences_; }
  // The first marker byte of every frame taken (0xAA, 0xBB, 0xAB, 0xBC or 0xA1).
  const std::vector<std::uint8_t>& frame_marks() const { return marks_; }
  std::uint32_t malformed_frames() const { return malformed_; }
  void clear_record();
  // Faults: the n-th OUT transfer from now (1 = the next) times out; the next plain reply
  // states this length instead of its own.
  void set_out_timeout_at(std::size_t n) { out_timeout_at_ = n; }
  void set_reply_length_field(std::uint16_t length) { reply_length_field_ = length; }

 protected:
  // The payload's answer; empty when the device stays silent.
  virtual std::vector<std::uint8_t> run(std::span<const std::uint8_t> payload) = 0;

 private:
  bool header_form() const;
  bool alternate_markers() const;
  bool long_in_one_transfer() const;
  void take_plain_frame(std::span<const std::uint8_t> frame,
                        std::deque<std::vector<std::uint8_t>>& in_queue);
  void take_header_frame(std::span<const std::uint8_t> frame,
                         std::deque<std::vector<std::uint8_t>>& in_queue);
  void refuse(std::deque<std::vector<std::uint8_t>>& in_queue);
  void queue_plain_reply(std::span<const std::uint8_t> reply,
                         std::deque<std::vector<std::uint8_t>>& in_queue);

  usb_device_description description_;
  std::vector<std::uint8_t> long_parts_;
  std::uint32_t last_sequence_ = 0;
  std::vector<std::size_t> out_sizes_;
  std::vector<std::vector<std::uint8_t>> payloads_;
  std::vector<std::uint32_t> sequences_;
  std::vector<std::uint8_t> marks_;
  std::uint32_t malformed_ = 0;
  std::size_t out_timeout_at_ = 0;
  std::int32_t reply_length_field_ = -1;
};

class usb_pod_device : public usb_framed_device {
 public:
  static constexpr std::uint8_t kDeviceInfoClass = 1;
  static constexpr std::uint8_t kIdentify = 0x0B;
  static constexpr std::uint8_t kVersion = 0x06;

  usb_pod_device(usb_pod& pod, const usb_pod_identity& identity);

  const usb_pod_identity& identity() const { return identity_; }
  // Device-information commands answer nothing while set (a pod that never identifies).
  void set_identification_silent(bool silent) { identification_silent_ = silent; }

 protected:
  std::vector<std::uint8_t> run(std::span<const std::uint8_t> payload) override;

 private:
  usb_pod& pod_;
  usb_pod_identity identity_;
  bool identification_silent_ = false;
};

}  // namespace qdx::sim
