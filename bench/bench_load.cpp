// One load of the file named on the command line, as the LOAD commands run it: the load driver
// with its report in the load mode given (0 object records, 1 debug information, 2 both). Every
// status line goes to standard output (after the time it came at, with BENCH_LOAD_TIMES set), and
// last the time of the load call alone; the process's time and memory are measured from outside
// (bench/load_bench.py). With BENCH_LOAD_DUMP set to a folder, the database's dumps go there.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/startup.h"
#include "core/host_record.h"
#include "debugdb/debug_context.h"
#include "loaders/loader_registry.h"
#include "qdxdsc/qdxdsc.h"

namespace {

std::chrono::steady_clock::time_point started;

std::uint8_t print_line(const char* text) {
  if (std::getenv("BENCH_LOAD_TIMES") != nullptr) {
    const std::chrono::duration<double> at = std::chrono::steady_clock::now() - started;
    std::printf("%.3f ", at.count());
  }
  std::fputs(text, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_load FILE MODE\n");
    return 2;
  }
  started = std::chrono::steady_clock::now();
  qdx::library_startup();
  qdx_host_callback_record host{};
  host.host_log_fn = &print_line;
  qdx::set_host_callbacks(&host);
  // No target is connected: the entry point is reported, not set.
  qdx::active_context().pc_to_entry_after_load = 0;
  const auto mode = static_cast<std::uint8_t>(std::atoi(argv[2]));
  // What the load stored, for comparing two builds' loads of the same file: the driver writes
  // the dumps while the trace files are on.
  if (const char* folder = std::getenv("BENCH_LOAD_DUMP")) {
    qdx::set_load_trace_directories(folder, folder);
    qdx::set_trace_files(1);
  }
  const auto start = std::chrono::steady_clock::now();
  const bool loaded = qdx::ctx_load_debug_file_with_report(argv[1], mode);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("load call %.3f s\n", took.count());
  std::fflush(stdout);

  qdx::clear_host_callbacks();
  qdx::library_shutdown();
  return loaded ? 0 : 1;
}
