#!/usr/bin/env bash
# ms-master running unattended, measured on loopback with 1000 game servers
# that register themselves (bench/unattended_load.cpp):
#   - from a new server's first heartbeat to listed: p50/p99 over 1000;
#   - heartbeats absorbed per second while 100 clients keep refreshing, and
#     the clients' p99 against the same clients without heartbeats; then the
#     master's CPU per heartbeat with the flood alone;
#   - a peer's new server in this master's list within --peer-interval + 1 s;
#   - warm start: kill -9, restart with the state file, time until all 1000
#     are listed again;
#   - exchange throughput with history recording (--state) on against off;
#   - clients' p99 with one status page visitor against none, at 5000 live
#     servers with 16 players each, with clients paced as players refresh
#     and with clients as fast as the master answers;
#   - the state file's size for 1000 servers over 14 days (bench/state_size).
# Its load clients ask many lists a second from each address, so its
# masters run without a list rate.
# As root it runs in a network namespace of its own. Needs the default build.
#   bench/unattended_bench.sh [SECONDS per load run, default 5]
# MS_BENCH_ONLY=page runs the page section alone, with MS_BENCH_PAGE_PAIRS
# pairs of paced runs (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
private_network "$@"
seconds=${1:-5}
bin=build/default
scratch
# The heartbeat flood is sent from the master's core. On loopback the
# sender's system call carries the datagram's whole receive path, which on a
# real host is the master host's work (its network card's interrupts), not
# the players'. Sent from the clients' core, it would measure the clients
# losing their own core to the sender instead of the master's answers.
if [ "$(nproc)" -ge 2 ]; then
  server_cpu=(taskset -c 1); load_cpu=(taskset -c 0); flood_cpu=(--flood-cpu 1)
