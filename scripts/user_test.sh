#!/usr/bin/env bash
# The test suite as a normal user, RUNS times in a row (default 3), on the
# tree scripts/test.sh built: nothing is built again. Run it as root (CI
# does): it makes the user ms-tester if there is none, lets it read the
# checkout and write the build folder for the runs (and gives both back as
# they were after), and runs CTest as that user in a network namespace
# made for the run. There, as on a player's or an operator's machine, the
# usual ports are already taken: an ms-master holds 28900 (players), 27900
# (heartbeats) and 8080 (its page on every address), as an installed
# master, the demo or a web server would. The test programs are a user's:
# none has root's namespaces, they share one loopback with that master,
# and CTest runs two side by side.
#   usage: scripts/user_test.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
user=${MS_TEST_USER:-ms-tester}
build=build/default
if [ "$(id -u)" -ne 0 ]; then
  echo "user_test: run as root; as a normal user, ctest --preset default is the same" >&2
  exit 2
fi
[ -f "$build/CTestTestfile.cmake" ] || { echo "user_test: run scripts/test.sh first" >&2; exit 1; }
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"

# The user needs to pass through every folder above the checkout (a clone
# in /root is closed to others), and to own the build folder, where CTest
# and the install tests write.
restore=()
give_back() {
  for r in "${restore[@]}"; do eval "$r"; done
}
trap give_back EXIT
dir=$PWD
while [ "$dir" != / ]; do
  if ! runuser -u "$user" -- test -x "$dir"; then
    restore+=("chmod $(stat -c %a "$dir") '$dir'")
    chmod o+x "$dir"
  fi
  dir=$(dirname "$dir")
done
restore+=("chown -R $(stat -c %u:%g "$build") '$PWD/$build'")
chown -R "$user" "$build"

# Run inside each run's namespace before CTest: lo up, and the usual ports
# held by the master just built, as the test user, until the run ends.
master="$PWD/$build/tools/ms-master"
[ -x "$master" ] || { echo "user_test: no $master: run scripts/test.sh first" >&2; exit 1; }
hold_ports="ip link set lo up
  runuser -u '$user' -- '$master' --http 0.0.0.0:8080 >'$PWD/$build/held_ports.log' 2>&1 &
  holder=\$!
  trap 'kill \$holder 2>/dev/null; wait \$holder 2>/dev/null' EXIT
  for i in \$(seq 100); do
    grep -q 'ms-master: ready:' '$PWD/$build/held_ports.log' && break
    kill -0 \$holder 2>/dev/null || { cat '$PWD/$build/held_ports.log'; exit 1; }
    sleep 0.1
  done
  grep -q 'ms-master: ready:' '$PWD/$build/held_ports.log' || exit 1
  ss -ltnu | grep -E ':(28900|27900|8080) ' | sed 's/^/held: /'"

failed=0
for run in $(seq "$runs"); do
  start=$SECONDS
  status=0
  unshare -n bash -c "$hold_ports; runuser -u '$user' -- \
    ctest --test-dir '$build' -j2 --output-on-failure" >"$build/user_run.log" 2>&1 ||
    status=$?
  seconds=$((SECONDS - start))
  summary=$(grep -E 'tests passed|tests failed' "$build/user_run.log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "user_test: run $run of $runs as $user: $summary ($seconds s)"
  else
    failed=$((failed + 1))
    echo "user_test: run $run of $runs as $user FAILED: $summary ($seconds s)"
    sed -n '/The following tests FAILED/,$p' "$build/user_run.log"
    cp "$build/user_run.log" "$build/user_run_$run.failed.log"
    grep -E '^\[  FAILED  \]|is already in use|Failure' "$build/user_run.log" | head -n 20 || true
  fi
  [ "$run" -eq 1 ] && scripts/skipped_tests.sh "$build/Testing/Temporary/LastTest.log"
done
echo "user_test: $((runs - failed)) of $runs runs as a normal user passed"
[ "$failed" -eq 0 ]
