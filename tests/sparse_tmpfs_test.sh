#!/usr/bin/env bash
# A sparse file on tmpfs, where every hole a mapping reads becomes a page
# of memory: the scan skips the holes, so a 1 GiB sparse file on a 64 MiB
# tmpfs is stamped and the file system's usage stays as it was (a private
# mount namespace and tmpfs, so nothing of this machine's is touched).
# usage: sparse_tmpfs_test.sh TOOL [EMULATOR...]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
tool=$1
shift
if [[ $(id -u) != 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "SKIP: needs a private mount namespace for its own tmpfs (unshare -m, as root)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$(unshare -m bash -c '
  set -e
  dir=$1 tool=$2
  shift 2
  mount -t tmpfs -o size=64m stamptag-test "$dir"
  f=$dir/sparse.img
  truncate -s 1G "$f"
  printf "COMPILED ON MM/DD/YY - HH:MM" | dd of="$f" bs=1 seek=$((1024 * 1024 * 1024 - 28)) conv=notrunc status=none
  used() { stat -f -c "%b %f" "$dir" | awk "{ print \$1 - \$2 }"; }
  before=$(used)
  "$@" "$tool" "$f"
  echo "used: $before $(used)"
  tail -c 28 "$f"; echo' sparse-row "$dir" "$tool" "$@")
lines=()
while IFS= read -r line; do lines+=("$line"); done <<<"$out"
[[ ${lines[0]} == "Scanning $dir/sparse.img..." && ${lines[1]} == "Patching $dir/sparse.img at offset 3fffffe4" ]] \
  || { echo "$out"; echo "FAIL: the run printed otherwise"; exit 1; }
read -r _ before after <<<"${lines[2]}"
((after - before <= 16)) || { echo "$out"; echo "FAIL: the run filled $((after - before)) blocks of the tmpfs"; exit 1; }
[[ ${lines[3]} =~ ^COMPILED\ ON\ [0-9]{2}/[0-9]{2}/[0-9]{2}\ -\ [0-9]{2}:[0-9]{2}$ ]] || { echo "$out"; echo "FAIL: not stamped"; exit 1; }
echo "1 GiB sparse file on a 64 MiB tmpfs: stamped at its end; the tmpfs's usage changed by $((after - before)) blocks"