else server_cpu=(); load_cpu=(); flood_cpu=(); fi
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
metric() {  # metric HTTP_PORT NAME
  curl -s "http://127.0.0.1:$1/metrics" | awk -v n="$2" '$1 == n { print $2 }'
}
cpu_ticks() {  # cpu_ticks PID: user + system time in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
wait_for() {  # wait_for FILE TEXT SECONDS
  for _ in $(seq $(( $3 * 10 ))); do grep -qs "$2" "$1" && return 0; sleep 0.1; done
  echo "unattended_bench: no \"$2\" in $1 within $3 s" >&2; cat "$1" >&2; return 1
}
master() {  # master NAME ARGS...: started on the server's core, logs to NAME.log
  local name=$1; shift
  "${server_cpu[@]}" "$bin"/tools/ms-master --max-connections 20000 --list-rate 0 --list-bytes-rate 0 "$@" 2>"$work/$name.log" &
  pids+=($!)
  eval "${name}_pid=$!"
  wait_for "$work/$name.log" 'ms-master: ready:' 10
}
client_run() {  # client_run PORT PID LABEL RUNS_FILE: one run of 100 clients
  "${load_cpu[@]}" "$bin"/bench/master_load --port "$1" --clients 100 \
    --seconds "$seconds" --pid "$2" | tee -a "$4" | sed "s/^/  $3: /"
}
medians() {  # medians RUNS_FILE: sets rate and p99
  rate=$(sed -n 's/.* = \([0-9]*\)\/s.*/\1/p' "$1" | median)
  p99=$(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' "$1" | median)
}
flood() {  # flood SECONDS: 60,000 heartbeats a second renewing the 1000
  "$bin"/bench/unattended_load --flood-only --servers 1000 --heartbeat-port 27940 \
    --flood 60000 --flood-seconds "$1" "${flood_cpu[@]}" >"$work/flood.log" &
  flood_pid=$!
  pids+=("$flood_pid")
  wait_for "$work/flood.log" '^flooding:' 10
  sleep 0.3
}

only=${MS_BENCH_ONLY:-}
page_pairs=${MS_BENCH_PAGE_PAIRS:-7}
if [ -z "$only" ]; then
echo "== 1000 new servers register by heartbeat (one every 2 ms), the list asked every 2 ms"
master a --listen 127.0.0.1:28940 --heartbeat-listen 127.0.0.1:27940 \
  --http 127.0.0.1:28941 --probe-interval 30 --heartbeat-rate 100 --state "$work/a.db"
"${load_cpu[@]}" "$bin"/bench/unattended_load --servers 1000 --heartbeat-port 27940 \
  --list-port 28940 --register --serve-seconds 600 >"$work/load.log" &
pids+=($!)
wait_for "$work/load.log" '^bytes:' 60
grep -E '^(register|bytes):' "$work/load.log"

echo "== 100 clients refreshing, without heartbeats and with 60,000 a second (goal: 50,000), in turn (${seconds} s runs, medians of five)"
: >"$work/runs.without"; : >"$work/runs.with"
taken=0 limited=0 flood_ms=0
for _ in 1 2 3 4 5; do
  client_run 28940 "$a_pid" "no heartbeats" "$work/runs.without"
  flood $((seconds + 2))
  t0=$(date +%s%N)
  taken0=$(metric 28941 ms_master_heartbeats_total)
  limited0=$(metric 28941 ms_master_heartbeats_rate_limited_total)
  client_run 28940 "$a_pid" "heartbeats" "$work/runs.with"
  taken=$((taken + $(metric 28941 ms_master_heartbeats_total) - taken0))
  limited=$((limited + $(metric 28941 ms_master_heartbeats_rate_limited_total) - limited0))
  flood_ms=$((flood_ms + ($(date +%s%N) - t0) / 1000000))
  wait "$flood_pid"
done
grep '^flood:' "$work/flood.log"
medians "$work/runs.without"; base_rate=$rate base_p99=$p99
medians "$work/runs.with"
awk -v t="$flood_ms" -v a="$taken" -v l="$limited" \
  -v br="$base_rate" -v bp="$base_p99" -v r="$rate" -v p="$p99" 'BEGIN {
  printf "heartbeats absorbed: %.0f/s taken (renewals) + %.0f/s over the rate, while the clients ran; clients: %d/s p99 %.2f ms without, %d/s p99 %.2f ms with (p99 %.2fx, throughput %.2fx)\n",
    a * 1000 / t, l * 1000 / t, br, bp, r, p, p / bp, r / br }'
# The flood alone, 5 s of it: the master's CPU per heartbeat.
flood 7
hb0=$(metric 28941 ms_master_heartbeats_total); c0=$(cpu_ticks "$a_pid"); s0=$(date +%s%N)
sleep 5
hb1=$(metric 28941 ms_master_heartbeats_total); c1=$(cpu_ticks "$a_pid"); s1=$(date +%s%N)
wait "$flood_pid"
awk -v h="$((hb1 - hb0))" -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" \
  -v t="$(( (s1 - s0) / 1000000 ))" 'BEGIN {
  printf "the flood alone: %.0f heartbeats/s, master CPU %.0f%% of a core, %.2f us per heartbeat\n",
    h * 1000 / t, c * 100 / hz * 1000 / t, h ? c / hz * 1e6 / h : 0 }'

echo "== a peer's new server: second master with --peer-interval 5"
master d --listen 127.0.0.1:28944 --heartbeat-listen off --http 127.0.0.1:28945 \
  --probe-interval 30 --peer 127.0.0.1:28940 --peer-interval 5
sleep 2
"${load_cpu[@]}" "$bin"/bench/unattended_load --base 2 --servers 20 --heartbeat-port 27940 \
  --list-port 28940 --peer-port 28944 --register --gap-ms 300 --poll-ms 20 | grep -E '^(peer|register):'
echo "(goal: at most --peer-interval + 1 s = 6000 ms)"

