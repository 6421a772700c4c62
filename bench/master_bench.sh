#!/usr/bin/env bash
# ms-master measured: exchanges per second and latency at 100 and 1000
# concurrent clients against ms-master serving 128 servers, and against
# nginx (stream module, "return") serving the same bytes, in the same run;
# 10000 idle connections held while other clients are served; and a
# player's refresh through ms-master (which lists only servers that answer)
# against the same refresh through the simulator's master (which lists all).
# Each load client has an address of its own and asks tens of lists a
# second, so the masters measured here run without a list rate.
# As root it runs in a network namespace of its own. Needs the default build.
#   bench/master_bench.sh [SECONDS per load run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
# The peer: Debian's nginx with its stream module.
[ -n "${MS_PRIVATE_NETWORK:-}" ] || scripts/deps.sh bench
private_network "$@"
seconds=${1:-5}
bin=build/default
scratch

# 128 game servers, 8 of them silent, replies within 20 to 80 ms; the
# simulator's own master on 28900 lists all of them.
"$bin"/tools/ms-sim --servers 128 --seed 3 --silent-percent 6 --delay-min 20 \
  --delay-max 80 --servers-file "$work/servers.txt" --manifest "$work/manifest" \
  >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^ms-sim: ready:' "$work/sim.log" && break; sleep 0.1; done
grep '^ms-sim: ready:' "$work/sim.log"
# The server under test on one core, the load generator on the other: they
# do not take each other's time, and runs repeat within a few percent
# (unpinned they swing by ten). With one core, both share it.
if [ "$(nproc)" -ge 2 ]; then server_cpu=(taskset -c 1); load_cpu=(taskset -c 0)
else server_cpu=(); load_cpu=(); fi
"${server_cpu[@]}" "$bin"/tools/ms-master --servers "$work/servers.txt" --listen 127.0.0.1:28950 --list-rate 0 --list-bytes-rate 0 \
  --probe-interval 5 --max-connections 20000 2>"$work/master.log" &
master=$!
pids+=($master)
sleep 3
# The list ms-master serves, as a client gets it.
exec 3<>/dev/tcp/127.0.0.1/28950
printf 001 >&3
cat <&3 >"$work/list.bin"
exec 3<&-
echo "ms-master lists $(grep -c ':' "$work/list.bin") of 128 servers ($(wc -c <"$work/list.bin") bytes)"

