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
# (they need root for a private network namespace, or a resource this
# machine lacks): say which, so "100% tests passed" is not read as all.
log=build/default/Testing/Temporary/LastTest.log
# The federation test's figures, passed or not, for the log.
if [ -f "$log" ]; then
  sed -n '/^==== federation figures ====$/,/^============================$/p' "$log"
fi
if [ -f "$log" ]; then
  skipped="$(sed -n 's/^\[  SKIPPED \] \([A-Za-z0-9_/]*\.[A-Za-z0-9_/]*\).*/\1/p' "$log" | sort -u)"
  if [ -n "$skipped" ]; then
    echo "test: $(printf '%s\n' "$skipped" | wc -l) tests were skipped, not passed:" >&2
    printf '  %s\n' $skipped >&2
    [ "$(id -u)" -ne 0 ] &&
      echo "test: most need a private network namespace: run as root to include them" >&2
  fi
fi
exit "$status"
