#!/usr/bin/env bash
# Boots the guest once under QEMU, runs one command in it and exits with the
# command's status (reported on the serial console).
#   scripts/i686/boot.sh KITDIR TREE COMMAND
#     TREE: the project tree, shared read-write at the same path
#     COMMAND: an executable path inside TREE, without spaces
# Env: GUEST_TIMEOUT (seconds, default 900), GUEST_MEMORY (MiB, 3072),
#      GUEST_E2E_RUNS (times the end-to-end tests run inside, default 1).
set -euo pipefail
kit=$(realpath "${1:?usage: boot.sh KITDIR TREE COMMAND}")
tree=$(realpath "${2:?}")
run=${3:?}
console=$(mktemp)
trap 'rm -f "$console"' EXIT
# Pure emulation (this machine's KVM cannot boot a stock kernel in time).
# No SMAP: QEMU 7.2 reads the IRET frame of 32-bit user code with a
# supervisor access, which SMAP turns into a crash of every Wine process.
set +e
timeout --foreground -k 10 "${GUEST_TIMEOUT:-900}" \
  qemu-system-x86_64 -machine q35,accel=tcg -cpu max,-smap \
    -m "${GUEST_MEMORY:-3072}" -smp 2 \
    -kernel "$kit/vmlinuz" -initrd "$kit/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 ms.run=$run ms.tree=$tree ms.e2e_runs=${GUEST_E2E_RUNS:-1}" \
    -fsdev local,id=host,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=host,mount_tag=host \
    -fsdev local,id=tree,path="$tree",security_model=passthrough,multidevs=remap \
    -device virtio-9p-pci,fsdev=tree,mount_tag=tree \
    -nic none -display none -monitor none -serial stdio -no-reboot </dev/null |
  tee "$console" | grep --line-buffered -v -E '^\[ *[0-9]+\.[0-9]+\] (ACPI|reboot)'
set -e
status=$(sed -n 's/^GUEST-STATUS=\([0-9]*\).*/\1/p' "$console" | tail -n 1)
if [ -z "$status" ]; then
  echo "boot: the guest reported no status" >&2
  exit 125
fi
exit "$status"
