#!/usr/bin/env bash
# On FUSE (a bindfs mirror, in a private mount namespace), a process that
# writes the mirrored file's backing file directly between the scan and the
# write (the preload fake does it when the tool takes its lease) is seen:
# the look at the field reads past FUSE's page cache, finds other bytes,
# and nothing is written over them.
# usage: fuse_test.sh TOOL FAKE_LIBC [EMULATOR...]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
tool=$1 fake=$2
shift 2
if [[ $(id -u) != 0 || ! -c /dev/fuse ]] || ! command -v bindfs >/dev/null || ! unshare -m true 2>/dev/null; then
  echo "SKIP: needs bindfs, /dev/fuse and a private mount namespace (unshare -m, as root)"
  exit 77
fi
if [[ $# -gt 0 ]]; then
  echo "SKIP: the preload fake reaches no tool under an emulator here"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/real" "$dir/mirror"
printf '........COMPILED ON MM/DD/YY - HH:MM........' >"$dir/real/f.bin"
out=$(unshare -m bash -c '
  dir=$1 tool=$2 fake=$3
  bindfs "$dir/real" "$dir/mirror" || exit 1
  LD_PRELOAD=$fake ASAN_OPTIONS=verify_asan_link_order=0 STAMPTAG_TEST_AT_LEASE=fill-backing:$dir/real/f.bin \
    "$tool" "$dir/mirror/f.bin"
  umount "$dir/mirror"' fuse-row "$dir" "$tool" "$fake")
[[ $out == "Scanning $dir/mirror/f.bin..."$'\n'"Patching $dir/mirror/f.bin at offset 8"$'\n'"ERROR: $dir/mirror/f.bin changed during the run" ]] \
  || { echo "FAIL: printed '$out'"; exit 1; }
[[ $(cat "$dir/real/f.bin") == "............................................" ]] || { echo "FAIL: the other writer's bytes were overwritten: $(cat "$dir/real/f.bin")"; exit 1; }
echo "FUSE (bindfs): a write to the backing file after the scan is seen; nothing written over it"
