#!/bin/bash
# Runs inside the guest: the 32-bit Windows build under 32-bit Wine. The
# i686 CTest suite, the 32-bit host probe, then the end-to-end tests with
# ms-browse.exe (i686) against ms-sim, one of them with the master named
# only by ms_client.ini beside the DLL. GUEST_E2E_RUNS (default 1) repeats
# the end-to-end tests. Exits non-zero when anything failed.
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
cd "$tree"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" WINEARCH=win32
export WINEPREFIX=/root/wine32      # the guest's tmpfs: new every boot
export MS_TESTS_NETWORK_READY=1     # the guest's network is its own
wine=/usr/lib/wine/wine             # the 32-bit loader
wineserver=/usr/lib/wine/wineserver
start=$(date +%s)
stage() { echo "== [guest +$(( $(date +%s) - start )) s] $*"; }
status=0

stage "kernel $(uname -r), $(nproc) cpus, $($wine --version)"
mkdir -p "$WINEPREFIX"
$wineserver -p
trap '$wineserver -k' EXIT
$wine wineboot --init >/dev/null 2>&1
stage "32-bit Wine prefix ready"

stage "i686 CTest suite under 32-bit Wine"
ctest --test-dir build/mingw-i686 --output-on-failure | cat
[ "${PIPESTATUS[0]}" = 0 ] || status=1

stage "32-bit host probe against ms-sim"
log=$(mktemp)
build/default/tools/ms-sim --servers 20 --duration 300 >"$log" 2>&1 &
sim=$!
for _ in $(seq 50); do grep -q '^ms-sim: ready:' "$log" && break; sleep 0.2; done
# Piped: on the serial console Wine would paint with escape codes.
(cd build/mingw-i686 && $wine ./abi_probe.exe | cat; exit "${PIPESTATUS[0]}") || status=1
kill "$sim"; wait "$sim" 2>/dev/null

for run in $(seq "${GUEST_E2E_RUNS:-1}"); do
  stage "end to end, ms-browse.exe (i686) + ms_client.dll (i686), run $run"
  MS_BROWSE_COMMAND="$wine $tree/build/mingw-i686/tools/ms-browse.exe" \
    build/default/tests/e2e_tests --gtest_brief=1 \
    --gtest_filter="EndToEndTest.BrowserShows*:EndToEndTest.PipedListing*:EndToEndTest.SummaryTells*:EndToEndTest.Filters*:EndToEndTest.Faults:EndToEndTest.MoreThan128*:EndToEndTest.Duplicate*:EndToEndTest.UnusableMasters*:EndToEndTest.TheIniBeside*" |
    cat
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
stage "done, status $status"
exit $status
