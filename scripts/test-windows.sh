#!/usr/bin/env bash
# Builds the tree for 64-bit Windows with mingw-w64 and runs the tests under
# Wine, headless.
#
# Usage: scripts/test-windows.sh [BUILD_DIR [CMAKE_ARG...]]   (default: build-win)
# Environment: QV_MINGW_DEPS (folder of the prebuilt dependencies),
#              CMAKE_BUILD_TYPE (default RelWithDebInfo), CTEST_JOBS (default 8).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-win}"
shift $(( $# > 0 ? 1 : 0 ))
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"

"$ROOT/scripts/build-mingw-deps.sh"

CMAKE_ARGS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake"
            -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DQV_BUILD_BENCH=OFF)
if [ -n "${QV_MINGW_DEPS:-}" ]; then CMAKE_ARGS+=(-DQV_MINGW_DEPS="$QV_MINGW_DEPS"); fi
CMAKE_ARGS+=("$@")
cmake -S "$ROOT" -B "$BUILD" "${CMAKE_ARGS[@]}"
cmake --build "$BUILD"

# Every test program only needs the system's DLLs besides the project's own.
DLL="$(find "$BUILD" -name QuorvelServerAPI.dll -print -quit)"
if [ -z "$DLL" ]; then
  echo "test-windows: QuorvelServerAPI.dll was not built" >&2
  exit 1
fi
IMPORTS="$(x86_64-w64-mingw32-objdump -p "$DLL")"
bad="$(printf '%s\n' "$IMPORTS" | sed -n 's/^\s*DLL Name: //p' |
       grep -viE '^(kernel32|user32|advapi32|ws2_32|mswsock|msvcrt|ole32|oleaut32|gdi32|crypt32|bcrypt|shell32|api-ms-win-.*)\.dll$' || true)"
if [ -n "$bad" ]; then
  echo "test-windows: QuorvelServerAPI.dll depends on non-system DLLs: $bad" >&2
  exit 1
fi
# The export table lists the API (C++ names appear mangled, so match inside).
EXPORTS="$(printf '%s\n' "$IMPORTS" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')"
missing=()
for name in QVInitAPI QVShutdownAPI QVCreateSession QVInitSession QVRedirectPumpMessage \
            QVSendRequest; do
  if ! printf '%s\n' "$EXPORTS" | grep -q "$name"; then missing+=("$name"); fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "test-windows: QuorvelServerAPI.dll does not export: ${missing[*]}" >&2
  exit 1
fi
echo "test-windows: QuorvelServerAPI.dll exports $(printf '%s\n' "$EXPORTS" | grep -c '^\s*\[') names"

# A Wine prefix of the build's own; one persistent wineserver for all tests.
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
# Detached from this script's output, so that a caller reading it through a
# pipe is not held open by the server.
wineserver -p </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
fi
# Hidden top-level windows need no display with the null graphics driver.
# This also starts Wine's background services now, outside ctest: started by
# the first test, they would keep its output pipe open and ctest would wait on
# them until the test's timeout.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

cd "$BUILD"
ctest --output-on-failure -j"${CTEST_JOBS:-8}"