echo "== warm start: kill -9, then a restart with the state file (heartbeats off)"
sleep 1
kill -9 "$a_pid"; wait "$a_pid" 2>/dev/null || true
t0=$(date +%s%N)
"${server_cpu[@]}" "$bin"/tools/ms-master --listen 127.0.0.1:28940 --heartbeat-listen off --list-rate 0 --list-bytes-rate 0 \
  --probe-interval 30 --state "$work/a.db" 2>"$work/a2.log" &
pids+=($!)
"${load_cpu[@]}" "$bin"/bench/unattended_load --wait-listed 1000 --list-port 28940 --timeout-s 10
grep 'servers stored' "$work/a2.log"

echo "== exchange throughput, history recording on (--state) against off; 1000 servers from a file, probed every 5 s"
for i in $(seq 0 999); do echo "127.1.$((i / 250)).$((i % 250 + 1)):27000"; done >"$work/servers.txt"
master on --servers "$work/servers.txt" --listen 127.0.0.1:28946 --heartbeat-listen off \
  --http 127.0.0.1:28947 --probe-interval 5 --state "$work/on.db"
master off --servers "$work/servers.txt" --listen 127.0.0.1:28948 --heartbeat-listen off \
  --probe-interval 5
sleep 3
: >"$work/runs.on"; : >"$work/runs.off"
for _ in 1 2 3; do
  for who in on off; do
    port=$([ "$who" = on ] && echo 28946 || echo 28948)
    pid=$([ "$who" = on ] && echo "$on_pid" || echo "$off_pid")
    "${load_cpu[@]}" "$bin"/bench/master_load --port "$port" --clients 100 \
      --seconds "$seconds" --pid "$pid" | tee -a "$work/runs.$who" | sed "s/^/  history $who: /"
  done
done
on_rate=$(sed -n 's/.* = \([0-9]*\)\/s.*/\1/p' "$work/runs.on" | median)
off_rate=$(sed -n 's/.* = \([0-9]*\)\/s.*/\1/p' "$work/runs.off" | median)
echo "history on/off: medians $on_rate/s against $off_rate/s: $(awk -v a="$on_rate" -v b="$off_rate" 'BEGIN { printf "%.3f", a / b }')x; state batches written: $(metric 28947 ms_master_state_writes_total)"

# The page is measured with its own master alone on the server's core: the
# masters and game servers of the sections above are stopped first.
stop_started
fi

echo "== the page watched: 5000 live servers with 16 players each; 100 clients each refreshing every 50 ms (2000 lists a second), one visitor asking /servers.json every 2 s against none (${seconds} s runs taking turns, $page_pairs pairs)"
for i in $(seq 0 4999); do echo "127.3.$((i / 250)).$((i % 250 + 1)):27000"; done >"$work/servers-5000.txt"
"${load_cpu[@]}" "$bin"/bench/unattended_load --base 3 --servers 5000 --players 16 \
  --serve-seconds 900 >"$work/page-servers.log" 2>&1 &
pids+=($!)
master page --servers "$work/servers-5000.txt" --listen 127.0.0.1:28949 --heartbeat-listen off \
  --http 127.0.0.1:28952 --probe-interval 30
