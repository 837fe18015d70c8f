// Whatever the user's store file holds, reading it neither crashes nor lets anything but an
// address become a network port. The input is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_library.h"
#include "link/port_table.h"
#include "platform/user_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::start_library_once();
  // A memory-backed file: on a disk every rewrite of the store waits for its blocks.
  static std::string path = [] {
    char name[] = "/dev/shm/qdx-fuzz-store-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    std::string p = name;
    std::atexit([] { std::remove(path.c_str()); });
    return p;
  }();
  std::ofstream(path, std::ios::trunc | std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  qdx::platform::set_user_store_path(path);
  qdx::platform::user_store_values("Software\\Tarvosk\\Parallel Port");
  for (int n = 1; n <= 5; ++n) qdx::read_virtual_lpt_base(n);
  for (const qdx::short_string& address : qdx::user_ip_addresses()) {
    if (!qdx::is_ip_address_text(address.view())) std::abort();
  }
  qdx::count_user_ip_addresses();
  qdx::platform::set_user_store_path("/nonexistent/qdxdsc-fuzz-store");
  return 0;
}
