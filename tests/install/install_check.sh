#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks what a host author gets there: the
# binaries stripped with their debug information apart, the headers in every language standard,
# one version everywhere, and hosts built against the package through pkg-config and through
# find_package: the C host loads the installed library and finds no pod; the C89 host linked
# against it runs a session on the simulated bench (tools/with-simulated-pod.sh). Nothing outside
# the temporary folder is left changed.
#
#   install_check.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER GENERATOR LIBDIR SANITIZER_FLAGS
#                    DRIVER...
#
# LIBDIR is the install's library folder (relative to the prefix); DRIVER names the driver
# libraries that must lie beside the library, and nothing else may.
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4 generator=$5 libdir=$6 sanitizer_flags=$7
shift 7
drivers=("$@")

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
install_into_prefix() {
  local status=0
  cmake --install "$build" --prefix "$prefix" "$@" >"$work/install.log" 2>&1 || status=$?
  if [[ -n $saved ]]; then cp -p "$saved" "$manifest"; else rm -f "$manifest"; fi
  ((status == 0)) || fail "cmake --install $*: $(cat "$work/install.log")"
}
install_into_prefix

# Whatever builds the library (the main job builds little else) builds what lies beside it.
if [[ $generator == Ninja ]]; then
  inputs=$(ninja -C "$build" -t inputs qdxdsc)
  for driver in "${drivers[@]}"; do
    grep -qxF "$driver" <<<"$inputs" || fail "building qdxdsc does not build $driver"
  done
fi

library=$(readlink -f "$prefix/$libdir/libqdxdsc.so")
binaries=("$library")
for driver in "${drivers[@]}"; do
  [[ -f $prefix/$libdir/$driver ]] || fail "$driver is not installed beside the library"
  binaries+=("$prefix/$libdir/$driver")
done
# A file installed there by other means would escape the checks below and the build check above.
for file in "$prefix/$libdir"/*; do
  [[ -f $file && ! -L $file && $file != "$prefix/$libdir/$(basename "$library")" ]] || continue
  [[ " ${drivers[*]} " == *" $(basename "$file") "* ]] ||
    fail "$(basename "$file") is installed beside the library but is no driver the build names"
done

# Stripped as a distribution ships them; the debug component puts the debug information apart,
# where readelf (as gdb) finds it through the link and its CRC.
sections() { readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p'; }
for binary in "${binaries[@]}"; do
  names=$(sections "$binary")
  grep -qx '\.gnu_debuglink' <<<"$names" || fail "$binary names no debug file"
  if grep -q '^\.debug_\|^\.symtab$' <<<"$names"; then fail "$binary is not stripped"; fi
done
install_into_prefix --component debug
for binary in "${binaries[@]}"; do
  debug_file=$prefix/$libdir/.debug/$(basename "$binary").debug
  links=$(readelf --debug-dump=links "$binary" 2>&1)
  grep -qF "Found separate debug info file: $debug_file" <<<"$links" ||
    fail "readelf does not find the debug information of $binary: $links"
  # The library and its drivers are built in the build's top folder.
  if sections "$build/$(basename "$binary")" | grep -qx '\.debug_info'; then
    sections "$debug_file" | grep -qx '\.debug_info' || fail "$debug_file lacks .debug_info"
  fi
done

# The headers in each language standard, as a host compiles them, and as C89 with a C library
# that has no C11 keyword to map: the compiler's own freestanding headers.
include=$prefix/include
cat >"$work/header_use.c" <<'EOF'
#include <qdxdsc/qdxdsc.h>
qdx_host_shared_record qdx_installed_shared;
int qdx_installed_major(void) { return QDXDSC_VERSION_MAJOR + (int)sizeof qdx_installed_shared; }
EOF
warnings=(-pedantic -Wall -Wextra -Werror)
for std in c89 c99 c11 c17; do
  "$cc" -std="$std" "${warnings[@]}" -fsyntax-only -I"$include" "$work/header_use.c" \
    2>"$work/std.log" || fail "the header is no valid $std: $(cat "$work/std.log")"
done
for std in c++11 c++14 c++17 c++20; do
  "$cxx" -x c++ -std="$std" "${warnings[@]}" -fsyntax-only -I"$include" "$work/header_use.c" \
    2>"$work/std.log" || fail "the header is no valid $std: $(cat "$work/std.log")"
done
"$cc" -std=c89 -ffreestanding -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I"$include" \
  "$work/header_use.c" 2>"$work/std.log" ||
  fail "the header needs more than a C89 library: $(cat "$work/std.log")"
not_c89='_Static_assert|_Alignas|_Alignof|_Atomic|_Bool|_Complex|_Generic|_Imaginary|_Noreturn'
not_c89+='|_Thread_local|inline|restrict'
for header in "$include"/qdxdsc/*.h; do
  words=$(perl -0777 -pe 's{/\*.*?\*/}{ }gs' "$header" | grep -owE "$not_c89" | sort -u |
    tr '\n' ' ') || true
  [[ -z $words ]] || fail "$header uses words C89 lacks: $words"
