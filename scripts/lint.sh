#!/usr/bin/env bash
# The source as text: every C++ file formatted as .clang-format says, and no
# function body over 80 lines. Installs what it needs (as root) first.
#   usage: scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh lint
status=0
# What git tracks or would track (new files too), as they are on disk.
sources=()
while IFS= read -r file; do
  [ -f "$file" ] && sources+=("$file")
done < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.hpp' '*.cc' | sort -u)
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: not formatted as .clang-format says (fix: clang-format -i FILE)" >&2
  status=1
fi
if ! python3 scripts/function_lengths.py src tools; then
  echo "lint: a function is over 80 lines" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "lint: ${#sources[@]} files formatted, no function over 80 lines"
exit "$status"
