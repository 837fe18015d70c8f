#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds the C host against what was installed,
# once through pkg-config and once through find_package; each host loads the installed library,
# finds no pod and unloads it. Nothing outside the temporary folder is left changed.
#
#   install_check.sh BUILD_DIR SOURCE_DIR C_COMPILER GENERATOR LIBDIR SANITIZER_FLAGS DRIVER...
#
# LIBDIR is the install's library folder (relative to the prefix); DRIVER names the driver
# libraries that must lie beside the library.
set -euo pipefail
build=$1 source=$2 cc=$3 generator=$4 libdir=$5 sanitizer_flags=$6
shift 6

work=$(mktemp -d "${TMPDIR:-/tmp}/qdxdsc-install.XXXXXX")
prefix=$work/prefix
# The library's cross-process objects are named apart and swept at the end.
shm_prefix="qdxinstall$$."
cleanup() {
  rm -rf "$work"
  rm -f /dev/shm/"$shm_prefix"*
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# cmake --install writes its manifest into the build folder; one of a real install is kept.
manifest=$build/install_manifest.txt
saved=
if [[ -e $manifest ]]; then
  saved=$work/install_manifest.txt
  cp -p "$manifest" "$saved"
fi
status=0
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || status=$?
if [[ -n $saved ]]; then mv -f "$saved" "$manifest"; else rm -f "$manifest"; fi
((status == 0)) || fail "cmake --install: $(cat "$work/install.log")"

for driver in "$@"; do
  [[ -f $prefix/$libdir/$driver ]] || fail "$driver is not installed beside the library"
done

# The hosts' own files (settings, temporary files) stay in the work folder, and datagrams on
# this machine.
mkdir -p "$work/home" "$work/tmp"
mkdir -m 700 "$work/run"
run_host() {
  local out
  out=$(HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run \
        TMPDIR=$work/tmp QDX_SHM_PREFIX=$shm_prefix QDX_UDP_LOOPBACK_ONLY=1 \
        "$1" "$2" no-pod 2>&1) || fail "$1 $2: exit status $?: $out"
  [[ $out == "init_interface = false ("?*")" ]] || fail "$1 $2: $out"
}

read -r -a flags <<<"$sanitizer_flags"
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
pkg_libdir=$(pkg-config --print-errors --variable=libdir qdxdsc) || fail "pkg-config finds no qdxdsc"
# shellcheck disable=SC2046 # pkg-config's flags are meant to split.
"$cc" "${flags[@]}" -Wall -Wextra -Werror $(pkg-config --cflags qdxdsc) \
  "$source/tests/hosts/c_host.c" -o "$work/pkgconfig_host" \
  -Wl,--as-needed $(pkg-config --libs qdxdsc) -ldl ||
  fail "the host does not build through pkg-config"
run_host "$work/pkgconfig_host" "$pkg_libdir/libqdxdsc.so"

cmake -S "$source/tests/install" -B "$work/cmake_host" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$sanitizer_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/cmake_host.log" 2>&1 || fail "find_package: $(cat "$work/cmake_host.log")"
cmake --build "$work/cmake_host" >>"$work/cmake_host.log" 2>&1 ||
  fail "the host does not build through find_package: $(cat "$work/cmake_host.log")"
run_host "$work/cmake_host/c_host" "$(cat "$work/cmake_host/library_path")"