done

# The header defines the macros a host uses and no helper of its own.
public_macros=(QDXDSC_QDXDSC_H QDXDSC_QDXDSC_VERSION_H QDXDSC_VERSION_MAJOR QDXDSC_VERSION_MINOR
               QDXDSC_VERSION_PATCH QDXDSC_VERSION_STRING QDX_CDECL QDX_STDCALL QDX_REGISTER
               QDX_HOSTWIRE_BUFFER_SIZE QDX_DEVICE_RAM_RANGES QDX_MEM_DONE QDX_MEM_EXCEPTION
               QDX_MEM_ACCESS_FAILED QDX_MEM_ABOVE_MAX_ADDRESS QDX_MEM_BAD_COUNT QDX_SPACE_PROGRAM
               QDX_SPACE_DATA)
expected=$(printf '%s\n' "${public_macros[@]}" | sort)
for language in c c++; do
  compiler=$cc
  [[ $language == c ]] || compiler=$cxx
  defined=$(printf '#include <qdxdsc/qdxdsc.h>\n' |
    "$compiler" -x "$language" -E -dM -I"$include" - |
    awk '$2 ~ /^QDX/ { sub(/\(.*/, "", $2); print $2 }' | sort)
  [[ $defined == "$expected" ]] || fail "the header as $language differs in" \
    "$(comm -3 <(echo "$expected") <(echo "$defined") | tr -s '\n\t' '  ')"
done

# One version: the header's, pkg-config's, the CMake package's and the library file's.
version=$(printf '#include <qdxdsc/qdxdsc.h>\nQDXDSC_VERSION_STRING\n' |
  "$cc" -E -P -I"$include" - | tail -1 | tr -d '"')
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
pkg_version=$(pkg-config --modversion qdxdsc) || fail "pkg-config finds no qdxdsc"
[[ $pkg_version == "$version" ]] || fail "pkg-config says $pkg_version, the header $version"
[[ $(basename "$library") == "libqdxdsc.so.$version" ]] ||
  fail "the library is $(basename "$library"), the header says $version"
readelf -d "$library" | grep -qF "Library soname: [libqdxdsc.so.${version%%.*}]" ||
  fail "the soname does not carry major version ${version%%.*}"

# The hosts' own files (settings, temporary files) stay in the work folder, and datagrams on
# this machine.
mkdir -p "$work/home" "$work/tmp"
mkdir -m 700 "$work/run"
host_environment=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
                  TMPDIR="$work/tmp" QDX_SHM_PREFIX="$shm_prefix" QDX_UDP_LOOPBACK_ONLY=1)
run_host() {
  local out
  out=$(env "${host_environment[@]}" "$1" "$2" no-pod 2>&1) || fail "$1 $2: exit status $?: $out"
  [[ $out == "init_interface = false ("?*")" ]] || fail "$1 $2: $out"
}
run_on_bench() {
  local out
  out=$(env "${host_environment[@]}" "$source/tools/with-simulated-pod.sh" --prefix "$prefix" \
    --build "$build" "$1" 2>&1) || fail "$1 on the simulated bench: $out"
}

read -r -a flags <<<"$sanitizer_flags"
pkg_libdir=$(pkg-config --variable=libdir qdxdsc)
# shellcheck disable=SC2046 # pkg-config's flags are meant to split.
"$cc" "${flags[@]}" -Wall -Wextra -Werror $(pkg-config --cflags qdxdsc) \
  "$source/tests/hosts/c_host.c" -o "$work/pkgconfig_host" \
  -Wl,--as-needed $(pkg-config --libs qdxdsc) -ldl ||
  fail "the host does not build through pkg-config"
run_host "$work/pkgconfig_host" "$pkg_libdir/libqdxdsc.so"
# shellcheck disable=SC2046
"$cc" "${flags[@]}" -std=c89 "${warnings[@]}" $(pkg-config --cflags qdxdsc) \
  "$source/tests/install/linked_host.c" -o "$work/pkgconfig_linked_host" \
  $(pkg-config --libs qdxdsc) ||
  fail "the linked host does not build through pkg-config"
run_on_bench "$work/pkgconfig_linked_host"

cmake -S "$source/tests/install" -B "$work/cmake_host" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$sanitizer_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/cmake_host.log" 2>&1 || fail "find_package: $(cat "$work/cmake_host.log")"
cmake --build "$work/cmake_host" >>"$work/cmake_host.log" 2>&1 ||
  fail "the hosts do not build through find_package: $(cat "$work/cmake_host.log")"
[[ $(cat "$work/cmake_host/package_version") == "$version" ]] ||
  fail "the CMake package says $(cat "$work/cmake_host/package_version"), the header $version"
run_host "$work/cmake_host/c_host" "$(cat "$work/cmake_host/library_path")"
run_on_bench "$work/cmake_host/linked_host"
