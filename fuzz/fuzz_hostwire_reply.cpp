// Whatever the host writes back as a Hostwire reply, the decoder stays inside the reply, and a
// malformed one fails its check: the input is a few read steps, then the reply bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/hostwire.h"
#include "core/status.h"
#include "fuzz_library.h"
#include "host_double.h"

namespace {

std::span<const std::uint8_t> reply;

void answer(const std::uint8_t* /*request*/, std::uint8_t* out) {
  std::memcpy(out, reply.data(), std::min(reply.size(), qdx::kHostwireBufferSize));
}

void read_fields(std::span<const std::uint8_t> steps) {
  for (std::uint8_t step : steps) {
    switch (step % 7) {
      case 0: {
        std::uint8_t v = 0;
        qdx::hostwire_get8(v);
        break;
      }
      case 1: {
        std::uint16_t v = 0;
        qdx::hostwire_get16(v);
        break;
      }
      case 2: {
        std::uint32_t v = 0;
        qdx::hostwire_get32(v);
        break;
      }
      case 3: {
        qdx::short_string text;
        qdx::hostwire_get_string(text, step / 7);
        break;
      }
      case 4: {
        bool v = false;
        qdx::hostwire_get_bool(v);
        break;
      }
      case 5:
        qdx::hostwire_check_reply();
        break;
      default:
        qdx::show_power_dialog(step / 7 % 3);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  static host_double* host = [] {
    auto* h = new host_double;
    h->install();
    h->answer = answer;
    return h;
  }();
  host->requests.clear();
  if (size == 0) return 0;
  std::size_t steps = std::min<std::size_t>(data[0] % 16, size - 1);
  std::span<const std::uint8_t> input(data + 1, size - 1);
  reply = input.subspan(steps);
  try {
    qdx::hostwire_begin();
    qdx::hostwire_put16(qdx::hw_message_dialog);
    qdx::hostwire_put_string("fuzz");
    qdx::TK_Hostwire_Transmit();
    read_fields(input.first(steps));
  } catch (const qdx::CommandException&) {
    // An abandoned power cycle ends the export in an orderly way.
  }
  return 0;
}
