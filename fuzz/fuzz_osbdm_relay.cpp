// Whatever an OSBDM/OSJTAG circuit and its library report, the enumeration, the open with its
// architecture check and the relay of the link's packets stay inside their buffers, and the link
// fails instead of passing a broken reply for a good one. The input: a few link steps, then the
// library's answers (stand_ins/osbdm_library.cpp) to the circuit list's enumeration, the open of
// the first pod's port through the port driver, and every exchange after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/osbdm_link.h"
#include "stand_in_library.h"

namespace {

constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kNoBootloaderCircuit = 1;

qdx::fuzzing::stand_in_library& osbdm_library() {
  static auto* library = [] {
    qdx::fuzzing::prepare_link_once();
    auto* lib = new qdx::fuzzing::stand_in_library(QDX_FUZZ_OSBDM_LIBRARY);
    if (!qdx::load_osbdm_library(lib->path())) std::abort();
    // The scan lists one circuit of the DSC architecture, so that its port stays present.
    const std::uint8_t version[] = {1, 2, 3, qdx::osbdm_architecture, 0, 0, 0, 0};
    qdx::fuzzing::answer_writer a;
    a.add(1).add(kNoBootloaderCircuit).add(1).add(kOk).add(kOk, version);
    qdx::fuzzing::scan_one_pod(*lib, a);
    return lib;
  }();
  return *library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::run_pod_list_input(osbdm_library(), qdx::kPodOsbdm, std::span(data, size));
  return 0;
}
