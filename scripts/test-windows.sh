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

# Without the preloader (scripts/install-deps.sh installs it) about one Wine
# start in 2000 fails without a word: the tests would fail by chance.
if [ ! -x /usr/lib/wine/wine64-preloader ]; then
  echo "test-windows: Wine's preloader is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

CMAKE_ARGS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake"
            -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DQV_BUILD_BENCH=OFF)
if [ -n "${QV_MINGW_DEPS:-}" ]; then CMAKE_ARGS+=(-DQV_MINGW_DEPS="$QV_MINGW_DEPS"); fi
CMAKE_ARGS+=("$@")
cmake -S "$ROOT" -B "$BUILD" "${CMAKE_ARGS[@]}"
cmake --build "$BUILD"

# Checks that a built DLL imports only the system's DLLs (and the ones named
# after it); C++ names are mangled, so a name given after "--" only has to
# appear inside an exported symbol.
check_dll() {
  local name="$1"; shift
  local allowed=() wanted=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do allowed+=("$1"); shift; done
  if [ $# -gt 0 ]; then shift; wanted=("$@"); fi
  local dll
  dll="$(find "$BUILD" -name "$name" -not -path '*/wineprefix/*' -not -path '*/cmake_import/*' -print -quit)"
  if [ -z "$dll" ]; then
    echo "test-windows: $name was not built" >&2
    return 1
  fi
  local dump imports exports bad missing=() extra
  dump="$(x86_64-w64-mingw32-objdump -p "$dll")"
  imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')"
  extra=""
  if [ "${#allowed[@]}" -gt 0 ]; then extra="$(printf '%s|' "${allowed[@]}")"; fi
  bad="$(printf '%s\n' "$imports" |
         grep -viE "^(${extra}kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|ws2_32|mswsock|msvcrt|crypt32|bcrypt|rpcrt4|api-ms-win-.*)\.dll\$" || true)"
  if [ -n "$bad" ]; then
    echo "test-windows: $name depends on DLLs that are not the system's:" $bad >&2
    return 1
  fi
  exports="$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')"
  for w in "${wanted[@]}"; do
    if ! printf '%s\n' "$exports" | grep -q "$w"; then missing+=("$w"); fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "test-windows: $name does not export: ${missing[*]}" >&2
    return 1
  fi
  echo "test-windows: $name exports $(printf '%s\n' "$exports" | grep -c '^[[:space:]]*\[') names," \
       "imports" $imports
}

check_dll QuorvelServerAPI.dll
# The client library exports exactly the names of its list, compared whole.
bash "$ROOT/scripts/check-exports.sh" windows "$BUILD/bin/QuorvelServerAPI.dll" \
  "$ROOT/client/exports.txt"
# The COM server, once the tree builds it.
if [ -f "$ROOT/com/CMakeLists.txt" ]; then
  check_dll QuorvelFeedCOM.dll QuorvelServerAPI -- DllGetClassObject DllCanUnloadNow \
    DllRegisterServer DllUnregisterServer DllInstall
fi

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
# The desktop process (explorer.exe /desktop) is one of them, but it is not
# persistent: it starts when a process first needs a window and ends a second
# after the last process that uses the desktop has gone. Restarted by a test
# in such a gap, it would hold that test's stderr until the end of the run.
# A command prompt that waits on this script's input holds the desktop until
# the script ends; once it has answered it is attached, and a window created
# here then starts the desktop for the whole run.
coproc DESKTOP_HOLDER { exec wine cmd.exe 2>/dev/null; }
echo 'echo held' >&"${DESKTOP_HOLDER[1]}"
if ! read -r -t 60 _ <&"${DESKTOP_HOLDER[0]}"; then
  echo "test-windows: the command prompt that holds Wine's desktop did not start" >&2
  exit 1
fi
wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1

cd "$BUILD"
ctest --output-on-failure -j"${CTEST_JOBS:-8}"

# The installed import library and DLL, used by an outside program that is
# cross-built with find_package and run under Wine against the installed
# qvsim.
bash "$ROOT/tests/cmake_import/run.sh" windows "$BUILD" "$BUILD/cmake_import"
