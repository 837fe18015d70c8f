#!/usr/bin/env bash
# Runs a host program against the simulated bench with the installed library: a copy of the
# installed libqdxdsc.so in a temporary folder beside the simulated USB driver kit, whose one
# simulated pod stands on a simulated MC56F8013. The library loads its drivers from its own
# folder, so the copy finds that kit and no real pod.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
usage: tools/with-simulated-pod.sh [--prefix DIR] [--build DIR] PROGRAM [ARGUMENT...]
  --prefix DIR  where cmake --install put the library (default: the build's install prefix)
  --build DIR   the build folder that holds the simulated USB kit (default: build/plain of this
                checkout); the kit is built there when it is missing
PROGRAM runs in the current folder with
  LD_LIBRARY_PATH   the bench folder first, so that a host linked with -lqdxdsc (or one that
                    loads "libqdxdsc.so.7" by name) gets the bench's copy of the library
  QDXDSC_LIBRARY    the path of that copy, for a host that loads the library from a path
  QDX_SIM_USB_DEVICES  the simulated pods (default 42:0200:SIMPOD1: one pod, product 0x42,
                    release 2.00, serial SIMPOD1, on its own simulated chip)
  QDX_UDP_LOOPBACK_ONLY  1 unless set: no datagram leaves this machine
and the script ends with PROGRAM's exit status. The host's first interface (setting PORT of
section STARTUP, 21 when absent) must stay the first USB pod.
EOF
}

fail() {
  echo "with-simulated-pod.sh: $1" >&2
  echo "(tools/with-simulated-pod.sh --help lists the options)" >&2
  exit 2
}

build_dir="$source_dir/build/plain"
prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix|--build)
      [ $# -ge 2 ] && [ -n "$2" ] || fail "$1 needs a value"
      if [ "$1" = --prefix ]; then prefix="$2"; else build_dir="$2"; fi
      shift 2 ;;
    --help|-h) usage; exit 0 ;;
    --) shift; break ;;
    -*) fail "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || fail "no host program given"
[ -f "$build_dir/CMakeCache.txt" ] || fail "no build in $build_dir (run tools/run-main.sh first)"

if [ -z "$prefix" ]; then
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
fi
library=""
for candidate in "$prefix"/lib*/libqdxdsc.so "$prefix"/lib/*/libqdxdsc.so; do
  if [ -e "$candidate" ]; then library="$candidate"; break; fi
done
[ -n "$library" ] ||
  fail "no installed libqdxdsc.so under $prefix (cmake --install $build_dir --prefix DIR)"

kit="$build_dir/tests/usbkit/TKUSBMGR2.DLL"
if [ ! -f "$kit" ]; then
  cmake --build "$build_dir" --target qdx_sim_usbkit >&2 ||
    fail "the simulated USB kit does not build"
fi

bench=$(mktemp -d "${TMPDIR:-/tmp}/qdxdsc-bench.XXXXXX")
trap 'rm -rf "$bench"' EXIT
# The versioned file with its two links, as installed (libqdxdsc.so.7.59.0, .so.7, .so).
file=$(readlink -f "$library")
name=$(basename "$file")
major=${name#libqdxdsc.so.}
soname=libqdxdsc.so.${major%%.*}
cp "$file" "$bench/"
ln -s "$name" "$bench/$soname"
ln -s "$soname" "$bench/libqdxdsc.so"
cp "$kit" "$bench/"

export LD_LIBRARY_PATH="$bench${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export QDXDSC_LIBRARY="$bench/libqdxdsc.so"
export QDX_SIM_USB_DEVICES="${QDX_SIM_USB_DEVICES:-42:0200:SIMPOD1}"
export QDX_UDP_LOOPBACK_ONLY="${QDX_UDP_LOOPBACK_ONLY-1}"
status=0
"$@" || status=$?
exit "$status"
