#!/usr/bin/env bash
# The 32-bit DLL executed: this machine's kernel cannot run 32-bit programs,
# so a guest kernel that can is booted under QEMU, on this machine's own
# files, and runs the i686 build under 32-bit Wine: the CTest suite, the
# 32-bit host probe and the end-to-end tests. Exits with the guest's status.
#   scripts/windows32.sh           (as root; GUEST_E2E_RUNS=5 repeats e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kit=$root/build/i686-vm
begin=$(date +%s)
last=$begin
stage() {
  local now
  now=$(date +%s)
  echo "== [+$((now - begin)) s, previous stage $((now - last)) s] $*"
  last=$now
}

stage "packages"
scripts/deps.sh windows
missing=()
for p in qemu-system-x86 busybox-static cpio wine32:i386; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "windows32: needs root to install ${missing[*]}" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  echo "windows32: installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

stage "guest kit"
scripts/i686/kit.sh "$kit"

stage "builds"
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target ms-sim e2e_tests >/dev/null
# CTest runs the .exe tests through the 32-bit Wine loader.
cmake --preset mingw-i686 -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine >/dev/null
cmake --build --preset mingw-i686 -j"$(nproc)" >/dev/null

stage "guest"
set +e
scripts/i686/boot.sh "$kit" "$root" "$root/scripts/i686/inside.sh"
status=$?
set -e
stage "guest status $status"
exit "$status"
