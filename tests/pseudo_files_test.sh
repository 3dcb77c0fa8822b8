#!/usr/bin/env bash
# Files of the kernel's own file systems are refused before they are
# opened: a sysfs attribute (in a private network and mount namespace, so
# the attribute is that namespace's loopback's alias, and nothing of this
# machine's changes) that holds the placeholder, which a write at its
# offset would replace whole; and /proc files, one that blocks a reader
# for ever (/proc/kmsg) among them.
# usage: pseudo_files_test.sh TOOL [EMULATOR...]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
tool=$1
shift
fail() { echo "FAIL: $*"; exit 1; }
ran=0
for f in /proc/self/status /proc/kmsg /proc/sys/kernel/hostname; do
  [[ -f $f ]] || continue
  out=$(timeout 20 "$@" "$tool" "$f") || fail "$f: the tool did not end ($?)"
  [[ $out == "ERROR: Unable to open $f" ]] || fail "$f: printed '$out'"
  ran=1
done
((ran)) && echo "/proc files: refused before they are opened"
if [[ $(id -u) != 0 ]] || ! unshare -n -m true 2>/dev/null; then
  echo "SKIP: the sysfs row needs a private network and mount namespace (unshare -n -m, as root)"
  exit 77
fi
alias_text='my-alias:COMPILED ON MM/DD/YY - HH:MM'
export tool alias_text
out=$(unshare -n -m bash -c '
  set -e
  mount -t sysfs sysfs /sys
  attr=/sys/class/net/lo/ifalias
  printf "%s" "$alias_text" >"$attr"
  [[ $(cat "$attr") == "$alias_text" ]] || { echo "the alias did not take"; exit 1; }
  "$@" "$tool" "$attr"
  echo "alias: $(cat "$attr")"' sysfs-row "$@")
[[ $out == "ERROR: Unable to open /sys/class/net/lo/ifalias"$'\n'"alias: $alias_text" ]] \
  || fail "sysfs: printed '$out'"
echo "sysfs attribute holding the placeholder: refused, the attribute as it was"
