#!/usr/bin/env bash
# Installs the built tree into a fresh prefix and uses it as an outside
# project would, the ways the README shows: configures
# tests/cmake_import/project with find_package, builds it (and, on Linux,
# the same source twice more through pkg-config: run with LD_LIBRARY_PATH,
# and linked with a run path), and runs it against the installed simulated
# server. The installed binaries must come without their debug information.
#
# Usage: run.sh linux|windows BUILD_DIR WORK_DIR
#   windows: cross-builds with cmake/toolchain-mingw64.cmake (whose find
#   root keeps CMAKE_PREFIX_PATH out, so the package folder is named
#   directly) and runs the programs under Wine (WINEPREFIX as the caller set
#   it).
set -euo pipefail

leg="$1" build="$2" work="$3"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefix="$work/prefix"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

qvsim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$qvsim_pid" ] && kill -0 "$qvsim_pid" 2>/dev/null; then kill "$qvsim_pid" || true; fi
}
trap cleanup EXIT

# Starts the installed qvsim with its standard input on a pipe that fd 3
# holds open, and sets port to the port it listens on.
start_qvsim() {
  mkfifo "$work/qvsim.in"
  "$@" <"$work/qvsim.in" >"$work/qvsim.out" 2>&1 &
  qvsim_pid=$!
  exec 3>"$work/qvsim.in"
  local i
  for i in $(seq 1 1200); do
    if grep -q 'qvsim listening on' "$work/qvsim.out"; then break; fi
    if ! kill -0 "$qvsim_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  port="$(sed -n 's/^qvsim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/qvsim.out" | tr -d '\r')"
  if [ -z "$port" ]; then
    echo "cmake_import: qvsim did not start:" >&2
    cat "$work/qvsim.out" >&2
    exit 1
  fi
}

stop_qvsim() {
  exec 3>&-
  wait "$qvsim_pid"
  qvsim_pid=""
}

# Fails when an installed binary still carries debug sections; LIST_SECTIONS
# is the command that lists a binary's section headers.
check_stripped() {
  local file
  for file in "$@"; do
    if $LIST_SECTIONS "$file" | grep -q '\.debug_'; then
      echo "cmake_import: $file is installed with its debug information" >&2
      exit 1
    fi
  done
}

case "$leg" in
  linux)
    lib="$(find "$prefix" -name 'libQuorvelServerAPI.so.6' -print -quit)"
    [ -n "$lib" ] || { echo "cmake_import: no libQuorvelServerAPI.so.6 installed" >&2; exit 1; }
    if readelf -d "$lib" | grep -qE 'RPATH|RUNPATH'; then
      echo "cmake_import: the installed library carries a run path:" >&2
      readelf -d "$lib" | grep -E 'RPATH|RUNPATH' >&2
      exit 1
    fi
    LIST_SECTIONS="readelf -S --wide" check_stripped "$lib" "$prefix/bin/qvsim"
    cmake -S "$here/project" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
    cmake --build "$work/build" >"$work/build.log"
    pcdir="$(dirname "$(find "$prefix" -name QuorvelServerAPI.pc -print -quit)")"
    export PKG_CONFIG_PATH="$pcdir"
    # shellcheck disable=SC2046
    ${CXX:-c++} -std=c++17 "$here/project/main.cpp" -o "$work/pc_check" \
      $(pkg-config --cflags --libs QuorvelServerAPI)
    # shellcheck disable=SC2046
    ${CXX:-c++} -std=c++17 "$here/project/main.cpp" -o "$work/pc_check_runpath" \
      $(pkg-config --cflags --libs QuorvelServerAPI) \
      -Wl,-rpath,"$(pkg-config --variable=libdir QuorvelServerAPI)"
    start_qvsim "$prefix/bin/qvsim" --updates-ms 50
    "$work/build/import_check" "$port" qvsim
    LD_LIBRARY_PATH="$(dirname "$lib")" "$work/pc_check" "$port" qvsim
    env -u LD_LIBRARY_PATH "$work/pc_check_runpath" "$port" qvsim
    stop_qvsim
    ;;
  windows)
    [ -f "$prefix/bin/QuorvelServerAPI.dll" ] || { echo "cmake_import: no DLL installed" >&2; exit 1; }
    [ -f "$prefix/lib/libQuorvelServerAPI.dll.a" ] ||
      { echo "cmake_import: no import library installed" >&2; exit 1; }
    LIST_SECTIONS="x86_64-w64-mingw32-objdump -h" check_stripped \
      "$prefix/bin/QuorvelServerAPI.dll" "$prefix/bin/qvsim.exe"
    cmake -S "$here/project" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
      -DQuorvelServerAPI_DIR="$prefix/lib/cmake/QuorvelServerAPI" >"$work/configure.log"
    cmake --build "$work/build" >"$work/build.log"
    start_qvsim /usr/bin/wine "$prefix/bin/qvsim.exe" --updates-ms 50
    # The DLL is found on the program's search path, here the prefix's bin
    # folder given to Wine; a copy beside the program would do as well.
    WINEPATH="$(winepath -w "$prefix/bin")" \
      /usr/bin/wine "$work/build/import_check.exe" "$port" qvsim </dev/null
    stop_qvsim
    ;;
  *)
    echo "cmake_import: unknown leg $leg" >&2
    exit 2
    ;;
esac
echo "cmake_import: $leg leg passed"
