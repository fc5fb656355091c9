#!/usr/bin/env bash
# Runs the example against the simulated server as scripts/run-example.sh
# does and checks what it says: it ends with "done", and the disconnection
# its own stop causes is reported as a stop, never as a reconnect.
#
# Usage: check_example.sh QV_EXAMPLE QVSIM WORK_DIR
set -euo pipefail

example="$1" qvsim="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"

qvsim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$qvsim_pid" ]; then wait "$qvsim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
# qvsim serves until its standard input closes: fd 3 holds it open.
mkfifo "$work/in"
"$qvsim" --updates-ms 50 <"$work/in" >"$work/qvsim.out" 2>&1 &
qvsim_pid=$!
exec 3>"$work/in"
for _ in $(seq 1 600); do
  grep -q 'qvsim listening on' "$work/qvsim.out" && break
  kill -0 "$qvsim_pid" 2>/dev/null || break
  sleep 0.1
done
port="$(sed -n 's/^qvsim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/qvsim.out")"
[ -n "$port" ] || { echo "check_example: qvsim did not start" >&2; cat "$work/qvsim.out" >&2; exit 1; }

rc=0
"$example" "$port" qvsim >"$work/example.out" 2>&1 || rc=$?
fail() {
  echo "check_example: $1; the example (exit $rc) printed:" >&2
  cat "$work/example.out" >&2
  exit 1
}
[ "$rc" -eq 0 ] || fail "the example failed"
[ "$(tail -n 1 "$work/example.out")" = "done" ] || fail "its last line is not \"done\""
statuses="$(grep '^status: ' "$work/example.out")"
[ "$(printf '%s\n' "$statuses" | head -n 1)" = "status: connected" ] || fail "it did not connect first"
[ "$(printf '%s\n' "$statuses" | tail -n 1)" = \
  "status: disconnected (the example is stopping the session)" ] ||
  fail "its own stop is not reported as a stop"
if grep -q 'reconnecting' "$work/example.out"; then fail "it reports a reconnect"; fi
echo "check_example: the example ran and reported its stop"
