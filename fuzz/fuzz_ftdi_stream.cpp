// Whatever an FTDI pod and its library report, the listing, the open and the link's byte stream
// over the pod stay inside their buffers, and the link fails instead of passing a broken reply
// for a good one. The input: a few link steps, then the library's answers (stand_ins/
// ftdi_library.cpp) to the pod list's enumeration, the open of the first pod's port through the
// port driver, and every call of the byte stream after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "link/ftdi_pods.h"
#include "stand_in_library.h"

namespace {

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

qdx::fuzzing::stand_in_library& ftdi_library() {
  static auto* library = [] {
    qdx::fuzzing::prepare_link_once();
    auto* lib = new qdx::fuzzing::stand_in_library(QDX_FUZZ_FTDI_LIBRARY);
    if (!qdx::ftdi_load_library(lib->path())) std::abort();
    // The scan lists one pod, so that its port stays present for every input.
    const std::uint8_t one[] = {1, 0, 0, 0};
    qdx::fuzzing::answer_writer a;
    a.add(0, one).add(0, text("TKNOTSUPPORTED01")).add(0, text("TVK USB pod"));
    qdx::fuzzing::scan_one_pod(*lib, a);
    return lib;
  }();
  return *library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::run_pod_list_input(ftdi_library(), qdx::kPodFtdi, std::span(data, size));
  return 0;
}
