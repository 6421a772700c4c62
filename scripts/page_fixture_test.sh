#!/usr/bin/env bash
# ms-master's status page, rendered for fixture data (tests/page_fixture:
# 40 servers, 3 not answering, long and hostile names, a week of players)
# and opened in a real headless chromium driven through its DevTools
# protocol (scripts/cdp.py): desktop and phone widths, scripts on and off,
# sorting, searching, refreshing. Screenshots go to the folder given, else
# are thrown away. Needs the default build; as root it installs chromium
# from Debian if missing and runs in a private network namespace.
# MS_PAGE_FIXTURE names the page_fixture program of another build.
#   usage: scripts/page_fixture_test.sh [SCREENSHOT_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
[ -n "${MS_PRIVATE_NETWORK:-}" ] || scripts/deps.sh page
own_network "$@"
fixture=${MS_PAGE_FIXTURE:-build/default/tests/page_fixture}
[ -x "$fixture" ] || { echo "page_fixture_test: build first ($fixture)" >&2; exit 1; }

scratch
shots=${1:-$work/screenshots}

mkdir "$work/site"
"$fixture" "$work/site"
port=28975
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" \
  >"$work/http.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
    "$port" 2>/dev/null && break
  sleep 0.1
done
python3 scripts/page_fixture_check.py "http://127.0.0.1:$port/" "$work/site" "$shots" \
  "$work/profile"
