#!/usr/bin/env bash
# The status page of ms-master in a real headless browser (Debian's
# chromium): it shows the simulator's live servers, a server's players when
# asked (#open=ADDRESS, as a click does), names the servers that do not
# answer, fits a phone's 390 px, and has its table without JavaScript.
# Screenshots go to the folder given, else are thrown away. Needs the
# default build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
[ -n "${MS_PRIVATE_NETWORK:-}" ] || scripts/deps.sh page
private_network "$@"
bin=build/default/tools
scratch

"$bin"/ms-sim --no-master --servers 6 --silent-percent 0 --seed 4 \
  --servers-file "$work/servers.txt" --manifest "$work/manifest" >"$work/sim.log" 2>&1 &
pids+=($!)
sleep 0.3
# Two servers in the file that nothing answers for: the page must name them.
dead="127.0.9.1:27901,127.0.9.2:27902"
tr ',' '\n' <<<"$dead" >>"$work/servers.txt"
"$bin"/ms-master --servers "$work/servers.txt" --listen 127.0.0.1:28970 \
  --http 127.0.0.1:28971 --probe-interval 2 2>"$work/master.log" &
pids+=($!)
sleep 2

page() {  # the page's DOM after its script ran
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" --virtual-time-budget=4000 \
    --dump-dom "http://127.0.0.1:28971/$1" 2>/dev/null
}

passed=0
failed=0
check() {  # what, text, dom
  if grep -qF -- "$2" <<<"$3"; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAILED: $1 (no '$2' in the page)"
    failed=$((failed + 1))
  fi
}
dom=$(page "")
first=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["hostname"])' "$work/manifest")
check "the page lists a server of the simulator" "$first" "$dom"
check "the page counts the live servers" "6 servers live of 8 known" "$dom"
address=$(python3 -c 'import json,sys
for line in open(sys.argv[1]):
    s = json.loads(line)
    if s["players"]:
        print("%s:%d" % (s["address"], s["port"])); break' "$work/manifest")
player=$(python3 -c 'import json,sys
for line in open(sys.argv[1]):
    s = json.loads(line)
    if s["players"]:
        print(s["players"][0]["name"]); break' "$work/manifest")
dom=$(page "#open=$address")
check "a server's players are shown" "$player" "$dom"
check "the players' line" "Players: " "$dom"
echo "page: $passed passed, $failed failed"
# The same page driven through chromium's DevTools protocol: a desktop and a
# phone width, the dead servers named, and the table without JavaScript.
shots=${1:-$work/screenshots}
python3 scripts/page_check.py "http://127.0.0.1:28971/" "$dead" "$shots" \
  "$work/cdp-profile" || failed=$((failed + 1))
[ "$failed" -eq 0 ]
