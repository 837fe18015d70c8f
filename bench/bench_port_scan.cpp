// The port scan against a user store of many addresses: the store is read once per scan, so
// the time grows with the file, not with its square or cube.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/startup.h"
#include "link/port_table.h"
#include "platform/named_shm.h"
#include "platform/user_store.h"

static void bm_scan_with_user_addresses(benchmark::State& state) {
  qdx::platform::set_shared_name_prefix("qdxbench" + std::to_string(::getpid()) + ".");
  qdx::library_startup();
  char name[] = "/tmp/qdx-bench-store-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  {
    std::ofstream out(name, std::ios::trunc);
    out << "[Software\\Tarvosk\\Ethernet IP]\n";
    for (std::int64_t i = 1; i <= state.range(0); ++i) {
      out << "virtualip" << i << "=10.5." << i / 250 << "." << i % 250 << "\n";
    }
  }
  qdx::platform::set_user_store_path(name);
  for (auto _ : state) {
    qdx::clear_ports_scanned();
    qdx::scan_ports();
  }
  qdx::platform::set_user_store_path("");
  std::remove(name);
  qdx::library_shutdown();
  qdx::platform::shared_objects_unlink_prefixed();
}
BENCHMARK(bm_scan_with_user_addresses)->Arg(10)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
