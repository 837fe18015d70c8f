#!/usr/bin/env bash
# Builds the library three times and runs every test stage:
#   plain     gcc, warnings fatal: the library, the tests and the benchmarks; every test runs.
#   sanitize  clang with AddressSanitizer and UndefinedBehaviorSanitizer: every test runs again,
#             and the libFuzzer targets, built over the same instrumented objects, each run over a
#             bounded number of inputs; clang's warnings also keep static state out of src/.
#   tsan      clang with ThreadSanitizer: the suites of tests/tsan_suites.txt.
# Each stage reports how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
# openocd: the independent check drives the simulated chip with OpenOCD's own target driver.
# clang: the sanitizer and ThreadSanitizer builds, libFuzzer, and a second compiler's warnings.
# libftdi1-dev: the FTDI pod library of our own, whose loading a test checks.
# libusb-1.0-0-dev: the USB driver kit over libusb, whose loading a test checks.
# iproute2: the discovery test broadcasts inside a network namespace of its own, set up with ip.
# gcc-multilib, lld, llvm: the ELF loader's fixtures (i386, big-endian PowerPC) and llvm-dwarfdump.
# srecord: srec_cat makes the S-record and Intel HEX fixtures and reads them back as the reference;
# srec_info and srec_cmp check the memory upload.
# gdb: the reference reader of the symbol expressions on the i386 value fixtures.
QDX_EXTRA_PACKAGES="openocd clang libftdi1-dev libusb-1.0-0-dev gcc-multilib lld llvm iproute2 srecord gdb ${QDX_TEST_PACKAGES:-}" tools/setup.sh
jobs=$(nproc)

# Inputs per fuzz target; a target not named here runs kFuzzRunsDefault. Targets that load
# settings or read a file per input are slower and run fewer.
kFuzzRunsDefault=200000
declare -A fuzz_runs=(
  [fuzz_connection_settings]=10000
  [fuzz_user_store]=20000
  [fuzz_srec_loader]=20000
  [fuzz_intel_hex_loader]=20000
  [fuzz_map_file]=20000
  [fuzz_elf_container]=20000
  [fuzz_ieee695_loader]=20000
  [fuzz_imagecraft_loader]=20000
  # Each input is evaluated four times over a whole database.
  [fuzz_symbol_expression]=50000
  [fuzz_elf_file]=5000
  # A logic programmer's steps send hundreds of scripts per input.
  [fuzz_update_replies]=20000
  [fuzz_ftdi_stream]=10000
  [fuzz_location_lists]=10000
  [fuzz_eval_command]=10000
  # Their corpora take them deep, where each input costs more.
  [fuzz_dwarf_units]=50000
  [fuzz_dwarf_expression]=50000
  [fuzz_usb_pod]=50000
  [fuzz_osbdm_relay]=50000
  [fuzz_link_replies]=100000
  [fuzz_line_program]=100000
  [fuzz_command_line]=50000
)

# The programs that hold the suites of tests/tsan_suites.txt.
tsan_programs=(test_platform test_core test_link test_usbkit test_drivers test_loaders_threads)

stage_began=0
begin_stage() {
  stage_began=$SECONDS
  echo "== $1" >&2
}
end_stage() {
  echo "== $1 took $((SECONDS - stage_began)) s" >&2
}

# Line tables are all a failure's backtrace and the sanitizers' reports need; full debug
# information would cost a third of the compile time. The sanitizer builds are optimised as
# OSS-Fuzz builds its targets (-O1): a sixth less compile time for a tenth slower runs.
kBuildFlags="-O2 -g1 -DNDEBUG"
kSanitizerBuildFlags="-O1 -g1 -DNDEBUG"
configure() {
  local dir=$1 flags=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    "$@" >/dev/null
}

# Many tests wait on their peers' time-outs and leave the cores idle; the suite holds at four
# times the cores beside a build, so it runs at twice.
test_jobs=$((2 * jobs))
run_ctest() {
  local dir=$1 parallel=$2
  shift 2
  ctest --test-dir "$dir" -j "$parallel" --output-on-failure --timeout 300 "$@"
}

# One fuzz target over its inputs, from its corpus with its dictionary; what the run finds goes
# to a scratch folder, so the checkout is only read. Its log lies beside it.
run_fuzz_target() {
  local target=$1 runs=$2
  local name=${target##*/fuzz_}
  local inputs=("$(mktemp -d)")
  [[ -d "fuzz/corpus/$name" ]] && inputs+=("fuzz/corpus/$name")
  [[ -f "fuzz/dictionaries/$name.dict" ]] && inputs+=("-dict=fuzz/dictionaries/$name.dict")
  if ! "$target" -runs="$runs" -seed=1 -timeout=10 "${inputs[@]}" >"$target.log" 2>&1; then
    echo "$(basename "$target") failed:"
    tail -n 40 "$target.log"
    rm -rf "${inputs[0]}"
    return 1
  fi
  rm -rf "${inputs[0]}"
  echo "$(basename "$target"): $(tail -n 1 "$target.log")"
}
export -f run_fuzz_target

begin_stage plain
configure build/plain "$kBuildFlags"
cmake --build build/plain -j "$jobs"
run_ctest build/plain "$test_jobs"
end_stage plain

begin_stage sanitize
configure build/sanitize "$kSanitizerBuildFlags" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQDX_SANITIZE=ON -DQDX_FUZZ=ON -DQDX_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/sanitize "$test_jobs"
for target in build/sanitize/fuzz/fuzz_*; do
  # The logs of an earlier run lie beside the targets.
  [[ "$target" == *.log ]] && continue
  name=$(basename "$target")
  echo "$target ${fuzz_runs[$name]:-$kFuzzRunsDefault}"
done | xargs -L 1 -P "$jobs" bash -c 'run_fuzz_target "$@"' _
end_stage sanitize

# ThreadSanitizer over exactly the suites of tests/tsan_suites.txt (those that run threads and
# processes); only their programs are built.
begin_stage tsan
tsan_suites=$(grep -v '^[[:space:]]*#' tests/tsan_suites.txt | grep -v '^[[:space:]]*$' | paste -sd'|')
configure build/tsan "$kSanitizerBuildFlags" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQDX_TSAN=ON
cmake --build build/tsan -j "$jobs" --target "${tsan_programs[@]}"
TSAN_OPTIONS=halt_on_error=1 run_ctest build/tsan "$jobs" -R "^(${tsan_suites})\\."
end_stage tsan
