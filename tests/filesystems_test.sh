#!/usr/bin/env bash
# The verdict on the disk, on the file systems users build on: ext4, XFS
# and btrfs made in loop images, each row in a private mount namespace,
# and a FUSE server of our own (tests/fs/faulty_fuse.py) for the faults.
#   - a write-back error (the field's block fails on its way to the disk:
#     a loop image whose backing file is on the FUSE server) is an ERROR,
#     the helper fails, and after a remount the field holds the placeholder;
#   - a crash right after a run (xfs_io's shutdown, then a remount) keeps
#     the stamp the run reported, in place and in the helper's copy;
#   - a failed fsync or flush (FUSE) is an ERROR with the placeholder back;
#   - on a full copy-on-write file system (btrfs, a reflinked XFS file) a
#     DFU file whose suffix CRC lies on another page than the field is left
#     byte for byte as it was, never stamped under a stale CRC
#     (dfu-suffix -c), and stamped validly once there is room;
#   - on overlayfs a run that finds nothing copies nothing up, and a lower
#     file with two names is refused unless the overlay has index=on;
#   - the checked steps name why the system refused a write: immutable,
#     append-only, a running program, a read-only file system, a quota.
# usage: filesystems_test.sh SOURCE_DIR TOOL [EMULATOR...]
# (and, inside its own mount namespace, filesystems_test.sh --row NAME ARG)
set -Eeuo pipefail
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
fail() { echo "FAIL: $*"; exit 1; }
PLACEHOLDER='COMPILED ON MM/DD/YY - HH:MM'
NL=$'\n'
python=/usr/bin/python3

# A file of SIZE dots with the placeholder at AT.
make_file() {
  head -c "$2" /dev/zero | tr '\0' . >"$1"
  printf '%s' "$PLACEHOLDER" | dd of="$1" bs=1 seek="$3" conv=notrunc status=none
}
field_at() { dd if="$1" bs=1 skip="$2" count=28 status=none; }
is_stamp() { [[ $1 =~ ^COMPILED\ ON\ [0-9]{2}/[0-9]{2}/[0-9]{2}\ -\ [0-9]{2}:[0-9]{2}$ ]]; }
# EMULATOR: the emulator's command line, or empty.
run_tool() { ${EMULATOR:+$EMULATOR} "$TOOL" "$@"; }

# Starts the FUSE server over $1/real at $1/mnt (control file $1/control),
# and waits for the mount.
start_fuse() {
  mkdir -p "$1/real" "$1/mnt"
  : >"$1/control"
  "$python" "$SRC/tests/fs/faulty_fuse.py" "$1/real" "$1/mnt" "$1/control" 2>"$1/fuse.log" &
  for _ in $(seq 200); do mountpoint -q "$1/mnt" && return 0; sleep 0.05; done
  cat "$1/fuse.log"
  fail "the FUSE server did not mount"
}

# ---- a write-back error: ext4 and XFS over a loop image on FUSE ------
# The start of the field of FILE (the placeholder at 5000) in the image
# under it, by FIEMAP in 512-byte units: its bytes fail their write-back.
image_offset() {
  local first length
  first=$(filefrag -v -b512 "$1" | awk '/^ *0:/{print $4}' | tr -d '.:')
  length=$(filefrag -v -b512 "$1" | awk '/^ *0:/{print $6}' | tr -d '.:')
  ((length * 512 >= 5028)) || fail "$1 is not in one extent"
  echo $((first * 512 + 5000))
}

