#!/usr/bin/env bash
# Builds the library and the host shell, and runs the shell against the library.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target qdxhost qdxdsc
# The job runs on a shared machine: datagrams stay on loopback (no discovery broadcast leaves
# it) unless the caller sets QDX_UDP_LOOPBACK_ONLY empty.
export QDX_UDP_LOOPBACK_ONLY="${QDX_UDP_LOOPBACK_ONLY-1}"
exec build/plain/tools/qdxhost --library build/plain/libqdxdsc.so "$@"
