#!/usr/bin/env bash
# Builds the library and the host shell, and runs the shell against the library.
set -euo pipefail
cd "$(dirname "$0")/.."
# libftdi1-dev: the FTDI pod library beside the library, so that real FTDI pods are reached.
# libusb-1.0-0-dev: the USB driver kit beside the library, so that real USB pods are reached.
QDX_EXTRA_PACKAGES="libftdi1-dev libusb-1.0-0-dev" tools/setup.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target qdxhost qdxdsc qdx_ftdi_d2xx qdx_usbkit_libusb
# The job runs on a shared machine: datagrams stay on loopback (no discovery broadcast leaves
# it) unless the caller sets QDX_UDP_LOOPBACK_ONLY empty.
export QDX_UDP_LOOPBACK_ONLY="${QDX_UDP_LOOPBACK_ONLY-1}"
exec build/plain/tools/qdxhost --library build/plain/libqdxdsc.so "$@"