row_writeback() {
  local fs=$1 w=$DIR/wb-$1 loop at out
  start_fuse "$w"
  truncate -s 320M "$w/mnt/img"
  loop=$(losetup -f --show "$w/mnt/img")
  trap "umount '$w/inner' 2>/dev/null; losetup -d $loop; umount '$w/mnt'" EXIT
  if [[ $fs == xfs ]]; then mkfs.xfs -f -q "$loop"; else mkfs.ext4 -q -F "$loop"; fi
  mkdir -p "$w/inner"
  mount "$loop" "$w/inner"
  make_file "$w/inner/f.bin" 10000 5000
  make_file "$w/inner/g.bin" 10000 5000
  sync
  at=$(image_offset "$w/inner/f.bin")
  echo "write img $at $((at + 28))" >"$w/control"
  out=$(run_tool "$w/inner/f.bin" 2>"$w/err")
  [[ $out == "Scanning $w/inner/f.bin...${NL}Patching $w/inner/f.bin at offset 1388${NL}ERROR: Unable to write $w/inner/f.bin" ]] \
    || fail "$fs: a write-back error gave: $out"
  [[ $(cat "$w/err") == "stamptag: $w/inner/f.bin: Input/output error" ]] || fail "$fs: cause: $(cat "$w/err")"
  # The checked step fails, and says why.
  at=$(image_offset "$w/inner/g.bin")
  echo "write img $at $((at + 28))" >"$w/control"
  if "$python" "$SRC/cmake/stamptag-stamp.py" "$HELPER_TOOL" "$w/inner/g.bin" >"$w/helper.out" 2>&1; then
    cat "$w/helper.out"
    fail "$fs: the helper passed a write-back error"
  fi
  grep -q "Input/output error" "$w/helper.out" || { cat "$w/helper.out"; fail "$fs: the helper does not say why"; }
  # What the disk holds: the placeholder, in both.
  : >"$w/control"
  umount "$w/inner"
  mount "$loop" "$w/inner"
  [[ $(field_at "$w/inner/f.bin" 5000) == "$PLACEHOLDER" ]] || fail "$fs: after a remount: $(field_at "$w/inner/f.bin" 5000)"
  [[ $(field_at "$w/inner/g.bin" 5000) == "$PLACEHOLDER" ]] || fail "$fs: after a remount: $(field_at "$w/inner/g.bin" 5000)"
  # Once the disk takes the write, the same file stamps.
  out=$(run_tool "$w/inner/f.bin")
  [[ $out == *"Patching $w/inner/f.bin at offset 1388" ]] || fail "$fs: no stamp once the fault is gone: $out"
  echo "$fs over a loop image on FUSE: a write-back error of the field's block is an ERROR with its cause, the helper fails and says why, the disk keeps the placeholder"
}

# ---- a crash right after a run ---------------------------------------
# In place and through the helper's copy; xfs_io's shutdown takes the file
# system down at once, without even flushing its log, as a crash would:
# what was not synced (a rename whose directory was not) is gone.
row_crash() {
  local fs=$1 c=$DIR/crash-$1 loop out stamp copied
  mkdir -p "$c/m"
  truncate -s 320M "$c/img"
  if [[ $fs == xfs ]]; then mkfs.xfs -f -q "$c/img"; else mkfs.ext4 -q -F "$c/img"; fi
  loop=$(losetup -f --show "$c/img")
  trap "umount '$c/m' 2>/dev/null; losetup -d $loop" EXIT
  mount "$loop" "$c/m"
  make_file "$c/m/app" 100000 70000
  make_file "$c/m/in.bin" 100000 70000
  make_file "$c/m/out.bin" 1000 10
  sync
  out=$(run_tool "$c/m/app")
  [[ $out == *"Patching $c/m/app at offset 11170" ]] || fail "$fs: $out"
  stamp=$(field_at "$c/m/app" 70000)
  "$python" "$SRC/cmake/stamptag-stamp.py" "$HELPER_TOOL" "$c/m/in.bin" "$c/m/out.bin" >/dev/null
  copied=$(field_at "$c/m/out.bin" 70000)
  xfs_io -x -c shutdown "$c/m"
  umount "$c/m"
  mount "$loop" "$c/m"
  [[ $(field_at "$c/m/app" 70000) == "$stamp" ]] || fail "$fs: after a crash the field reads $(field_at "$c/m/app" 70000), not $stamp"
  [[ $(stat -c %s "$c/m/out.bin") == 100000 && $(field_at "$c/m/out.bin" 70000) == "$copied" ]] \
    || fail "$fs: after a crash the helper's OUT has $(stat -c %s "$c/m/out.bin") bytes, the field $(field_at "$c/m/out.bin" 70000)"
  echo "$fs: a crash right after a run keeps the stamp it reported, in place and in the helper's copy"
}

