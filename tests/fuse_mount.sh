#!/bin/sh
# Mounts the fault file system for the tests, or unmounts it.
#
#     fuse_mount.sh mount FUSE_FAULTS BACKING MOUNT...
#     fuse_mount.sh unmount MOUNT...
#
# Where FUSE cannot be used (no /dev/fuse, no fusermount3, or mounting is
# not permitted here) it says so and succeeds: the tests that need the
# mounts then find them missing and skip, saying why.
action=$1
shift
if [ "$action" = unmount ]; then
  for m in "$@"; do
    if mountpoint -q "$m" 2>/dev/null; then fusermount3 -u "$m" || umount -l "$m"; fi
  done
  exit 0
fi
program=$1
backing=$2
shift 2
if [ ! -c /dev/fuse ]; then echo "FUSE unavailable: no /dev/fuse"; exit 0; fi
if ! command -v fusermount3 >/dev/null 2>&1; then echo "FUSE unavailable: no fusermount3"; exit 0; fi
mkdir -p "$backing"
# Seen through a mount only while it is mounted.
touch "$backing/.mounted"
for m in "$@"; do
  mkdir -p "$m"
  if mountpoint -q "$m" 2>/dev/null; then fusermount3 -u "$m" || umount -l "$m"; fi
  # The file system goes on in the background once mounted; it must not
  # hold the test's output open.
  if ! "$program" "$backing" "$m" </dev/null >/dev/null 2>&1; then
    echo "FUSE unavailable: mounting $m failed"
    exit 0
  fi
done
echo "mounted $backing at $*"
