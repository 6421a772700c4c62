#!/usr/bin/env bash
# Builds everything with the default preset and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset default >/dev/null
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
exit "$status"
