#!/usr/bin/env bash
# Installs what is needed, builds the library, the example and the simulated
# server, starts the server (qvsim) as a process of its own and runs the
# example session against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${QV_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target qv_example qvsim -j "${QV_JOBS:-$(nproc)}"

work="$(mktemp -d)"
qvsim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$qvsim_pid" ]; then wait "$qvsim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# qvsim serves until its standard input closes: fd 3 holds it open.
mkfifo "$work/in"
"$BUILD/sim/qvsim" --updates-ms 200 <"$work/in" >"$work/out" &
qvsim_pid=$!
exec 3>"$work/in"
for _ in $(seq 1 100); do
  grep -q 'qvsim listening on' "$work/out" && break
  sleep 0.1
done
port="$(sed -n 's/^qvsim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")"
[ -n "$port" ] || { echo "qvsim did not start" >&2; exit 1; }
echo "simulated server (qvsim) on 127.0.0.1:$port"
"$BUILD/examples/qv_example" "$port" qvsim
