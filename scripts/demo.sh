#!/usr/bin/env bash
# The main job on one machine: builds everything, starts the simulator with
# about 40 game servers, shows the server list through the real library,
# then stops the simulator. Only ms-browse writes to stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
echo "demo: building (the first build takes a few minutes)..." >&2
cmake --preset default >&2
cmake --build --preset default -j"$(nproc)" >&2

log="$(mktemp)"
build/default/tools/ms-sim --servers 40 --seed "${SEED:-1}" --duration 60 >"$log" 2>&1 &
sim=$!
trap 'kill -INT "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$log"' EXIT
ready='^ms-sim: ready:'
for _ in $(seq 50); do
  grep -q "$ready" "$log" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$log" >&2
    if grep -q 'already in use' "$log"; then
      holder="$(ss -Htlnp 'sport = :28900' 2>/dev/null | grep -o 'users:([^ ]*' | head -n 1 || true)"
      echo "demo: port 28900 is taken${holder:+ by ${holder}}; stop that program first" >&2
    fi
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "$ready" "$log"; then
  echo "demo: the simulator did not become ready" >&2
  cat "$log" >&2
  exit 1
fi
grep "$ready" "$log" >&2
build/default/tools/ms-browse "$@"
