#!/usr/bin/env bash
# Builds the library twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test in both builds; between them it builds the fuzz targets with clang (whose
# warnings also keep static state out of src/) and runs each over a bounded number of inputs.
# Last, the suites that run threads and processes run under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# openocd: the independent check drives the simulated chip with OpenOCD's own target driver.
# clang: libFuzzer, and a second compiler's warnings.
# libftdi1-dev: the FTDI pod library of our own, whose loading a test checks.
# libusb-1.0-0-dev: the USB driver kit over libusb, whose loading a test checks.
# iproute2: the discovery test broadcasts inside a network namespace of its own, set up with ip.
# gcc-multilib, lld, llvm: the ELF loader's fixtures (i386, big-endian PowerPC) and llvm-dwarfdump.
# srecord: srec_cat makes the S-record and Intel HEX fixtures and reads them back as the reference;
# srec_info and srec_cmp check the memory upload.
# gdb: the reference reader of the symbol expressions on the i386 value fixtures.
QDX_EXTRA_PACKAGES="openocd clang libftdi1-dev libusb-1.0-0-dev gcc-multilib lld llvm iproute2 srecord gdb ${QDX_TEST_PACKAGES:-}" tools/setup.sh
jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}
run_build build/plain

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQDX_SANITIZE=ON -DQDX_FUZZ=ON -DQDX_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
for target in build/fuzz/fuzz/fuzz_*; do
  # The logs of an earlier run lie beside the targets.
  [[ "$target" == *.log ]] && continue
  # Targets that load settings or read a file per input are slower; each runs for seconds.
  case "$(basename "$target")" in
    fuzz_connection_settings) runs=10000 ;;
    fuzz_user_store) runs=20000 ;;
    fuzz_srec_loader | fuzz_intel_hex_loader | fuzz_map_file | fuzz_ieee695_loader | \
      fuzz_imagecraft_loader) runs=20000 ;;
    # Each input is evaluated four times over a whole database.
    fuzz_symbol_expression) runs=50000 ;;
    *) runs=200000 ;;
  esac
  if ! "$target" -runs="$runs" -seed=1 -timeout=10 >"$target.log" 2>&1; then
    tail -n 40 "$target.log"
    exit 1
  fi
  echo "$(basename "$target"): $(tail -n 1 "$target.log")"
done
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/sanitize -DQDX_SANITIZE=ON

# ThreadSanitizer over exactly the suites of tests/tsan_suites.txt (those that run threads and
# processes); only the test programs are built.
tsan_suites=$(grep -v '^[[:space:]]*#' tests/tsan_suites.txt | grep -v '^[[:space:]]*$' | paste -sd'|')
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDX_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target test_platform test_core test_link test_usbkit
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" --output-on-failure \
  --timeout 300 -R "^(${tsan_suites})\\."
