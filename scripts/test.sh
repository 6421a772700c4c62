#!/usr/bin/env bash
# Builds everything with the default preset and runs the whole test suite.
#   scripts/test.sh           everything (as root: the namespace tests too)
#   scripts/test.sh --quick   the quick lane: unit tests on scripted fakes and
#                             the fuzz corpora, built and run alone (no
#                             sockets, no processes started)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--quick]" >&2
  exit 2
fi
scripts/deps.sh build
cmake --preset default >/dev/null
start=$SECONDS
if [ "$quick" = 1 ]; then
  cmake --build --preset quick -j"$(nproc)"
  ctest --preset quick
  echo "test: the quick lane built and passed in $((SECONDS - start)) s"
  exit 0
fi
cmake --build --preset default -j"$(nproc)"
status=0
ctest --preset default -j2 || status=$?

# CTest counts a test program as passed when some of its tests were skipped
# (they need root for a network namespace of their own, or something this
# machine lacks): each is named with the reason it gave.
log=build/default/Testing/Temporary/LastTest.log
# The federation test's figures, passed or not, for the log.
if [ -f "$log" ]; then
  sed -n '/^==== federation figures ====$/,/^============================$/p' "$log"
fi
[ -f "$log" ] && scripts/skipped_tests.sh "$log" >&2
echo "test: built and ran the whole suite in $((SECONDS - start)) s (status $status)"
exit "$status"
