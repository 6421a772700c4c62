#!/usr/bin/env bash
# The main job on one machine: builds the library, ms-sim and ms-browse
# (and ms-master for --real-master), starts the simulator with about 40
# game servers, shows the server list through the real library, then stops
# the simulator. Only ms-browse writes to stdout. It installs and builds
# only what it shows; scripts/test.sh builds the rest in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."

# --real-master: the whole chain, simulator game servers -> ms-master ->
# library -> ms-browse, instead of the simulator's own master.
real_master=0
if [ "${1:-}" = "--real-master" ]; then
  real_master=1
  shift
fi
build=build/default
targets=(ms_client ms-sim ms-browse)
with_master=OFF
if [ "$real_master" = 1 ]; then
  scripts/deps.sh demo-master
  targets+=(ms-master)
  with_master=ON
else
  scripts/deps.sh demo
fi

# A first demo configures the default preset without what it does not show
# (the tests, the benchmarks and, unless asked for, ms-master), so it needs
# none of their packages; scripts/test.sh turns them on again. A folder
# already configured is only asked for ms-master when the demo needs it.
configure=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  configure=(cmake --preset default -DMS_CLIENT_BUILD_TESTS=OFF
             -DMS_CLIENT_BUILD_BENCH=OFF -DMS_CLIENT_BUILD_MASTER="$with_master")
elif [ "$real_master" = 1 ] &&
     grep -q '^MS_CLIENT_BUILD_MASTER:BOOL=OFF$' "$build/CMakeCache.txt"; then
  configure=(cmake -S . -B "$build" -DMS_CLIENT_BUILD_MASTER=ON)
fi
compile=(cmake --build "$build" --target "${targets[@]}" -j"$(nproc)")

# The first build shows its progress; a warm one is quiet unless it fails,
# and says one line when a change makes it take a while.
if [ ${#configure[@]} -eq 0 ] && [ -x "$build/tools/ms-browse" ] &&
   [ -x "$build/tools/ms-sim" ]; then
  build_log="$(mktemp)"
  "${compile[@]}" >"$build_log" 2>&1 &
  builder=$!
  # Said once, when something is really compiled, not when the check of
  # what is up to date merely takes a while.
  while kill -0 "$builder" 2>/dev/null; do
    if grep -qE '(Building|Linking) ' "$build_log"; then
      echo "demo: rebuilding after a change..." >&2
      break
    fi
    sleep 0.1
  done
  if ! wait "$builder"; then
    cat "$build_log" >&2
    rm -f "$build_log"
    exit 1
  fi
  rm -f "$build_log"
else
  echo "demo: building ${targets[*]} (the first build takes a minute or more)..." >&2
  if [ ${#configure[@]} -gt 0 ]; then "${configure[@]}" >&2; fi
  "${compile[@]}" >&2
fi

log="$(mktemp)"
master_log="$(mktemp)"
master=
sim=
cleanup() {
  [ -n "$sim" ] && { kill -INT "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  [ -n "$master" ] && { kill -TERM "$master" 2>/dev/null || true; wait "$master" 2>/dev/null || true; }
  rm -f "$log" "$master_log"
}
trap cleanup EXIT

# The real master first, with no servers file: the simulator's servers
# register with it by heartbeat as they start.
if [ "$real_master" = 1 ]; then
  "$build"/tools/ms-master --listen 127.0.0.1:28900 \
    --heartbeat-listen 127.0.0.1:27900 --probe-interval 5 2>"$master_log" &
  master=$!
  for _ in $(seq 50); do
    grep -q 'ms-master: ready:' "$master_log" && break
    if ! kill -0 "$master" 2>/dev/null; then
      cat "$master_log" >&2
      exit 1
    fi
    sleep 0.1
  done
  grep 'ms-master: ready:' "$master_log" >&2
fi

# The simulator runs until the demo ends, however long ms-browse watches.
sim_args=(--servers 40 --seed "${SEED:-1}")
[ "$real_master" = 1 ] && sim_args+=(--no-master --heartbeat 127.0.0.1:27900)
"$build"/tools/ms-sim "${sim_args[@]}" >"$log" 2>&1 &
sim=$!
ready='^ms-sim: ready:'
for _ in $(seq 50); do
  grep -q "$ready" "$log" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$log" >&2
    # The simulator names the address it could not have: the master's TCP
    # port or one game server's UDP port.
    taken="$(sed -n 's/^ms-sim: \([0-9.]*:[0-9]*\) is already in use.*/\1/p' "$log" | head -n 1)"
    if [ -n "$taken" ]; then
      holder="$(ss -Htulnp "src = $taken" 2>/dev/null | grep -o 'users:([^ ]*' | head -n 1 || true)"
      echo "demo: $taken is taken${holder:+ by ${holder}}; stop that program first" >&2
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

if [ "$real_master" = 1 ]; then
  # Each heartbeat draws a probe at once, and a new server is listed at its
  # second answer (from another probe socket, 70 ms after the first): give
  # the far servers (up to 300 ms away) time for both before asking.
  sleep 2
  echo "demo: ms-master lists the simulator's servers that registered by heartbeat and answered its probe" >&2
fi
# The library asks the master it was built to ask, "localhost". A machine
# with no /etc/hosts (a bare chroot, some minimal images) cannot resolve
# that name: then the demo names the simulator's address instead, as a
# player would with MS_CLIENT_MASTER.
if [ -z "${MS_CLIENT_MASTER:-}" ] && ! getent hosts localhost >/dev/null 2>&1; then
  echo "demo: this machine cannot resolve 'localhost' (no entry in /etc/hosts);" \
    "asking 127.0.0.1:28900 through MS_CLIENT_MASTER" >&2
  export MS_CLIENT_MASTER=127.0.0.1:28900
fi
"$build"/tools/ms-browse "$@"
