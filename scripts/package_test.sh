#!/usr/bin/env bash
# The Debian package as an operator meets it on a clean Debian 12: a minbase
# root made by debootstrap from the Debian archive, the package built here
# installed into it with `apt install ./ms-client_…deb` (apt brings what it
# depends on), then its ms-master started the way the unit's ExecStart
# starts it (systemd does not run in a chroot): as a user of its own with
# no passwd entry (DynamicUser), /var/lib/ms-master its own (StateDirectory),
# umask 077, in a network namespace of its own, and no servers file written
# by anyone. Game servers (the packaged ms-sim) register by heartbeat; the
# master must list them and the packaged ms-browse show them; then the time
# from each new server's first heartbeat to listed is measured
# (bench/unattended_load). Needs root and the default
# build; nothing is kept.
#   usage: scripts/package_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: run as root (debootstrap, chroot, a network namespace)" >&2
  exit 2
fi
build=build/default
[ -f "$build/CPackConfig.cmake" ] || { echo "package_test: build first (scripts/test.sh)" >&2; exit 1; }
scripts/deps.sh package

# The archive this machine's apt uses for Debian, else Debian's own.
mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources \
  2>/dev/null | head -n 1)
mirror=${MS_DEBIAN_MIRROR:-${mirror:-http://deb.debian.org/debian}}

scratch
root=$work/root
# Mounts (debootstrap's, the chroot's /proc) live in namespaces of their
# own and go with them; the folder is removed without crossing into any.
trap 'stop_background_keep_mounts' EXIT
stop_background_keep_mounts() {
  stop_started
  rm -rf --one-file-system "$work"
}
step() { echo "package_test: $*" >&2; }

step "building the package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/deb/*.deb)

step "a minimal Debian 12 from $mirror (debootstrap --variant=minbase)"
start=$SECONDS
if ! timeout 1200 unshare -m debootstrap --variant=minbase bookworm "$root" "$mirror" \
     >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log" >&2
  exit 1
fi
step "debootstrap took $((SECONDS - start)) s"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
# in_root COMMAND: runs a shell command inside the root, with its /proc.
in_root() {
  unshare -m --fork bash -c 'mount -t proc proc "$1/proc" && exec chroot "$1" bash -c "$2"' \
    _ "$root" "$1"
}

step "apt install ./$(basename "$deb")"
start=$SECONDS
in_root "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
  cd /tmp && apt install -y ./$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; exit 1; }
grep -E '^(Need to get|[0-9]+ upgraded)' "$work/apt.log" >&2 || true
step "installed with its dependencies in $((SECONDS - start)) s"

unit=$root/usr/lib/systemd/system/ms-master.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
step "the unit starts: $exec_start"
state_dir=$(sed -n 's/^StateDirectory=//p' "$unit")
[ -n "$state_dir" ] || { echo "package_test: the unit has no StateDirectory" >&2; exit 1; }

# What systemd does for the unit: a user of its own (a dynamic one has no
# passwd entry), its state folder made and handed to it, the unit's umask.
uid=61184
mkdir -p "$root/var/lib/$state_dir"
chown "$uid:$uid" "$root/var/lib/$state_dir"
chmod 700 "$root/var/lib/$state_dir"

# Everything from here on runs in a network namespace of its own: the
# ports the unit names are its alone.
cat >"$work/run.sh" <<EOF
set -euo pipefail
ip link set lo up
mount -t proc proc "$root/proc"
cd "$work"
( umask 077; exec chroot --userspec=$uid:$uid "$root" $exec_start ) 2>master.log &
master=\$!
for _ in \$(seq 100); do
  grep -q 'ms-master: ready:' master.log && break
  kill -0 "\$master" 2>/dev/null || { cat master.log >&2; exit 1; }
  sleep 0.1
done
grep 'ms-master: ready:' master.log >&2 || { cat master.log >&2; exit 1; }
# The packaged simulator's game servers register by heartbeat; the
# packaged ms-browse, through the packaged library, shows them listed.
chroot "$root" ms-sim --no-master --servers 5 --silent-percent 0 \
  --heartbeat 127.0.0.1:27900 >sim.log 2>&1 &
sim=\$!
for _ in \$(seq 100); do grep -q '^ms-sim: ready:' sim.log && break; sleep 0.1; done
grep '^ms-sim: ready:' sim.log >&2 || { cat sim.log >&2; exit 1; }
status=1
for _ in \$(seq 20); do
  chroot "$root" ms-browse --master 127.0.0.1:28900 --plain >browse.out 2>browse.err || true
  [ "\$(grep -c '127\.0\.0\.[0-9]*:2700' browse.out)" -eq 5 ] && { status=0; break; }
  sleep 0.5
done
echo "package_test: the packaged ms-browse: \$(tail -n 1 browse.err)" >&2
kill -INT "\$sim"; wait "\$sim" || true
# From each new server's first heartbeat to its first appearance in the
# list (asked every 2 ms): 200 servers, one every 2 ms.
"$PWD/$build/bench/unattended_load" --servers 200 --heartbeat-port 27900 \
  --list-port 28900 --register >load.log 2>&1 || status=\$?
grep -E '^(register|bytes):' load.log >&2 || { cat load.log >&2; status=1; }
kill -TERM "\$master"; wait "\$master" || status=\$?
grep -q 'ms-master: stopped' master.log || status=1
[ "\$status" -eq 0 ] || cat master.log >&2
exit "\$status"
EOF
step "its ms-master, as the unit starts it, in a network namespace of its own"
status=0
unshare -n -m bash "$work/run.sh" || status=$?
listed=$(grep -c '127\.0\.0\.[0-9]*:2700' "$work/browse.out" || true)
if [ "$status" -eq 0 ] && [ "$listed" -eq 5 ] &&
   [ -f "$root/var/lib/$state_dir/state.db" ] &&
   [ "$(stat -c %u "$root/var/lib/$state_dir/state.db")" = "$uid" ]; then
  step "ok: the installed service started with no servers file written, listed" \
    "the servers that sent heartbeats, ms-browse showed them, its state file is its own"
else
  step "FAILED (status $status, ms-browse showed $listed servers)"
  ls -ln "$root/var/lib/$state_dir" >&2 || true
  exit 1
fi