for _ in $(seq 100); do [ "$(metric 28952 ms_master_servers_listed)" = 5000 ] && break; sleep 0.3; done
echo "listed: $(metric 28952 ms_master_servers_listed) of 5000"
# The visitor stands for another machine, whose taking in a few MB every
# 2 s is its own work. With two cores the nearest to that is one curl for
# the whole run, at idle priority, on the master's core (where loopback
# does the receiving side's kernel work anyway): it has only what the master
# leaves of the core. A curl started per visit, at the usual priority, costs
# that core milliseconds of kernel time for each start, which a visitor's
# own machine would pay; on the clients' core it would take their time.
visitor() {  # visitor SECONDS: one curl asking every 2 s
  local visits=$(( $1 / 2 + 1 )) outputs=()
  for _ in $(seq "$visits"); do outputs+=(-o /dev/null); done
  exec "${server_cpu[@]}" chrt --idle 0 curl -s --rate 30/m "${outputs[@]}" \
    -w '%{http_code} %{size_download}\n' \
    "http://127.0.0.1:28952/servers.json?visit=[1-$visits]" >>"$work/visits"
}
# pooled_p99 FILE...: the 99th percentile of every exchange in the files.
pooled_p99() {
  cat "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR * 0.99) + 1] }'
}
# Paced as players refresh (the master mostly idle, as on a real host), an
# exchange's time is the master's answer and not the clients' queue; each
# exchange's time counts, pooled over all runs of a kind. The runs without
# a visitor, split into odd and even pairs, show how far two sets of runs
# differ when nothing differs.
page_run() {  # page_run LABEL LATENCIES_FILE [master_load options]
  local label=$1 file=$2; shift 2
  "${load_cpu[@]}" "$bin"/bench/master_load --port 28949 --clients 100 \
    --seconds "$seconds" --pid "$page_pid" --latencies "$file" "$@" |
    tee -a "$work/runs.$label" | sed "s/^/  $label: /"
}
: >"$work/runs.unwatched"; : >"$work/runs.watched"
for pair in $(seq "$page_pairs"); do
  page_run unwatched "$work/lat.unwatched.$((pair % 2))" --every 50
  visitor "$seconds" &
  visitor_pid=$!
  page_run watched "$work/lat.watched" --every 50
  kill "$visitor_pid" 2>/dev/null || true; wait "$visitor_pid" 2>/dev/null || true
  sleep 2  # the last visit's page is made and sent before the next run
done
base_p99=$(pooled_p99 "$work"/lat.unwatched.*)
p99=$(pooled_p99 "$work/lat.watched")
odd_p99=$(pooled_p99 "$work/lat.unwatched.1")
even_p99=$(pooled_p99 "$work/lat.unwatched.0")
awk -v bp="$base_p99" -v p="$p99" -v o="$odd_p99" -v e="$even_p99" 'BEGIN {
  printf "page watched: clients'"'"' p99 %.2f ms without a visitor, %.2f ms with one (p99 %.2fx; goal at most 1.1x); without one, odd pairs against even: %.2f against %.2f ms (%.2fx)\n",
    bp, p, p / bp, o, e, o / e }'
awk '$1 == 200 { n++; bytes += $2 } END {
  printf "visits answered: %d, %.1f MB each\n", n, n ? bytes / n / 1e6 : 0 }' "$work/visits"

# The same as fast as the master answers (its core nearly full, the
# clients' core full): the harder case, where the clients' own queue makes
# most of their p99 and two sets of runs differ by a tenth with nothing
# changed.
: >"$work/runs.unwatched"; : >"$work/runs.watched"
for _ in 1 2 3; do
  page_run unwatched "$work/lat.fast.unwatched"
  visitor "$seconds" &
  visitor_pid=$!
  page_run watched "$work/lat.fast.watched"
  kill "$visitor_pid" 2>/dev/null || true; wait "$visitor_pid" 2>/dev/null || true
  sleep 2
done
medians "$work/runs.unwatched"; base_rate=$rate
medians "$work/runs.watched"
awk -v br="$base_rate" -v bp="$(pooled_p99 "$work/lat.fast.unwatched")" -v r="$rate" \
  -v p="$(pooled_p99 "$work/lat.fast.watched")" 'BEGIN {
  printf "page watched, clients as fast as the master answers: %d/s p99 %.2f ms without a visitor, %d/s p99 %.2f ms with one (p99 %.2fx)\n",
    br, bp, r, p, p / bp }'

[ -n "$only" ] && exit 0
echo "== the state file for 1000 servers over 14 days"
"$bin"/bench/state_size 1000 14 "$work/size.db"