# ---- FUSE: a failed fsync, a failed flush -----------------------------
row_fuse_sync() {
  local f=$DIR/fuse-sync fault out
  start_fuse "$f"
  trap "umount -l '$f/mnt'" EXIT
  for fault in fsync flush; do
    make_file "$f/mnt/a.bin" 64 4
    echo "$fault" >"$f/control"
    out=$(run_tool "$f/mnt/a.bin" 2>"$f/err")
    : >"$f/control"
    [[ $out == "Scanning $f/mnt/a.bin...${NL}Patching $f/mnt/a.bin at offset 4${NL}ERROR: Unable to write $f/mnt/a.bin" ]] \
      || fail "a failed $fault gave: $out"
    [[ $(cat "$f/err") == "stamptag: $f/mnt/a.bin: Input/output error" ]] || fail "$fault: cause: $(cat "$f/err")"
    [[ $(field_at "$f/real/a.bin" 4) == "$PLACEHOLDER" ]] || fail "a failed $fault left $(field_at "$f/real/a.bin" 4)"
  done
  echo "FUSE: a failed fsync or flush is an ERROR with its cause, and the placeholder is put back"
  # The helper's copy onto a file system that keeps no ACLs (this one
  # keeps no xattrs at all): IN's ACL lets user 1234 write, not its owning
  # group, whose bits in the mode are the ACL's mask (rwx). OUT's group
  # bits are what the ACL gives the group, r-x, never the mask.
  make_file "$DIR/acl.bin" 64 4
  chmod 750 "$DIR/acl.bin"
  if setfacl -m u:1234:rwx "$DIR/acl.bin" 2>/dev/null; then
    [[ $(stat -c %a "$DIR/acl.bin") == 770 ]] || fail "ACL: IN has mode $(stat -c %a "$DIR/acl.bin")"
    "$python" "$SRC/cmake/stamptag-stamp.py" "$HELPER_TOOL" "$DIR/acl.bin" "$f/mnt/acl-out.bin" >"$f/acl.log" 2>&1 \
      || { cat "$f/acl.log"; fail "ACL onto FUSE: the helper failed"; }
    [[ $(stat -c %a "$f/mnt/acl-out.bin") == 750 ]] || fail "ACL onto FUSE: OUT has mode $(stat -c %a "$f/mnt/acl-out.bin"), not 750"
    echo "FUSE, no ACLs: the helper's OUT of a file whose ACL grants its group r-x under an rwx mask is 750"
  else
    echo "skipped the ACL row: the work directory's file system keeps no ACLs"
  fi
}

# ---- a full copy-on-write file system ---------------------------------
# btrfs allocates on every overwrite; XFS on an overwrite of a reflinked
# copy's shared blocks.
row_cow() {
  local fs=$1 w=$DIR/cow-$1 loop out
  mkdir -p "$w/m"
  truncate -s 320M "$w/img"
  if [[ $fs == xfs ]]; then mkfs.xfs -f -q -m reflink=1 "$w/img"; else mkfs.btrfs -q -f "$w/img" >/dev/null; fi
  loop=$(losetup -f --show "$w/img")
  trap "umount '$w/m' 2>/dev/null; losetup -d $loop" EXIT
  mount "$loop" "$w/m"
  # 64 KiB of firmware, the field at 256, the suffix CRC in the last page.
  make_file "$w/m/orig.dfu" 65536 256
  dfu-suffix -v 0x1234 -p 0x5678 -a "$w/m/orig.dfu" >/dev/null
  if [[ $fs == xfs ]]; then
    cp --reflink=always "$w/m/orig.dfu" "$w/m/fw.dfu"
  else
    cp "$w/m/orig.dfu" "$w/m/fw.dfu"
  fi
  sync
  # Full, then one block given back: room for the field's write, none for
  # the CRC's.
  head -c 4096 /dev/zero >"$w/m/spare"
  sync
  fallocate -l 1G "$w/m/fill" 2>/dev/null || true
  dd if=/dev/zero of="$w/m/fill2" bs=4k status=none 2>/dev/null || true
  dd if=/dev/zero of="$w/m/fill3" bs=512 status=none 2>/dev/null || true
  sync
  rm "$w/m/spare"
  sync
  out=$(run_tool "$w/m/fw.dfu" 2>"$w/err")
  dfu-suffix -c "$w/m/fw.dfu" >/dev/null 2>&1 || fail "$fs full: dfu-suffix finds the suffix bad"
  cmp -s "$w/m/orig.dfu" "$w/m/fw.dfu" || fail "$fs full: the file changed"
  [[ $out == "Scanning $w/m/fw.dfu...${NL}Patching $w/m/fw.dfu at offset 100${NL}ERROR: Unable to write $w/m/fw.dfu" ]] \
    || fail "$fs full: $out"
  [[ $(cat "$w/err") == "stamptag: $w/m/fw.dfu: No space left on device" ]] || fail "$fs full: cause: $(cat "$w/err")"
  # Room again: stamped, the CRC kept right.
  rm -f "$w/m/fill" "$w/m/fill2" "$w/m/fill3"
  sync
  out=$(run_tool "$w/m/fw.dfu")
  [[ $out == *"Patching $w/m/fw.dfu at offset 100" ]] || fail "$fs with room: $out"
  is_stamp "$(field_at "$w/m/fw.dfu" 256)" || fail "$fs with room: no stamp"
  dfu-suffix -c "$w/m/fw.dfu" >"$w/dfu.log" 2>&1 || { cat "$w/dfu.log"; fail "$fs with room: the suffix CRC does not match"; }
  local what=btrfs
  [[ $fs == xfs ]] && what="XFS, a reflinked copy"
  echo "$what, full: a DFU file whose CRC lies on another page than the field is left as it was (No space left on device); with room, stamped, and dfu-suffix -c passes"
}

