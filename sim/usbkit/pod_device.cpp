#include "pod_device.h"

#include <algorithm>

#include "core/byte_cursor.h"

namespace qdx::sim {

namespace {

constexpr std::uint8_t kShortMarks[2] = {0xAA, 0x55};
constexpr std::uint8_t kLongMarks[2] = {0xBB, 0x66};
constexpr std::uint8_t kShortMarksAlternate[2] = {0xAB, 0x56};
constexpr std::uint8_t kLongMarksAlternate[2] = {0xBC, 0x67};
constexpr std::uint8_t kShortReplyMarks[2] = {0x99, 0x66};
constexpr std::uint8_t kLongReplyMarks[2] = {0x88, 0xA5};
constexpr std::uint8_t kHeaderCommandMark = 0xA1;
constexpr std::uint8_t kHeaderReplyMark = 0xB1;
constexpr std::uint32_t kHeaderFixedWord = 0x00010000;
constexpr std::size_t kShortPayloadMax = 252;
constexpr std::size_t kLongPayloadMax = 1276;
constexpr std::size_t kUsbPacket = 64;
constexpr std::uint8_t kRefusal = 0xE0;
constexpr std::uint16_t kAltFirst = 0x0910;
constexpr std::uint16_t kHeaderFirst = 0x0913;
constexpr std::uint16_t kHeaderLast = 0x0939;

bool marks(std::span<const std::uint8_t> frame, const std::uint8_t (&m)[2]) {
  return frame.size() >= 2 && frame[0] == m[0] && frame[1] == m[1];
}

usb_device_description pod_description(const usb_pod_identity& identity) {
  usb_device_description d;
  d.vendor_id = identity.vendor_id;
  d.product_id = identity.product_id;
  d.bcd_device = identity.bcd_device;
  d.interface_numbers = identity.interface_numbers;
  return d;
}

}  // namespace

usb_framed_device::usb_framed_device(const usb_device_description& description)
    : description_(description) {}

usb_pod_device::usb_pod_device(usb_pod& pod, const usb_pod_identity& identity)
    : usb_framed_device(pod_description(identity)), pod_(pod), identity_(identity) {}

bool usb_framed_device::header_form() const {
  return description_.bcd_device >= kHeaderFirst && description_.bcd_device <= kHeaderLast;
}

bool usb_framed_device::alternate_markers() const {
  return description_.bcd_device >= kAltFirst && description_.bcd_device < kHeaderFirst;
}

bool usb_framed_device::long_in_one_transfer() const {
  std::uint16_t p = description_.product_id;
  std::uint16_t bcd = description_.bcd_device;
  return (p >= 1 && p <= 8) || (p >= 0x88 && p <= 0x8D) || (bcd >= kAltFirst && bcd <= kHeaderLast);
}

void usb_framed_device::clear_record() {
  out_sizes_.clear();
  payloads_.clear();
  marks_.clear();
  sequences_.clear();
  malformed_ = 0;
}

void usb_framed_device::reset_pipe(std::uint32_t pipe) {
  if (pipe == usbkit::kPipeBulkOut) long_parts_.clear();
}

usbkit::status_t usb_framed_device::bulk_out(std::span<const std::uint8_t> data,
                                          std::deque<std::vector<std::uint8_t>>& in_queue) {
  if (out_timeout_at_ != 0 && --out_timeout_at_ == 0) return usbkit::kUsbKitTimeout;
  out_sizes_.push_back(data.size());
  // The identification always comes in standard frames, each in one transfer, whatever form
  // the device's commands take.
  bool standard_whole = (marks(data, kShortMarks) && data.size() == kShortFrame) ||
                        (marks(data, kLongMarks) && data.size() == kLongFrame);
  if (long_parts_.empty() && standard_whole && (header_form() || alternate_markers())) {
    take_plain_frame(data, in_queue);
    return usbkit::kUsbKitSuccess;
  }
  if (header_form()) {
    take_header_frame(data, in_queue);
    return usbkit::kUsbKitSuccess;
  }
  const auto& long_marks = alternate_markers() ? kLongMarksAlternate : kLongMarks;
  const auto& short_marks = alternate_markers() ? kShortMarksAlternate : kShortMarks;
  if (!long_parts_.empty()) {
    // The rest of a long frame sent in parts: every part is a whole 256-byte transfer.
    if (data.size() != kShortFrame) {
      long_parts_.clear();
      refuse(in_queue);
      return usbkit::kUsbKitSuccess;
    }
    long_parts_.insert(long_parts_.end(), data.begin(), data.end());
    if (long_parts_.size() == kLongFrame) {
      std::vector<std::uint8_t> frame;
      frame.swap(long_parts_);
      take_plain_frame(frame, in_queue);
    }
    return usbkit::kUsbKitSuccess;
  }
  if (marks(data, short_marks) && data.size() == kShortFrame) {
    take_plain_frame(data, in_queue);
  } else if (marks(data, long_marks) && data.size() == kLongFrame &&
             (long_in_one_transfer() || marks(data, kLongMarks))) {
    take_plain_frame(data, in_queue);
  } else if (marks(data, long_marks) && !long_in_one_transfer() && data.size() == kShortFrame) {
    long_parts_.assign(data.begin(), data.end());
  } else {
    refuse(in_queue);
  }
  return usbkit::kUsbKitSuccess;
}

void usb_framed_device::take_plain_frame(std::span<const std::uint8_t> frame,
                                      std::deque<std::vector<std::uint8_t>>& in_queue) {
  byte_reader r(frame);
  r.skip(2);
  std::size_t length = r.u16();
  bool is_long = frame.size() == kLongFrame;
  bool fits = is_long ? length > kShortPayloadMax && length <= kLongPayloadMax
                      : length > 0 && length <= kShortPayloadMax;
  if (!fits) {
    refuse(in_queue);
    return;
  }
  std::span<const std::uint8_t> payload = r.bytes(length);
  marks_.push_back(frame[0]);
  payloads_.emplace_back(payload.begin(), payload.end());
  std::vector<std::uint8_t> reply = run(payload);
  if (!reply.empty()) queue_plain_reply(reply, in_queue);
}

void usb_framed_device::take_header_frame(std::span<const std::uint8_t> frame,
                                       std::deque<std::vector<std::uint8_t>>& in_queue) {
  byte_reader r(frame);
  std::uint8_t mark = r.u8();
  std::span<const std::uint8_t> zeros = r.bytes(3);
  std::uint32_t fixed = r.u32();
  std::uint32_t sequence = r.u32();
  std::uint32_t length = r.u32();
  std::uint32_t transfer_length = r.u32();
  std::span<const std::uint8_t> reserved = r.bytes(12);
  auto all_zero = [](std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
  };
  std::size_t unpadded = kHeaderBytes + length;
  bool padded = unpadded % kUsbPacket == 0;
  bool well_formed = r.ok() && mark == kHeaderCommandMark && all_zero(zeros) &&
                     fixed == kHeaderFixedWord && all_zero(reserved) && length > 0 &&
                     transfer_length == frame.size() && frame.size() % kUsbPacket != 0 &&
                     frame.size() == unpadded + (padded ? 1 : 0) &&
                     (!padded || frame.back() == 0);
  if (!well_formed) {
    ++malformed_;
    return;
  }
  sequences_.push_back(sequence);
  marks_.push_back(mark);
  last_sequence_ = sequence;
  std::span<const std::uint8_t> payload = frame.subspan(kHeaderBytes, length);
  payloads_.emplace_back(payload.begin(), payload.end());
  std::vector<std::uint8_t> reply = run(payload);
  if (reply.empty()) return;
  std::size_t total = kHeaderBytes + reply.size();
  bool pad = total % kUsbPacket == 0;
  std::vector<std::uint8_t> out(total + (pad ? 1 : 0), 0);
  byte_writer w(out);
  w.u8(kHeaderReplyMark);
  w.bytes(std::array<std::uint8_t, 3>{});
  w.u32(kHeaderFixedWord);
  w.u32(sequence);
  w.u32(static_cast<std::uint32_t>(reply.size()));
  w.u32(static_cast<std::uint32_t>(out.size()));
  w.bytes(std::array<std::uint8_t, 12>{});
  w.bytes(reply);
  in_queue.push_back(std::move(out));
}

std::vector<std::uint8_t> usb_pod_device::run(std::span<const std::uint8_t> payload) {
  if (payload[0] == kDeviceInfoClass) {
    if (identification_silent_) return {};
    if (payload.size() == 2 && payload[1] == kIdentify) {
      return std::vector<std::uint8_t>(identity_.identification.begin(),
                                       identity_.identification.end());
    }
    if (payload.size() == 2 && payload[1] == kVersion) {
      return std::vector<std::uint8_t>(identity_.version.begin(), identity_.version.end());
    }
    return {kRefusal};
  }
  pod_.handle_packet(payload);
  std::vector<std::uint8_t> reply(pod_.output_size());
  pod_.take_output(reply);
  return reply;
}

void usb_framed_device::refuse(std::deque<std::vector<std::uint8_t>>& in_queue) {
  ++malformed_;
  const std::uint8_t refusal[] = {kRefusal};
  queue_plain_reply(refusal, in_queue);
}

void usb_framed_device::queue_plain_reply(std::span<const std::uint8_t> reply,
                                       std::deque<std::vector<std::uint8_t>>& in_queue) {
  if (reply.size() > kLongPayloadMax) {
    refuse(in_queue);
    return;
  }
  bool is_long = reply.size() > kShortPayloadMax;
  std::vector<std::uint8_t> out(is_long ? kLongFrame : kShortFrame, 0);
  byte_writer w(out);
  w.bytes(is_long ? kLongReplyMarks : kShortReplyMarks);
  w.u16(reply_length_field_ >= 0 ? static_cast<std::uint16_t>(reply_length_field_)
                                 : static_cast<std::uint16_t>(reply.size()));
  reply_length_field_ = -1;
  w.bytes(reply);
  in_queue.push_back(std::move(out));
}

}  // namespace qdx::sim
