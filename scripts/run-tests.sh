#!/usr/bin/env bash
# Installs what is needed, builds and runs every test of both legs:
#   0. the sources against the project's clang-format style, the library's
#      layer rule (scripts/check-layers.sh), and the client
#      library through clang's thread-safety analysis (its lock annotations);
#   1. Linux: the whole suite in a normal build;
#   2. Linux: the suite again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. Linux: the threaded tests under ThreadSanitizer;
#   4. Linux: a bounded libFuzzer run of every fuzz target (ASan + UBSan);
#   5. Windows: the DLL cross-built with mingw-w64, its tests run under Wine.
# Build folders: build-ci/<leg> (override with QV_BUILD_ROOT). CMakePresets.json
# holds the same legs, with the same settings, for building one by hand: a
# change of a leg's settings here is made there too.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_ROOT=${QV_BUILD_ROOT:-$ROOT/build-ci}
JOBS=${QV_JOBS:-$(nproc)}
FUZZ_SECONDS=${QV_FUZZ_SECONDS:-30}

bash scripts/install-deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
  cmake --build "$dir" -j "$JOBS"
}

mkdir -p "$BUILD_ROOT"

step "Source style (clang-format)"
style_dirs=()
for d in client com platform sim tests bench examples; do
  if [ -d "$d" ]; then style_dirs+=("$d"); fi
done
find "${style_dirs[@]}" \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run -Werror

step "Library layers (which folder may include which)"
bash scripts/check-layers.sh

step "Linux: clang thread-safety analysis (client library)"
# Only the library's objects: the annotations live there, and nothing needs
# linking, so the step stays short.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_ROOT/thread-safety" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-Wthread-safety -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
  -DQV_BUILD_EXAMPLES=OFF >"$BUILD_ROOT/thread-safety.configure.log" 2>&1 || {
  cat "$BUILD_ROOT/thread-safety.configure.log"
  exit 1
}
cmake --build "$BUILD_ROOT/thread-safety" -j "$JOBS" --target QuorvelServerAPI_objects

step "Linux: normal build"
configure_and_build "$BUILD_ROOT/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$BUILD_ROOT/linux" && ctest --output-on-failure -j "$JOBS" --timeout 120)

step "Linux: AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build "$BUILD_ROOT/asan" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined \
  -DQV_BUILD_BENCH=OFF
(cd "$BUILD_ROOT/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 180)

step "Linux: ThreadSanitizer (threaded tests)"
configure_and_build "$BUILD_ROOT/tsan" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread \
  -DQV_BUILD_BENCH=OFF -DQV_BUILD_EXAMPLES=OFF
(cd "$BUILD_ROOT/tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$JOBS" --timeout 240 \
  -E '^(TimeConversion|WireNumbers|WireReader|TextHelpers|RandomValues|Symbol|ShortSymbol|DecimalRoutines|Encryption)')

step "Linux: libFuzzer, ${FUZZ_SECONDS} s per target"
CC=clang CXX=clang++ configure_and_build "$BUILD_ROOT/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZ=ON -DQV_SANITIZE=address,undefined -DQV_BUILD_BENCH=OFF \
  -DQV_BUILD_EXAMPLES=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The targets run side by side, a few at a time (each is one process on one
# core); a target that finds a fault stops the step once the others are done.
FUZZ_PARALLEL=${QV_FUZZ_PARALLEL:-$(( $(nproc) / 4 > 0 ? $(nproc) / 4 : 1 ))}
run_fuzz_target() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="$BUILD_ROOT/fuzz/corpus-$name"
  seeds="$ROOT/tests/fuzz/seeds/${name#fuzz_}"
  mkdir -p "$corpus"
  if "$target" -max_total_time="$FUZZ_SECONDS" -max_len=70000 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) >"$corpus.log" 2>&1; then
    echo "-- $name: $(grep -E 'stat::number_of_executed_units' "$corpus.log" | tail -n 1)"
  else
    tail -n 60 "$corpus.log"
    echo "$name found a fault"
    return 1
  fi
}
fuzz_failed=0
running=0
for target in "$BUILD_ROOT"/fuzz/tests/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  run_fuzz_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_PARALLEL" ]; then
    wait -n || fuzz_failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || fuzz_failed=1
  running=$((running - 1))
done
[ "$fuzz_failed" -eq 0 ] || exit 1

step "Windows: mingw-w64 build, tests under Wine"
bash scripts/test-windows.sh "$BUILD_ROOT/windows"

step "all legs passed"