# nginx answering every connection with the same bytes, then closing.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
data = open(work + "/list.bin", "rb").read()
quoted = data.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n")
conf = b"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
worker_processes 1;
pid %s/nginx.pid;
error_log %s/nginx.error.log;
worker_rlimit_nofile 65536;
events { worker_connections 20000; }
stream {
  server {
    listen 127.0.0.1:28990 backlog=4096;
    return "%s";
  }
}
""" % (work.encode(), work.encode(), quoted)
open(work + "/nginx.conf", "wb").write(conf)
PY
"${server_cpu[@]}" nginx -c "$work/nginx.conf" -e "$work/nginx.error.log" &
pids+=($!)
sleep 0.5
exec 3<>/dev/tcp/127.0.0.1/28990
cat <&3 >"$work/nginx.bin"
exec 3<&-
cmp -s "$work/list.bin" "$work/nginx.bin" || { echo "nginx does not serve the same bytes" >&2; exit 1; }
echo "nginx serves the same $(wc -c <"$work/nginx.bin") bytes"

# Both get the same clients: "001" once connected, then read to the close.
# nginx's "return" answers without reading the request, so its close can
# be a reset that costs the client the answer: counted as failed. The CPU
# each server spends per exchange is counted too.
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -n 1)
median() { sort -g | sed -n 2p; }
exchanges() {
  for clients in 100 1000; do
    : >"$work/runs.master"; : >"$work/runs.nginx"
    for _ in 1 2 3; do
      printf "ms-master  "
      "${load_cpu[@]}" "$bin"/bench/master_load --port 28950 --clients "$clients" \
        --seconds "$seconds" --pid "$master" | tee -a "$work/runs.master"
      printf "nginx      "
      "${load_cpu[@]}" "$bin"/bench/master_load --port 28990 --clients "$clients" \
        --seconds "$seconds" --pid "$nginx_worker" | tee -a "$work/runs.nginx"
    done
    for who in master nginx; do
      rate=$(sed -n 's/.* = \([0-9]*\)\/s.*/\1/p' "$work/runs.$who" | median)
      p99=$(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' "$work/runs.$who" | median)
      cpu=$(sed -n 's/.*server CPU \([0-9.]*\) us.*/\1/p' "$work/runs.$who" | median)
      eval "${who}_rate=$rate ${who}_p99=$p99 ${who}_cpu=$cpu"
    done
    awk -v c="$clients" -v mr="$master_rate" -v nr="$nginx_rate" -v mp="$master_p99" \
      -v np="$nginx_p99" -v mc="$master_cpu" -v nc="$nginx_cpu" 'BEGIN {
      printf "clients %s, medians: ms-master %d/s p99 %.2f ms %.1f us CPU; nginx %d/s p99 %.2f ms %.1f us CPU; ms-master/nginx: throughput %.2f, p99 %.2fx, CPU per exchange %.2f\n",
        c, mr, mp, mc, nr, np, nc, mr / nr, mp / np, mc / nc }'
  done
}
if [ "$(nproc)" -ge 2 ]; then
  echo "== exchanges, server and clients on a core each (${seconds} s, three rounds taking turns)"
  # The clients' side of an exchange costs more than the server's, so here
  # the generator's core is the limit: throughput says what a client pays,
  # and a master that waits for the request costs it one more wake-up than
  # nginx, which answers before it.
  exchanges
  # One core for all: the less a server spends per exchange, the more
  # exchanges go through.
  taskset -p -c 0 "$master" >/dev/null
  taskset -p -c 0 "$nginx_worker" >/dev/null
fi
echo "== exchanges, server and clients sharing one core (${seconds} s, three rounds taking turns)"
exchanges

echo "== 10000 idle connections held by a fresh master, 20 clients served meanwhile"
# After the exchange runs, which leave the kernel busy with their closed
# connections for a while; a master of its own, so its memory is a fresh
# one's. The default per-address limit holds: the idle ones come 8 per
# address. Those that never send wait in the kernel (deferred accept);
# those that send one byte of a request are the master's to hold until
# their deadline.
sleep 2
"${server_cpu[@]}" "$bin"/tools/ms-master --servers "$work/servers.txt" --listen 127.0.0.1:28951 --heartbeat-listen off --list-rate 0 --list-bytes-rate 0 \
  --probe-interval 5 --max-connections 20000 2>"$work/idle-master.log" &
idle_master=$!
pids+=($idle_master)
sleep 2
"${load_cpu[@]}" "$bin"/bench/master_load --port 28951 --idle 10000 --clients 20 --seconds 3 --pid "$idle_master"
"${load_cpu[@]}" "$bin"/bench/master_load --port 28951 --idle 10000 --idle-byte 1 --clients 20 --seconds 3 --pid "$idle_master"
grep 'refused' "$work/idle-master.log" | head -n 2 || true

echo "== a player's refresh: through ms-master vs through the simulator's master"
for master_port in 28950 28900; do
  times=()
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$bin"/tools/ms-browse --master "127.0.0.1:$master_port" >/dev/null 2>&1
    times+=($(( ($(date +%s%N) - start) / 1000000 )))
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  name=$([ "$master_port" = 28950 ] && echo "ms-master (live servers only)" || echo "simulator's master (all 128)")
  echo "$name: median ${median} ms (runs: ${times[*]})"
done

echo "== idle CPU of ms-master probing 10000 servers that do not answer, no clients (30 s)"
# A figure, not a test: utime + stime of the whole process from
# /proc/PID/stat over 30 s, after 5 s for the first probes of every server.
for i in $(seq 0 9999); do echo "127.2.$((i / 250)).$((i % 250 + 1)):27000"; done >"$work/servers-10000.txt"
"$bin"/tools/ms-master --servers "$work/servers-10000.txt" --listen 127.0.0.1:28953 \
  --heartbeat-listen off 2>"$work/idle-cpu-master.log" &
idle_cpu_master=$!
pids+=($idle_cpu_master)
sleep 5
if ! kill -0 "$idle_cpu_master" 2>/dev/null; then
  echo "the master for the idle figure did not start:" >&2
  cat "$work/idle-cpu-master.log" >&2
  exit 1
fi
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
before=$(cpu_ticks "$idle_cpu_master")
sleep 30
after=$(cpu_ticks "$idle_cpu_master")
awk -v d=$((after - before)) -v hz="$(getconf CLK_TCK)" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "idle CPU at 10000 servers: %.2f%% of a core (%d ticks of 1/%d s in 30 s; load average %s)\n",
    100 * d / hz / 30, d, hz, load }'
