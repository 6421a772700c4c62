#!/usr/bin/env bash
# A blind forger against ms-master (bench/forge_bench.cpp): the lowest rate
# of forged status replies, sprayed over the ports its probes may leave
# from, that lists a server that is not there (one spoofed heartbeat) or
# keeps a server that went listed for DEAD_SECONDS. For the built master,
# whose probe sockets take ports drawn from 1024-65535, and, given another
# build of ms-master, for that one over the kernel's ephemeral ports.
# As root it runs in a network namespace of its own. Needs the default build.
#   bench/forge_bench.sh [OTHER_MS_MASTER] [DEAD_SECONDS, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
private_network "$@"
bin=build/default
other=${1:-}
dead_seconds=${2:-60}
read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range

forge() {  # forge LABEL MASTER LOW HIGH
  "$bin"/bench/forge_bench --master "$2" --mode ghost --low "$3" --high "$4" \
    --tries 5 --seconds 5 | sed "s/^/$1: /"
  "$bin"/bench/forge_bench --master "$2" --mode dead --low "$3" --high "$4" \
    --tries 2 --dead-seconds "$dead_seconds" \
    --rates 0,4000,8000,16000,32000,64000,128000,192000,256000 |
    sed "s/^/$1: /"
}

forge "drawn ports" "$bin/tools/ms-master" 1024 65535
if [ -n "$other" ]; then
  forge "kernel's ports" "$other" "$ephemeral_low" "$ephemeral_high"
fi
