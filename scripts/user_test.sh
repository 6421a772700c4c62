#!/usr/bin/env bash
# The test suite as a normal user, RUNS times in a row (default 5), on the
# tree scripts/test.sh built: nothing is built again. Run it as root (CI
# does): it makes the user ms-tester if there is none, lets it read the
# checkout and write the build folder for the runs (and gives both back as
# they were after), and runs CTest as that user in a network namespace of
# its own, so nothing else on the machine holds the tests' ports. Inside
# it the test programs are a user's: none can have a namespace of its own,
# they all share one loopback, and CTest runs two side by side.
#   usage: scripts/user_test.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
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

failed=0
for run in $(seq "$runs"); do
  start=$SECONDS
  status=0
  unshare -n bash -c "ip link set lo up && exec runuser -u '$user' -- \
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
