#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are installed: installs the
# missing ones when run as root (with apt's own progress), and otherwise
# prints the exact command that does it. Messages go to stderr.
#   scripts/deps.sh build|fuzz|windows|page|bench
set -euo pipefail

packages=(cmake make g++ binutils libgtest-dev libbenchmark-dev libcli11-dev
          libasio-dev libcpp-httplib-dev nlohmann-json3-dev iptables
          pkg-config libsqlite3-dev)
case "${1:-build}" in
  build) ;;
  fuzz) packages+=(clang libclang-rt-dev) ;;
  windows) packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest wine64) ;;
  page) packages+=(chromium) ;;  # the status page in a real browser
  bench) packages+=(nginx libnginx-mod-stream) ;;  # the peer ms-master is held to
  *) echo "usage: $0 build|fuzz|windows|page|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

install="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "deps: updating the package lists..." >&2
  apt-get update >&2
  bytes="$(apt-get install --print-uris -qq --no-install-recommends "${missing[@]}" |
    awk '{ s += $3 } END { print s + 0 }')"
  echo "deps: installing ${missing[*]} ($((bytes / 1000000)) MB to download)" >&2
  apt-get install -y --no-install-recommends "${missing[@]}" >&2
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  if command -v sudo >/dev/null 2>&1; then
    echo "Install them with: sudo apt-get update && sudo $install" >&2
  else
    echo "Install them with: su -c 'apt-get update && $install'" >&2
  fi
  exit 1
fi
