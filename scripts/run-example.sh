#!/usr/bin/env bash
# Installs what is needed, builds the library and runs the example session
# against the simulated server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${QV_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target qv_example -j "$(nproc)"
"$BUILD/examples/qv_example"
