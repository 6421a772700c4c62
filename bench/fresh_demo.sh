#!/usr/bin/env bash
# The first demo on a fresh machine, timed: a Debian 12 minbase root with
# git and ca-certificates only (debootstrap), this checkout cloned into it,
# then scripts/demo.sh run there as root, as a new user would, from the
# clone to the list on screen (packages fetched from the Debian archive
# this machine's apt uses). Prints the download size apt announced, the
# time to the packages installed, and the time to the list. Root only.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "fresh_demo: run as root (debootstrap, chroot)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || scripts/deps.sh package
mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources \
  2>/dev/null | head -n 1)
mirror=${MS_DEBIAN_MIRROR:-${mirror:-http://deb.debian.org/debian}}
work=$(mktemp -d /tmp/fresh_demo.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
say() { echo "fresh_demo: $*" >&2; }

say "debootstrap --variant=minbase --include=git,ca-certificates bookworm"
unshare -m debootstrap --variant=minbase --include=git,ca-certificates bookworm \
  "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --no-local "$PWD" "$root/root/ms_client"

# The demo, timed from its start; each line of its output is stamped with
# the seconds since then, so the packages' end shows too.
unshare -m --fork bash -c 'mount -t proc proc "$1/proc" && exec chroot "$1" bash -c "
  cd /root/ms_client && start=\$(date +%s.%N) &&
  { DEBIAN_FRONTEND=noninteractive scripts/demo.sh 2>&1; echo \"exit \$?\"; } |
  while IFS= read -r line; do
    printf \"%7.1f %s\n\" \"\$(echo \"\$(date +%s.%N) - \$start\" | bc 2>/dev/null ||
      awk -v a=\$(date +%s.%N) -v b=\$start \"BEGIN{print a-b}\")\" \"\$line\"
  done"' _ "$root" >"$work/demo.log"
grep -E 'Need to get|Setting up cmake|exit [0-9]' "$work/demo.log" >&2 || true
tail -n 5 "$work/demo.log" >&2
cp "$work/demo.log" "${FRESH_DEMO_LOG:-/tmp/fresh_demo.log}"
