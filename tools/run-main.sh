#!/usr/bin/env bash
# The main job: builds the library and the host shell, and runs the shell against a simulated
# USB pod on a simulated MC56F8013 (the library's copy beside the simulated USB kit in the build
# tree), playing tools/demo.cmd.
#
#   tools/run-main.sh [--real] [--ini FILE] [--script FILE] [qdxhost options...]
#
#   --real         the build's library with the real USB driver kit and FTDI library beside it:
#                  a real pod (needs access to its device node, see README.md)
#   --ini FILE     another settings file (relative to the current directory); by default the
#                  simulated bench keeps its own in the build tree
#   --script FILE  command lines to play instead of tools/demo.cmd ("-" for standard input)
# Build output goes to standard error; standard output carries the session alone.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$source_dir/build/plain"
real=0
ini=""
script="$source_dir/tools/demo.cmd"
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --real) real=1; shift ;;
    --ini) ini="$2"; shift 2 ;;
    --script) script="$2"; shift 2 ;;
    *) pass+=("$1"); shift ;;
  esac
done
{
  # libftdi1-dev: the FTDI pod library beside the library, so that real FTDI pods are reached.
  # libusb-1.0-0-dev: the USB driver kit beside the library, so that real USB pods are reached.
  QDX_EXTRA_PACKAGES="libftdi1-dev libusb-1.0-0-dev" "$source_dir/tools/setup.sh"
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build_dir" -j "$(nproc)" --target qdxhost qdxdsc qdx_demo \
    $( [ "$real" = 1 ] && echo qdx_ftdi_d2xx qdx_usbkit_libusb )
} >&2
# The job runs on a shared machine: datagrams stay on loopback (no discovery broadcast leaves
# it) unless the caller sets QDX_UDP_LOOPBACK_ONLY empty.
export QDX_UDP_LOOPBACK_ONLY="${QDX_UDP_LOOPBACK_ONLY-1}"
if [ "$real" = 1 ]; then
  library="$build_dir/libqdxdsc.so"
  [ -n "$ini" ] || ini="qdxhost.ini"
else
  library="$build_dir/demo/libqdxdsc.so"
  [ -n "$ini" ] || ini="$build_dir/demo/qdxhost.ini"
  # One simulated pod (product 0x42, release 2.00) on its own simulated chip.
  export QDX_SIM_USB_DEVICES="${QDX_SIM_USB_DEVICES:-42:0200:SIMPOD1}"
fi
if [ "$script" = "-" ]; then
  exec "$build_dir/tools/qdxhost" --library "$library" --ini "$ini" "${pass[@]+"${pass[@]}"}"
fi
exec "$build_dir/tools/qdxhost" --library "$library" --ini "$ini" "${pass[@]+"${pass[@]}"}" \
  < "$script"