# ---- overlayfs: what a run copies up -------------------------------
# A run that writes nothing opens nothing for writing, so nothing is
# copied up; a lower file with two names would be parted from its other
# name by the copy-up, unless the overlay indexes such files (index=on).
row_overlay() {
  local o=$DIR/overlay out
  mkdir -p "$o/lower" "$o/up per" "$o/work" "$o/m p" "$o/upper2" "$o/work2"
  head -c 20000000 /dev/zero | tr '\0' . >"$o/lower/big.bin"
  make_file "$o/lower/linked.bin" 4096 64
  ln "$o/lower/linked.bin" "$o/lower/other-name.bin"
  make_file "$o/lower/single.bin" 4096 64
  if ! mount -t overlay overlay -o "lowerdir=$o/lower,upperdir=$o/up per,workdir=$o/work,index=off" "$o/m p" 2>"$o/mount.err"; then
    echo "skipped the overlayfs rows: $(cat "$o/mount.err")"
    return 0
  fi
  trap "umount -l '$o/m p' 2>/dev/null" EXIT
  out=$(run_tool "$o/m p/big.bin")
  [[ $out == "Scanning $o/m p/big.bin...${NL}Could not find target in $o/m p/big.bin" ]] || fail "overlay, no field: $out"
  [[ ! -e "$o/up per/big.bin" ]] || fail "overlay: a run that found nothing copied the file up"
  out=$(run_tool "$o/m p/linked.bin" 2>"$o/err")
  [[ $out == "Scanning $o/m p/linked.bin...${NL}ERROR: Unable to write $o/m p/linked.bin" ]] || fail "overlay, two names: $out"
  grep -q "apart from its other names (mount the overlay with index=on)" "$o/err" || fail "overlay, two names: cause: $(cat "$o/err")"
  [[ ! -e "$o/up per/linked.bin" ]] || fail "overlay: a refused file was copied up"
  [[ $(field_at "$o/m p/linked.bin" 64) == "$PLACEHOLDER" && $(field_at "$o/m p/other-name.bin" 64) == "$PLACEHOLDER" ]] \
    || fail "overlay, two names: the names differ"
  out=$(run_tool "$o/m p/single.bin")
  [[ $out == *"Patching $o/m p/single.bin at offset 40" ]] || fail "overlay, one name: $out"
  is_stamp "$(field_at "$o/up per/single.bin" 64)" || fail "overlay, one name: the copy-up holds no stamp"
  [[ $(field_at "$o/lower/single.bin" 64) == "$PLACEHOLDER" ]] || fail "overlay: the lower layer was written"
  # Two names made in the upper layer (a build's output, linked there):
  # nothing to copy up, nothing to part; stamped, both names read it. (The
  # mount point's space is written \040 in the mount table.)
  make_file "$o/m p/made.bin" 4096 64
  ln "$o/m p/made.bin" "$o/m p/made-link.bin"
  out=$(run_tool "$o/m p/made.bin")
  [[ $out == *"Patching $o/m p/made.bin at offset 40" ]] || fail "overlay, two names in the upper layer: $out"
  is_stamp "$(field_at "$o/m p/made-link.bin" 64)" || fail "overlay, upper layer: the other name reads $(field_at "$o/m p/made-link.bin" 64)"
  umount "$o/m p"
  echo "overlayfs: a run that finds nothing copies nothing up; a lower file with two names is refused before the copy-up would part them; one with one name, and two names made in the upper layer, are stamped there"
  # index=on, with a mount point, layers and a source name long enough that
  # the mount table's line runs past 8 KiB: the setting is read all the same.
  local source=overlay
  while ((${#source} < 3000)); do source=$source-of-a-container-image-layer; done
  local deep=$o/d
  while ((${#deep} < 3800)); do deep=$deep/directory-of-a-deep-build-tree-with-long-names; done
  local layers=$o/l
  while ((${#layers} < 1200)); do layers=$layers/layers-of-a-container-image; done
  mkdir -p "$deep" "$layers/upper" "$layers/work"
  if ! mount -t overlay "$source" -o "lowerdir=$o/lower,upperdir=$layers/upper,workdir=$layers/work,index=on" "$deep" 2>"$o/mount.err"; then
    echo "skipped the index=on row: $(cat "$o/mount.err")"
    return 0
  fi
  trap "umount -l '$deep' 2>/dev/null" EXIT
  local line
  line=$(grep -F " - overlay $source " /proc/self/mountinfo | sed -n 1p)
  ((${#line} > 8192)) || fail "overlay index=on: the mount table's line is only ${#line} bytes"
  out=$(cd "$deep" && run_tool linked.bin)
  [[ $out == *"Patching linked.bin at offset 40" ]] || fail "overlay index=on, two names: $out"
  is_stamp "$(field_at "$deep/other-name.bin" 64)" || fail "overlay index=on: the other name reads $(field_at "$deep/other-name.bin" 64)"
  echo "overlayfs with index=on (a mount table line of ${#line} bytes): a lower file with two names is stamped, and both names read the stamp"
}

# ---- why a stamp failed, in the checked steps' output -----------------
# The helper in place and StamptagRun.cmake on files the system will not
# let be written: each shows the tool's line on standard error, in the
# system's words, and the file keeps its bytes.
expect_cause() {  # what file cause [as-user...]
  local what=$1 file=$2 cause=$3
  shift 3
  cp -p "$file" "$DIR/cause.before"
  if "$@" "$python" "$SRC/cmake/stamptag-stamp.py" "$HELPER_TOOL" "$file" >"$DIR/cause.log" 2>&1; then
    cat "$DIR/cause.log"
    fail "$what: the helper passed"
  fi
  grep -qx "stamptag: $file: $cause" "$DIR/cause.log" || { cat "$DIR/cause.log"; fail "$what: the helper does not say '$cause'"; }
  if "$@" cmake -DSTAMPTAG_TOOL="$HELPER_TOOL" -DSTAMPTAG_FILE="$file" -P "$SRC/cmake/StamptagRun.cmake" >"$DIR/cause.log" 2>&1; then
    cat "$DIR/cause.log"
    fail "$what: StamptagRun.cmake passed"
  fi
  grep -qx "stamptag: $file: $cause" "$DIR/cause.log" || { cat "$DIR/cause.log"; fail "$what: StamptagRun.cmake does not say '$cause'"; }
  # StamptagRun.cmake removes what it could not stamp, where it may.
  [[ ! -e $file ]] || cmp -s "$file" "$DIR/cause.before" || fail "$what: the file changed"
}

row_causes() {
  local c=$DIR/causes loop
  mkdir -p "$c/m"
  truncate -s 64M "$c/ext4.img"
  mkfs.ext4 -q -F "$c/ext4.img"
  loop=$(losetup -f --show "$c/ext4.img")
  trap "umount '$c/m' 2>/dev/null; umount '$c/x' 2>/dev/null; losetup -d $loop; [[ -n \${xloop:-} ]] && losetup -d \$xloop" EXIT
  mount "$loop" "$c/m"
  make_file "$c/m/immutable.bin" 64 4
  chattr +i "$c/m/immutable.bin"
  expect_cause "immutable" "$c/m/immutable.bin" "Operation not permitted"
  chattr -i "$c/m/immutable.bin"
  make_file "$c/m/append.bin" 64 4
  chattr +a "$c/m/append.bin"
  expect_cause "append-only" "$c/m/append.bin" "Operation not permitted"
  chattr -a "$c/m/append.bin"
  # A program that is running.
  cp /bin/sleep "$c/m/running"
  printf '%s' "$PLACEHOLDER" >>"$c/m/running"
  "$c/m/running" 600 &
  local sleeper=$!
  expect_cause "a running program" "$c/m/running" "Text file busy"
  kill "$sleeper"
  wait "$sleeper" 2>/dev/null || true
  make_file "$c/m/ro.bin" 64 4
  mount -o remount,ro "$c/m"
  expect_cause "a read-only file system" "$c/m/ro.bin" "Read-only file system"
  # A quota: a btrfs subvolume's qgroup limited to what it holds now, so
  # that the overwrite's new extent is past it.
  mkdir -p "$c/x"
  truncate -s 300M "$c/btrfs.img"
  mkfs.btrfs -q -f "$c/btrfs.img" >/dev/null
  xloop=$(losetup -f --show "$c/btrfs.img")
  mount "$xloop" "$c/x"
  btrfs quota enable "$c/x"
  btrfs subvolume create "$c/x/sv" >/dev/null
  make_file "$c/x/sv/quota.bin" 65536 256
  sync
  btrfs quota rescan -w "$c/x" >/dev/null
  local id used
  id=$(btrfs subvolume show "$c/x/sv" | awk '/Subvolume ID:/{print $3}')
  used=$(btrfs qgroup show --raw "$c/x" | awk -v q="0/$id" '$1 == q {print $2}')
  [[ -n $used ]] || fail "quota: no qgroup for the subvolume"
  btrfs qgroup limit "$used" "$c/x/sv"
  sync
  expect_cause "a quota" "$c/x/sv/quota.bin" "Disk quota exceeded"
  echo "the checked steps say why: Operation not permitted (immutable, append-only), Text file busy, Read-only file system, Disk quota exceeded"
}

if [[ ${1:-} == --row ]]; then
  "row_$2" "${@:3}"
  exit
fi

SRC=$(cd "$1" && pwd) TOOL=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
EMULATOR="$*"
if [[ $(id -u) != 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "SKIP: needs root and a private mount namespace (unshare -m) for loop images"
  exit 77
fi
if ! losetup -f >/dev/null 2>&1; then
  echo "SKIP: no free loop device here"
  exit 77
fi
for t in mkfs.ext4 mkfs.xfs mkfs.btrfs xfs_io filefrag dfu-suffix; do
  command -v "$t" >/dev/null || { echo "SKIP: needs $t (scripts/install-deps test)"; exit 77; }
done
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
# The helper runs the tool itself: through a wrapper under an emulator.
HELPER_TOOL=$TOOL
if [[ -n $EMULATOR ]]; then
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$EMULATOR" "$TOOL" >"$DIR/tool"
  chmod +x "$DIR/tool"
  HELPER_TOOL=$DIR/tool
fi
export SRC TOOL EMULATOR DIR HELPER_TOOL
# Each row in a mount namespace of its own: its mounts go when it ends.
row() { unshare -m --propagation private "$0" --row "$@"; }
if [[ -c /dev/fuse ]] && "$python" -c 'import fusepy' 2>/dev/null; then
  row writeback ext4
  row writeback xfs
  row fuse_sync
else
  echo "skipped the FUSE rows: they need /dev/fuse and python3-fusepy (scripts/install-deps test)"
fi
row crash ext4
row crash xfs
row cow btrfs
row cow xfs
row overlay
row causes
