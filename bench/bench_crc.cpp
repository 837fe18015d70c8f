// Throughput of the CRC updates over a firmware-sized buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/crc.h"

static void bm_crc32(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qdx::crc32_update(data.data(), static_cast<std::int32_t>(data.size()), 0xFFFFFFFFu));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_crc32)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
