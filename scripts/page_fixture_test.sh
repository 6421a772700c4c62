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
if [ "$(id -u)" -eq 0 ] && [ -z "${MS_PAGE_NETNS:-}" ]; then
  if ! command -v chromium >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends chromium >/dev/null
  fi
  exec env MS_PAGE_NETNS=1 unshare -n "$0" "$@"
fi
command -v chromium >/dev/null || { echo "page_fixture_test: needs chromium" >&2; exit 1; }
[ -n "${MS_PAGE_NETNS:-}" ] && ip link set lo up
fixture=${MS_PAGE_FIXTURE:-build/default/tests/page_fixture}
[ -x "$fixture" ] || { echo "page_fixture_test: build first ($fixture)" >&2; exit 1; }

work=$(mktemp -d)
shots=${1:-$work/screenshots}
server=
cleanup() {
  local status=$?
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

mkdir "$work/site"
"$fixture" "$work/site"
port=28975
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" \
  >"$work/http.log" 2>&1 &
server=$!
for _ in $(seq 50); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
    "$port" 2>/dev/null && break
  sleep 0.1
done
python3 scripts/page_fixture_check.py "http://127.0.0.1:$port/" "$work/site" "$shots" \
  "$work/profile"
