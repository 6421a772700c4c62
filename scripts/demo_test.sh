#!/usr/bin/env bash
# The demo as a newcomer meets it, after a first build: a warm run prints
# only ms-browse's output and a line or two on stderr; an address the
# simulator needs but another program holds is named with its holder; a
# watch outlives the minute the simulator once stopped after; with
# --real-master, ms-master lists exactly the simulator's servers that answer,
# all registered by heartbeat. As root it
# runs in a private network namespace, so port 28900 is its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
private_network "$@"
scratch
failed=0
check() {  # check WHAT COMMAND...: a failing check is said, and the rest still run
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=$((failed + 1)); fi
}

scripts/demo.sh --plain >/dev/null 2>&1  # the build, if one is needed
scripts/demo.sh --plain >"$work/out" 2>"$work/err"
lines=$(wc -l <"$work/err")
check "a warm demo says at most two lines on stderr ($lines)" [ "$lines" -le 2 ]
check "and ms-browse lists the servers on stdout" [ "$(wc -l <"$work/out")" -ge 30 ]
cat "$work/err"

# The whole chain: the simulator's servers register with ms-master.
scripts/demo.sh --real-master --plain >"$work/out" 2>"$work/err" || true
answer=$(sed -n 's/^ms-sim: ready: no master, .*(\([0-9]*\) answer)$/\1/p' "$work/err")
check "--real-master: ms-master lists the ${answer:-?} simulator servers that answer" \
  grep -q "; ${answer:-?} listed, ${answer:-?} answered, 0 silent\$" "$work/err"
cat "$work/err"

# Another program holds one game server's address.
python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.5", 27004))
time.sleep(60)' &
holder=$!
pids+=("$holder")
sleep 0.5
status=0
scripts/demo.sh --plain >/dev/null 2>"$work/err" || status=$?
check "the demo stops when an address is taken" [ "$status" -ne 0 ]
check "it names the address really taken and its holder" \
  grep -q '^demo: 127.0.0.5:27004 is taken by users:(("python3"' "$work/err"
check "it does not blame port 28900" bash -c '! grep -q "port 28900" "$1"' _ "$work/err"
cat "$work/err"
kill "$holder"; wait "$holder" 2>/dev/null || true

# A watch of 70 s: the simulator is still there at its end.
timeout 72 scripts/demo.sh --watch 10 --plain >"$work/out" 2>"$work/err" || true
refreshes=$(grep -c '^$' "$work/out" || true)
check "a 70 s watch never finds the simulator gone" \
  bash -c '! grep -qi "refresh failed" "$1" "$2"' _ "$work/out" "$work/err"
check "and refreshes all along ($refreshes)" [ "$refreshes" -ge 5 ]
echo "demo: $failed failed"
[ "$failed" -eq 0 ]
