// Whatever an HBX-class device sends, its readers stay inside their buffers: the device-info
// text through its parser, a datagram through the UDP reply decoder, and a serial line's bytes
// through the serial reply reader (which refuses a length beyond the reply buffer).
// The input's first byte chooses the reader; the rest is what the device sent.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_library.h"
#include "link/hbx_link.h"
#include "link/udp_transport.h"

namespace {

class input_bytes : public qdx::serial_byte_source {
 public:
  explicit input_bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool next(std::uint8_t& b) override {
    if (at_ >= bytes_.size()) return false;
    b = bytes_[at_++];
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      qdx::hbx_device_info_record record;
      qdx::parse_device_info(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), record);
      if (record.info_text_15.size() > 5 || record.ip_address.size() > 60) __builtin_trap();
      break;
    }
    case 1: {
      qdx::udp_reply_view v = qdx::decode_udp_reply(body);
      if (!v.data.empty() &&
          (v.data.data() < body.data() || v.data.data() + v.data.size() > body.data() + body.size()))
        __builtin_trap();
      break;
    }
    default: {
      input_bytes line(body);
      std::vector<std::uint8_t> reply(qdx::kHbxReplyBytes);
      std::int32_t length = 0;
      qdx::serial_reply_outcome outcome = qdx::read_serial_reply(line, reply, length);
      if (outcome == qdx::serial_reply_outcome::complete &&
          static_cast<std::size_t>(length) > reply.size())
        __builtin_trap();
      break;
    }
  }
  return 0;
}
