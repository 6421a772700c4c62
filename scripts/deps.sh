#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are installed: installs the
# missing ones when run as root (with apt's own progress), and otherwise
# prints the exact command that does it. Messages go to stderr.
#   scripts/deps.sh demo|demo-master|build|lint|fuzz|windows|page|package|bench
#   scripts/deps.sh --list SET   prints the set's packages, one line
set -euo pipefail

list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
fi

# The demo: the library, ms-sim and ms-browse, and ss (iproute2) to name
# the program that holds a port the simulator needs.
packages=(cmake make g++ libcli11-dev nlohmann-json3-dev iproute2)
# ms-master, for the demo with the real master.
master=(libasio-dev libsqlite3-dev)
# Everything the test suite builds and runs: the tests use ip and iptables
# in network namespaces of their own, and check the package with dpkg-deb;
# python3 runs the function-length check.
build=("${master[@]}" binutils libgtest-dev libbenchmark-dev iptables pkg-config python3)
case "${1:-build}" in
  demo) ;;
  demo-master) packages+=("${master[@]}") ;;
  build) packages+=("${build[@]}") ;;
  lint) packages=(git python3 clang-format) ;;  # the source as text
  fuzz) packages+=("${build[@]}" clang libclang-rt-dev) ;;
  windows) packages+=("${build[@]}" g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest wine64) ;;
  page) packages+=("${build[@]}" chromium) ;;  # the status page in a real browser
  package) packages+=("${build[@]}" debootstrap) ;;  # a clean Debian root for the .deb
  bench) packages+=("${build[@]}" nginx libnginx-mod-stream) ;;  # the peer ms-master is held to
  *) echo "usage: $0 [--list] demo|demo-master|build|lint|fuzz|windows|page|package|bench" >&2; exit 2 ;;
esac
if [ "$list" = 1 ]; then
  echo "${packages[*]}"
  exit 0
fi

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
