#!/usr/bin/env bash
# Builds the library twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
# openocd: the independent check drives the simulated chip with OpenOCD's own target driver.
QDX_EXTRA_PACKAGES="openocd ${QDX_TEST_PACKAGES:-}" tools/setup.sh
jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}
run_build build/plain
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/sanitize -DQDX_SANITIZE=ON
