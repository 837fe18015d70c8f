// Whatever a USB pod sends on its pipe, the frame readers of every frame form and the link over
// the pod's packet carrier stay inside their buffers, and the link fails instead of passing a
// broken reply for a good one. Four pods of the stand-in kit (stand_ins/usb_kit.cpp), one per
// frame form, are found and opened once through the enumeration; the input's first byte selects
// one (bits 0-1) and asks for an identification exchange first (bit 2); then come a few link
// steps and the kit's answers to every bulk transfer after that.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/usb_devices.h"
#include "link/usb_frames.h"
#include "link/usb_kit.h"
#include "link/usb_pod_source.h"
#include "link_driving.h"
#include "stand_in_library.h"

namespace {

struct pod_form {
  std::uint16_t product_id;
  std::uint16_t bcd_device;
  std::string_view name;
};

// Standard frames with a long frame in five transfers, in one transfer (this product id asks
// for a version too), the alternate markers, and the 32-byte header.
constexpr std::array<pod_form, 4> kPods = {{
    {0x0042, 0x0200, "FUZZPOD1"},
    {0x0002, 0x0300, "FUZZPOD2"},
    {0x0042, 0x0910, "FUZZPOD3"},
    {0x0042, 0x0913, "FUZZPOD4"},
}};
constexpr std::uint8_t kIdentificationBit = 0x04;
constexpr std::uint8_t kIdentifyRequest[] = {1, 0x0B};

// A short reply frame (markers, big-endian length, payload) as one full read.
void add_reply(qdx::fuzzing::answer_writer& a, std::string_view payload) {
  std::basic_string<std::uint8_t> frame = {0x99, 0x66, 0, static_cast<std::uint8_t>(payload.size())};
  frame.append(payload.begin(), payload.end());
  a.add(0).add(0, frame);
}

struct usb_bench {
  qdx::fuzzing::stand_in_library kit{QDX_FUZZ_USB_KIT};
  qdx::windriver_pod_carrier carrier;
  std::size_t selected = kPods.size();
  std::array<qdx::usbkit::device_handle_t, kPods.size()> handles{};
};

usb_bench& bench() {
  static auto* b = [] {
    qdx::fuzzing::prepare_link_once();
    auto* made = new usb_bench;
    if (!qdx::windriver_load(made->kit.path())) std::abort();
    using plug_fn = qdx::usbkit::device_handle_t (*)(std::uint16_t, std::uint16_t, std::uint8_t);
    auto plug = made->kit.entry<plug_fn>("qdx_stand_in_usb_plug");
    qdx::fuzzing::answer_writer a;
    std::vector<qdx::short_string> names;
    for (std::size_t i = 0; i < kPods.size(); ++i) {
      made->handles[i] = plug(kPods[i].product_id, kPods[i].bcd_device, 0);
      std::string id = "TVK,USB-QM-DSC," + std::string(kPods[i].name) + ",1";
      add_reply(a, id);
      if (kPods[i].product_id <= 8) add_reply(a, std::string_view("\x01\x02\x03\x04", 4));
      names.emplace_back(kPods[i].name);
    }
    made->kit.answers(a.bytes());
    if (!qdx::usb_open_by_names(false, names)) std::abort();
    // The port's closes must not end the session the pods were opened in: the pod list goes,
    // and each input attaches the carrier of the pod it selects.
    qdx::set_pod_source(qdx::kPodWinDriver, nullptr);
    return made;
  }();
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  usb_bench& b = bench();
  if (size < 1) return 0;
  std::size_t pod = data[0] % kPods.size();
  if (pod != b.selected && qdx::usb_select_by_name(kPods[pod].name)) b.selected = pod;
  qdx::fuzzing::link_input in = qdx::fuzzing::split_link_input(std::span(data + 1, size - 1));
  b.kit.answers(in.rest);
  if ((data[0] & kIdentificationBit) != 0) {
    std::array<std::uint8_t, qdx::kUsbLongPayloadMax> reply{};
    std::uint32_t length = 0;
    if (qdx::usb_ident_send(b.handles[pod], kPods[pod].product_id, kIdentifyRequest) &&
        qdx::usb_ident_receive(b.handles[pod], kPods[pod].product_id, reply,
                               qdx::kUsbIdentTimeoutMs, length) &&
        length > reply.size())
      std::abort();
  }
  qdx::attach_test_pod_carrier(b.carrier, qdx::kPodWinDriver);
  qdx::fuzzing::run_link_steps(in.ops);
  qdx::close_port_driver();
  return 0;
}
