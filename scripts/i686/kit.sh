#!/usr/bin/env bash
# The guest kit: Debian's stock amd64 kernel (it can run 32-bit programs;
# this machine's own kernel cannot), unpacked from its package, not
# installed, and a busybox initramfs. The guest has no disk of its own: it
# mounts this machine's root file system read-only over 9p under a tmpfs
# overlay, so it runs exactly the packages installed here (wine32 among
# them), and the project tree read-write at the same path.
#   scripts/i686/kit.sh KITDIR
set -euo pipefail
kit=${1:?usage: kit.sh KITDIR}
mkdir -p "$kit"
cd "$kit"

if [ ! -f vmlinuz ]; then
  rm -rf download kernel && mkdir -p download kernel
  package=$(apt-cache depends linux-image-amd64 |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  # (apt warns that root downloads unsandboxed; that is expected here)
  (cd download && apt-get download -q "$package" >/dev/null 2>&1) || true
  ls download/"$package"_*.deb >/dev/null 2>&1 ||
    { echo "kit: cannot download $package" >&2; exit 1; }
  dpkg-deb -x download/"$package"_*.deb kernel
  grep -q '^CONFIG_IA32_EMULATION=y' kernel/boot/config-* ||
    { echo "kit: $package cannot run 32-bit programs" >&2; exit 1; }
  cp kernel/boot/vmlinuz-* vmlinuz
  rm -rf download
fi
release=$(ls kernel/lib/modules)
modules=kernel/lib/modules/$release/kernel

rm -rf initrd && mkdir -p initrd/{bin,dev,proc,sys,lower,rw,root,modules}
cp /bin/busybox initrd/bin/busybox
# In load order: virtio, 9p over virtio, overlayfs.
for m in drivers/virtio/virtio_ring drivers/virtio/virtio \
         drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci_legacy_dev \
         drivers/virtio/virtio_pci net/9p/9pnet net/9p/9pnet_virtio \
         fs/netfs/netfs fs/fscache/fscache fs/9p/9p fs/overlayfs/overlay; do
  cp "$modules/$m.ko" initrd/modules/
  basename "$m.ko" >> initrd/modules/order
done

cat > initrd/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod /modules/$m || echo "guest: insmod $m failed"; done
run=; tree=; e2e_runs=1
for word in $(cat /proc/cmdline); do
  case $word in
    ms.run=*) run=${word#ms.run=} ;;
    ms.tree=*) tree=${word#ms.tree=} ;;
    ms.e2e_runs=*) e2e_runs=${word#ms.e2e_runs=} ;;
  esac
done
# cache=loose on both shares: Wine reads a PE section with one read, and
# uncached 9p answers large reads short.
options=trans=virtio,version=9p2000.L,msize=524288,cache=loose
mount -t 9p -o $options,ro host /lower || { echo "guest: no host root"; poweroff -f; }
mount -t tmpfs -o size=4g rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work root /root ||
  { echo "guest: no overlay"; poweroff -f; }
mount -t proc proc /root/proc
mount -t sysfs sys /root/sys
mount -t devtmpfs dev /root/dev
mkdir -p /root/dev/shm /root/dev/pts
mount -t tmpfs shm /root/dev/shm
mount -t devpts pts /root/dev/pts
mount -t tmpfs tmp /root/tmp
mkdir -p /root$tree
mount -t 9p -o $options tree /root$tree || echo "guest: no project tree"
ip link set lo up
chroot /root /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 GUEST_E2E_RUNS=$e2e_runs \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c 'cd /; exec "$0"' "$run" </dev/console
echo "GUEST-STATUS=$?"
sync
poweroff -f
INIT
chmod +x initrd/init
(cd initrd && find . | cpio -o -H newc --quiet | gzip -1) > initrd.gz
echo "kit: kernel $release, $(du -h vmlinuz | cut -f1), initramfs $(du -h initrd.gz | cut -f1)"
