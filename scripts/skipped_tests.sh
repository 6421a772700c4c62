#!/usr/bin/env bash
# Names every test that a CTest log (Testing/Temporary/LastTest.log) shows
# as skipped, with the reason the test gave, one line each:
#   program: Suite.Test: reason
# Prints nothing when no test was skipped.
#   usage: scripts/skipped_tests.sh LASTTEST_LOG
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 LASTTEST_LOG" >&2; exit 2; }
awk '
  # "12/40 Test: e2e_tests" opens the output of one test program.
  /^[0-9]+\/[0-9]+ Test: / { program = $3 }
  /^\[ RUN      \] / { reason = ""; reading = 0 }
  # GoogleTest writes "file:line: Skipped", then the reason, then a blank
  # line, then "[  SKIPPED ] Suite.Test (N ms)".
  / Skipped$/ { reading = 1; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    if (reason == "") reason = "(no reason given)"
    lines[++count] = sprintf("  %s: %s: %s", program, $4, reason)
    reading = 0
    next
  }
  reading && NF { reason = reason (reason == "" ? "" : " ") $0 }
  END {
    if (count == 0) exit
    printf "%d tests were skipped, not passed:\n", count
    for (i = 1; i <= count; i++) print lines[i]
  }
' "$1"
