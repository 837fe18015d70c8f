#!/usr/bin/env bash
# Builds the library and the host shell, and runs the shell against the library.
set -euo pipefail
cd "$(dirname "$0")/.."
# libusb-1.0-0-dev: the build makes the USB driver kit over libusb.
QDX_EXTRA_PACKAGES="libusb-1.0-0-dev" tools/setup.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target qdxhost qdxdsc
exec build/plain/tools/qdxhost --library build/plain/libqdxdsc.so "$@"
