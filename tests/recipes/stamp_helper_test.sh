#!/usr/bin/env bash
# The checked stamping steps on their own: the stamping helper
# (cmake/stamptag-stamp.py) in copy and in-place mode, and StamptagRun.cmake.
# Each passes only on a stamp's exact transcript from a tool that exited
# with status 0; a table of stand-in tools and hostile names fails all
# three. The helper's copy keeps IN's mode, setuid and setgid too; it never
# removes IN, never reads what is not a regular file, cleans up after a
# signal, takes names as bytes, works past PATH_MAX, and makes its
# temporary file beside OUT. In place, a relative name is taken under
# MESON_INSTALL_DESTDIR_PREFIX and an absolute one under DESTDIR, and
# outside a Meson install the name is the file.
# usage: stamp_helper_test.sh SOURCE_DIR TOOL WORK_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 tool=$2 work=$3
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
command -v python3 >/dev/null || skip "no python3 here"
helper=$src/cmake/stamptag-stamp.py
runner=$src/cmake/StamptagRun.cmake
cd "$work"
field="head $placeholder tail"
printf '%s' "$field" >in.bin
chmod 0550 in.bin
stamped_re='^head COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} tail$'
no_temp() { [[ -z $(ls -A | grep stamping || true) ]] || fail "$1: temporary file left"; }

# Copy mode: OUT is stamped, IN is not touched.
python3 "$helper" "$tool" in.bin out.bin >ok.log 2>&1 || { cat ok.log; fail "copy: failed"; }
[[ $(cat ok.log) == $'Scanning out.bin...\nPatching out.bin at offset 5' ]] || fail "copy: printed '$(cat ok.log)'"
[[ $(cat out.bin) =~ $stamped_re ]] || fail "copy: out.bin is '$(cat out.bin)'"
[[ $(cat in.bin) == "$field" ]] || fail "copy: in.bin changed"
[[ $(stat -c %a out.bin) == 750 ]] || fail "copy: out.bin has mode $(stat -c %a out.bin), not 750"
echo "copy mode: stamped, mode 750 from 550"

# Stand-in tools, each printing what a real one never prints for a stamp.
stand_in() {  # name body
  printf '#!/bin/sh\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
stand_in patch-then-error 'echo "Scanning $1..."; echo "Patching $1 at offset 5"; echo "ERROR: Unable to write $1"'
stand_in exit-3 'echo "Scanning $1..."; echo "Patching $1 at offset 5"; exit 3'
stand_in killed 'echo "Scanning $1..."; echo "Patching $1 at offset 5"; kill -9 $$'
stand_in extra-line 'echo "Scanning $1..."; echo "Patching $1 at offset 5"; echo "Patching $1 at offset 6"'
stand_in other-name 'echo "Scanning x..."; echo "Patching x at offset 5"'
stand_in no-scanning 'echo "Patching $1 at offset 5"'
# The exact transcript over a file that holds no stamp there: nothing
# written, the file emptied, or grown (a stamp written, a byte added).
stand_in liar 'echo "Scanning $1..."; echo "Patching $1 at offset 5"'
stand_in emptier ': >"$1"; echo "Scanning $1..."; echo "Patching $1 at offset 5"'
stand_in grower 'printf "head COMPILED ON 01/02/03 - 04:05 tail." >"$1"; echo "Scanning $1..."; echo "Patching $1 at offset 5"'
# A name that carries a Patching line of its own, and no field.
trick=$'g\nPatching g at offset 0'
printf 'no field here' >plain.bin

# Every checker on every row must fail, show the tool's lines, and leave
# no output: copy mode no OUT and no temporary file, in place and
# StamptagRun.cmake the file as it was or (StamptagRun.cmake) removed.
rows=(
  # what | tool | input (copy) or file (in place) | environment | the tool
  # changes the file | line shown
  "no placeholder|$tool|plain.bin||no|Could not find target in"
  "Patching then ERROR:|./patch-then-error|in.bin||no|ERROR: Unable to write"
  "exit status 3|./exit-3|in.bin||no|at offset 5"
  "killed after its Patching line|./killed|in.bin||no|at offset 5"
  "a second Patching line|./extra-line|in.bin||no|at offset 6"
  "another name|./other-name|in.bin||no|Patching x at offset 5"
  "no Scanning line|./no-scanning|in.bin||no|at offset 5"
  "a name holding a Patching line|$tool|$trick||no|Could not find target in"
  "SOURCE_DATE_EPOCH holding a Patching line|$tool|in.bin|SOURCE_DATE_EPOCH=abc
Patching in.bin at offset 0|no|ERROR: Invalid SOURCE_DATE_EPOCH abc"
  "missing tool|$work/no/stamptag|in.bin||no|$work/no/stamptag"
  "the transcript, nothing written|./liar|in.bin||no|holds no stamp at offset 5"
  "the transcript, the file emptied|./emptier|in.bin||yes|changed size"
  "the transcript, the file grown|./grower|in.bin||yes|changed size"
)
for row in "${rows[@]}"; do
  IFS='|' read -r -d '' what row_tool input setting changes line <<<"$row" || true
  line=${line%$'\n'}
  settings=()
  [[ -n $setting ]] && settings=("$setting")
  # copy mode
  [[ -e $input ]] || printf 'no field here' >"$input"
  echo old >out.bin
  if env "${settings[@]}" python3 "$helper" "$row_tool" "$input" out.bin >fail.log 2>&1; then
    cat fail.log; fail "$what: copy mode succeeded"
  fi
  grep -qF "$line" fail.log || { cat fail.log; fail "$what: copy mode showed no '$line'"; }
  [[ ! -e out.bin ]] || fail "$what: copy mode left the old out.bin"
  no_temp "$what"
  # in place, and StamptagRun.cmake, on a copy of the input
  for checker in in-place cmake; do
    cp "$input" target.bin
    [[ $input == "$trick" ]] && { rm -f target.bin; target=$trick; } || target=target.bin
    before=$(cat "$target")
    if [[ $checker == in-place ]]; then
      if env "${settings[@]}" python3 "$helper" "$row_tool" "$target" >fail.log 2>&1; then
        cat fail.log; fail "$what: in place succeeded"
      fi
      [[ $changes == yes || $(cat "$target") == "$before" ]] || fail "$what: in place changed the file"
    else
      if env "${settings[@]}" cmake -DSTAMPTAG_TOOL="$row_tool" -DSTAMPTAG_FILE="$target" -P "$runner" \
           >fail.log 2>&1; then
        cat fail.log; fail "$what: StamptagRun.cmake succeeded"
      fi
      [[ ! -e $target ]] || fail "$what: StamptagRun.cmake left the unstamped file"
    fi
    # CMake indents and wraps the lines it shows.
    tr -s ' \n' ' ' <fail.log | grep -F "$(tr -s ' \n' ' ' <<<"$line" | sed 's/ $//')" >/dev/null \
      || { cat fail.log; fail "$what: $checker showed no '$line'"; }
  done
  echo "$what: copy mode, in place and StamptagRun.cmake each failed, showing '$line'"
done
rm -f "$trick" target.bin
# The helper names what ended the tool.
for row in "exit-3|exited with status 3" "killed|was killed by signal 9"; do
  IFS='|' read -r stand line <<<"$row"
  python3 "$helper" "./$stand" in.bin out.bin >fail.log 2>&1 && { cat fail.log; fail "$stand: succeeded"; }
  grep -qF "stamptag-stamp: ./$stand $line" fail.log || { cat fail.log; fail "$stand: no '$line'"; }
done

# Failures of the helper's own: exit 1 and a line saying why.
cases=(
  # what | input | line
  "missing input|nothing.bin|stamptag-stamp: cannot read nothing.bin"
  "directory as input|.|stamptag-stamp: cannot read .: not a regular file"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what input line <<<"$row"
  echo old >out.bin
  if python3 "$helper" "$tool" "$input" out.bin >fail.log 2>&1; then cat fail.log; fail "$what: succeeded"; fi
  grep -qF "$line" fail.log || { cat fail.log; fail "$what: no line '$line'"; }
  [[ ! -e out.bin ]] || fail "$what: old out.bin left"
  no_temp "$what"
  echo "$what: failed, saying '$line'"
done

# IN is never read when it is not a regular file: a FIFO would hang the
# copy (a bound on the failure only), /dev/zero fill the disk.
mkfifo fifo
for input in fifo /dev/zero; do
  if timeout 60 python3 "$helper" "$tool" "$input" out.bin >fail.log 2>&1; then cat fail.log; fail "$input: succeeded"; fi
  grep -qF "cannot read $input: not a regular file" fail.log || { cat fail.log; fail "$input: no line"; }
  no_temp "$input"
done
echo "a FIFO and /dev/zero as IN: refused unread"

# IN and OUT one file, by the same name or by a hard link: refused before
# anything is touched, even with a tool that cannot run; IN stays.
ln in.bin in-link.bin
for out in in.bin in-link.bin ./in.bin; do
  if python3 "$helper" "$work/no/stamptag" in.bin "$out" >fail.log 2>&1; then cat fail.log; fail "IN = $out: succeeded"; fi
  grep -qF "are the same file" fail.log || { cat fail.log; fail "IN = $out: no line"; }
  [[ $(cat in.bin) == "$field" ]] || fail "IN = $out: in.bin lost"
done
rm in-link.bin
echo "IN and OUT the same file: refused, IN kept"

# A full disk, as the file-size limit makes it: the copy's write fails.
head -c 200000 /dev/zero >big.bin
if (trap '' XFSZ; ulimit -f 64; python3 "$helper" "$tool" big.bin out.bin) >full.log 2>&1; then
  cat full.log; fail "full disk: succeeded"
fi
grep -q "^stamptag-stamp: cannot write out.bin: File too large" full.log || { cat full.log; fail "full disk: no line"; }
[[ -z $(ls -A | grep -e stamping -e '^out.bin$' || true) ]] || fail "full disk: output left"
echo "full disk: failed, saying '$(cat full.log)'"

# SIGTERM and SIGINT while the copy exists (the stand-in tool sends them
# to the helper, its parent): no temporary file and no OUT left.
for sig in TERM INT HUP QUIT; do
  stand_in "signal-$sig" "kill -$sig \$PPID; exec sleep 60"
  echo old >out.bin
  status=0
  python3 "$helper" "./signal-$sig" in.bin out.bin >sig.log 2>&1 || status=$?
  [[ $status == $((128 + $(kill -l $sig))) ]] || { cat sig.log; fail "SIG$sig: exit status $status"; }
  [[ ! -e out.bin ]] || fail "SIG$sig: out.bin left"
  no_temp "SIG$sig"
done
echo "SIGTERM, SIGINT, SIGHUP and SIGQUIT: the helper ends with 128+signal, leaving no temporary file and no OUT"
# SIGTERM while the tool waits for its turn at the file (another holds the
# lock): passed on, it ends the tool there, before any write, and the
# helper with it; recorded alone, the tool would stamp the file once its
# wait ran out. The signal goes once the tool has the file open.
printf '%s' "$field" >waited.bin
exec 8<waited.bin
flock -x 8
python3 "$helper" "$tool" waited.bin >waited.log 2>&1 &
waiter=$!
opened=0
for _ in $(seq 2000); do
  for p in $(pgrep -P "$waiter" || true); do
    if ls -l "/proc/$p/fd" 2>/dev/null | grep "waited.bin" >/dev/null; then opened=1; fi
  done
  ((opened)) && break
  sleep 0.01
done
((opened)) || { kill "$waiter"; fail "signal during the wait: the tool never opened the file"; }
kill -TERM "$waiter"
status=0
wait "$waiter" || status=$?
flock -u 8
exec 8<&-
[[ $status == 143 ]] || { cat waited.log; fail "signal during the wait: the helper exited $status, not 143"; }
[[ $(cat waited.bin) == "$field" ]] || fail "signal during the wait: the file was stamped after all"
echo "SIGTERM while the tool waits for another's lock: passed on, the file untouched, the helper exits 143"
# A signal right after the temporary file is created, before the helper
# has its name (the preloaded fake sends it there): no temporary file left.
if [[ -n ${STAMPTAG_FAKE_LIBC:-} && -f $STAMPTAG_FAKE_LIBC ]] && ldd "$STAMPTAG_FAKE_LIBC" | grep -E 'lib(asan|ubsan)' >/dev/null; then
  echo "skip: the signal-after-creation row: the preload fake is built under the sanitizers, and cannot be preloaded into python3"
elif [[ -n ${STAMPTAG_FAKE_LIBC:-} && -f $STAMPTAG_FAKE_LIBC ]]; then
  for sig in INT TERM HUP QUIT; do
    echo old >out.bin
    status=0
    LD_PRELOAD=$STAMPTAG_FAKE_LIBC STAMPTAG_TEST_SIGNAL_AFTER_CREATE=$sig python3 "$helper" "$tool" in.bin out.bin >sig.log 2>&1 || status=$?
    [[ $status == $((128 + $(kill -l $sig))) ]] || { cat sig.log; fail "SIG$sig after the creation: exit status $status"; }
    no_temp "SIG$sig right after the temporary file's creation"
    [[ ! -e out.bin ]] || fail "SIG$sig after the creation: out.bin left"
  done
  echo "SIGINT, SIGTERM, SIGHUP, SIGQUIT right after the temporary file is created: nothing left"
else
  echo "skip: the signal-after-creation row needs the preload fake (STAMPTAG_FAKE_LIBC)"
fi
# A signal to the helper while the tool is between its writes (the field's
# and a PE's CheckSum): the helper passes it on and waits, and the tool
# ends after both writes, so the file is stamped and its CheckSum valid
# (pefile). The preloaded fake sends the signal at the tool's second write.
fake=${STAMPTAG_FAKE_LIBC:-}
# Debian's python3-pefile is /usr/bin/python3's, whichever python3 runs the helper.
if [[ -n $fake && -f $fake ]] && command -v x86_64-w64-mingw32-gcc >/dev/null && /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
  printf '#include <stdio.h>\nconst char field[] = "%s";\nint main(void) { puts(field); return 0; }\n' "$placeholder" >pe.c
  x86_64-w64-mingw32-gcc -O2 -o pe.exe pe.c
  pe_valid() { /usr/bin/python3 -c 'import pefile, sys; p = pefile.PE(sys.argv[1], fast_load=True); print(p.OPTIONAL_HEADER.CheckSum != 0 and p.verify_checksum())' "$1"; }
  [[ $(pe_valid pe.exe) == True ]] || fail "the MinGW program has no valid CheckSum to keep"
  # The fake in the tool alone, whose parent is then the helper.
  printf '#!/bin/sh\nLD_PRELOAD=%s ASAN_OPTIONS=verify_asan_link_order=0 exec %s "$@"\n' "$fake" "$tool" >tool-with-fake
  chmod +x tool-with-fake
  for sig in INT TERM HUP; do
    cp pe.exe sig.exe
    status=0
    STAMPTAG_TEST_SIGNAL_PARENT_AT_WRITE=$sig:2 python3 "$helper" ./tool-with-fake sig.exe >sig.log 2>&1 || status=$?
    [[ $status == $((128 + $(kill -l $sig))) ]] || { cat sig.log; fail "SIG$sig between the writes: exit status $status"; }
    LC_ALL=C grep -a -q -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' sig.exe || fail "SIG$sig between the writes: not stamped"
    [[ $(pe_valid sig.exe) == True ]] || fail "SIG$sig between the writes: stamped with a stale CheckSum"
  done
  echo "SIGINT, SIGTERM, SIGHUP to the helper between the tool's writes: passed on; stamped, the CheckSum valid (pefile); exit 128+signal"
else
  echo "skip: the signal-between-writes row needs the preload fake (STAMPTAG_FAKE_LIBC), MinGW-w64 and pefile"
fi

# The temporary file is made beside OUT, whatever TMPDIR says: a stand-in
# logs where the tool was asked to look, then runs the real tool.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  stand_in logging "dirname \"\$1\" >$work/where.log; exec \"$tool\" \"\$@\""
  mkdir -p outdir
  TMPDIR=/dev/shm python3 "$helper" ./logging in.bin outdir/out.bin >tmpdir.log 2>&1 || { cat tmpdir.log; fail "TMPDIR: failed"; }
  [[ $(cat outdir/out.bin) =~ $stamped_re ]] || fail "TMPDIR: not stamped"
  [[ $(cat where.log) == outdir ]] || fail "TMPDIR: the tool ran in '$(cat where.log)', not beside OUT"
  echo "TMPDIR on another file system: the copy was stamped beside OUT"
else
  echo "skip: TMPDIR row: no writable /dev/shm here"
fi

# A name that holds CR LF is a POSIX name like any other: stamped, and
# taken for stamped, in place and by StamptagRun.cmake.
crlf=$'cr\r\nlf'
printf '%s' "$field" >"$crlf"
python3 "$helper" "$tool" "$crlf" >crlf.log 2>&1 || { cat crlf.log; fail "CR LF name, in place: failed"; }
printf '%s' "$field" >"$crlf"
cmake -DSTAMPTAG_TOOL="$tool" -DSTAMPTAG_FILE="$crlf" -P "$runner" >crlf.log 2>&1 || { cat crlf.log; fail "CR LF name, StamptagRun.cmake: failed"; }
[[ $(cat "$crlf") =~ $stamped_re ]] || fail "CR LF name: not stamped"
rm -f "$crlf"
echo "a name holding CR LF: stamped in place and by StamptagRun.cmake"
# Names that are patterns' words ('+', '(', '[', '*', '.', '$', '^', '?',
# '|', '\'): compared as text, each is stamped and taken for stamped in
# copy mode, in place and by StamptagRun.cmake.
for name in 'c++app' 'app(1).bin' '[x]*.bin' 'a.b$' '^q?|\z'; do
  printf '%s' "$field" >"$name"
  python3 "$helper" "$tool" "$name" >regex.log 2>&1 || { cat regex.log; fail "name '$name', in place: failed"; }
  [[ $(cat "$name") =~ $stamped_re ]] || fail "name '$name', in place: not stamped"
  printf '%s' "$field" >"$name"
  python3 "$helper" "$tool" "$name" "$name.out" >regex.log 2>&1 || { cat regex.log; fail "name '$name', copy mode: failed"; }
  [[ $(cat "$name.out") =~ $stamped_re ]] || fail "name '$name', copy mode: not stamped"
  cmake -DSTAMPTAG_TOOL="$tool" -DSTAMPTAG_FILE="$name" -P "$runner" >regex.log 2>&1 || { cat regex.log; fail "name '$name', StamptagRun.cmake: failed"; }
  [[ -e $name && $(cat "$name") =~ $stamped_re ]] || fail "name '$name', StamptagRun.cmake: not stamped, or removed"
  rm -f -- "$name" "$name.out"
done
echo "names holding pattern characters (c++app, app(1).bin, ...): stamped in copy mode, in place and by StamptagRun.cmake"
# Names that a -D value cannot carry (CMake drops a trailing CR or space),
# given to StamptagRun.cmake in a file as stamptag_stamp_target() gives
# them: the file of that name is stamped, and a failure removes it alone,
# never the "app" beside it.
for name in $'app\r' 'app '; do
  printf 'keep me' >app
  printf '%s' "$field" >"$name"
  printf '%s' "$name" >name.txt
  cmake -DSTAMPTAG_TOOL="$tool" -DSTAMPTAG_FILE_NAMED_IN=name.txt -P "$runner" >named.log 2>&1 \
    || { cat named.log; fail "name $(printf %q "$name") in a file: failed"; }
  [[ $(cat "$name") =~ $stamped_re ]] || fail "name $(printf %q "$name") in a file: not stamped"
  printf 'no field here' >"$name"
  if cmake -DSTAMPTAG_TOOL="$tool" -DSTAMPTAG_FILE_NAMED_IN=name.txt -P "$runner" >named.log 2>&1; then
    cat named.log; fail "name $(printf %q "$name") in a file, no placeholder: succeeded"
  fi
  [[ ! -e $name ]] || fail "name $(printf %q "$name"), no placeholder: the unstamped file left"
  [[ $(cat app) == "keep me" ]] || fail "name $(printf %q "$name"): the file app beside it changed or went"
done
rm -f app name.txt
echo "names ending in CR or a space, given in a file: stamped; a failure removes that file alone"
# An OUT name near the limit of one name: the temporary file's must fit too.
long_out=$(printf 'o%.0s' $(seq 240))
python3 "$helper" "$tool" in.bin "$long_out" >long-name.log 2>&1 || { cat long-name.log; fail "a 240-byte OUT: failed"; }
[[ $(cat "$long_out") =~ $stamped_re ]] || fail "a 240-byte OUT: not stamped"
rm -f "$long_out"
# A directory where OUT should be: refused, and left alone.
mkdir -p outdir-taken/keep
if python3 "$helper" "$tool" in.bin outdir-taken >dir.log 2>&1; then cat dir.log; fail "OUT a directory: succeeded"; fi
grep -qF "cannot write outdir-taken: it is a directory" dir.log || { cat dir.log; fail "OUT a directory: no line"; }
[[ -d outdir-taken/keep ]] || fail "OUT a directory: the directory was touched"
! grep -q "^Scanning" dir.log || fail "OUT a directory: the tool ran"
no_temp "OUT a directory"
echo "a 240-byte OUT name stamped; a directory as OUT refused before anything ran"

# IN and OUT one file seen through two mounts, whose device and inode
# numbers differ: a bindfs mirror of IN's directory, and an overlay whose
# lower directory is IN's. Whatever the tool does, IN keeps its bytes:
# refused where the helper can see the alias (its temporary file shows in
# IN's directory), and where it cannot (OUT in the overlay's merged view)
# every write goes to the upper directory.
if [[ $(id -u) == 0 && -c /dev/fuse ]] && command -v bindfs >/dev/null && unshare -m true 2>/dev/null; then
  mkdir -p alias/real alias/mirror alias/upper alias/work alias/merged
  printf '%s' "$field" >alias/real/app
  out=$(unshare -m bash -c '
    helper=$1 tool=$2
    bindfs alias/real alias/mirror || { echo "bindfs failed"; exit 1; }
    for pair in "real/app mirror/app" "mirror/app real/app"; do
      set -- $pair
      for t in "$tool" ./no/such/tool; do
        python3 "$helper" "$t" "alias/$1" "alias/$2" >/dev/null 2>&1 && echo "bindfs $pair: succeeded"
        echo "bindfs $pair: $(cat alias/real/app)"
      done
    done
    umount alias/mirror
    mount -t overlay overlay -o lowerdir=alias/real,upperdir=alias/upper,workdir=alias/work alias/merged
    for pair in "merged/app real/app" "real/app merged/app"; do
      set -- $pair
      for t in "$tool" ./no/such/tool; do
        python3 "$helper" "$t" "alias/$1" "alias/$2" >/dev/null 2>&1 && echo "overlay $pair: stamped"
        echo "overlay $pair: $(cat alias/real/app)"
      done
    done' alias-rows "$helper" "$tool")
  expected=""
  for row in "bindfs real/app mirror/app" "bindfs real/app mirror/app" "bindfs mirror/app real/app" "bindfs mirror/app real/app" \
             "overlay merged/app real/app" "overlay merged/app real/app" "overlay real/app merged/app: stamped"$'\n'"overlay real/app merged/app" "overlay real/app merged/app"; do
    expected+="$row: $field"$'\n'
  done
  [[ $out$'\n' == "$expected" ]] || { diff <(echo "$out") <(printf '%s' "$expected"); fail "IN and OUT through two mounts: IN changed, or a run succeeded"; }
  no_temp "IN and OUT through two mounts"
  [[ -z $(ls -A alias/real | grep -v '^app$' || true) ]] || fail "IN and OUT through two mounts: left in IN's directory: $(ls -A alias/real)"
  echo "IN and OUT one file through a bindfs mirror or an overlay: IN kept, every run refused or written to the overlay's upper directory"
else
  echo "skip: the two-mount rows need root, unshare -m, /dev/fuse and bindfs"
fi

# A sparse IN (a disk image): OUT keeps its holes, taking the space of its
# data, and is the same bytes, stamped.
rm -f sparse.in sparse.out
truncate -s 512M sparse.in
printf 'data' | dd of=sparse.in bs=1 seek=5000000 conv=notrunc status=none
printf '%s' "$placeholder" | dd of=sparse.in bs=1 seek=$((512 * 1024 * 1024 - 100)) conv=notrunc status=none
in_blocks=$(stat -c %b sparse.in)
if ((in_blocks < 1024)); then
  python3 "$helper" "$tool" sparse.in sparse.out >sparse.log 2>&1 || { cat sparse.log; fail "sparse IN: failed"; }
  out_blocks=$(stat -c %b sparse.out)
  ((out_blocks <= in_blocks + 64)) || fail "sparse IN: OUT takes $out_blocks blocks of 512 bytes, IN $in_blocks"
  [[ $(stat -c %s sparse.out) == $((512 * 1024 * 1024)) ]] || fail "sparse IN: OUT has $(stat -c %s sparse.out) bytes"
  cmp -n $((512 * 1024 * 1024 - 100)) sparse.in sparse.out || fail "sparse IN: OUT differs before the field"
  [[ $(tail -c 100 sparse.out | cut -b 1-28) =~ ^COMPILED\ ON\ [0-9]{2}/ ]] || fail "sparse IN: OUT not stamped"
  echo "a 512 MiB sparse IN ($in_blocks blocks): OUT stamped, $out_blocks blocks"
else
  echo "skip: the sparse row: this file system keeps no holes ($in_blocks blocks for a 512 MiB file of holes)"
fi
rm -f sparse.in sparse.out
# An IN that ends in a hole (the field near its start): OUT has all of
# IN's length, its last hole too.
truncate -s 64M sparse-end.in
printf '%s' "$placeholder" | dd of=sparse-end.in bs=1 seek=5000 conv=notrunc status=none
python3 "$helper" "$tool" sparse-end.in sparse-end.out >sparse.log 2>&1 || { cat sparse.log; fail "IN ending in a hole: failed"; }
[[ $(stat -c %s sparse-end.out) == $((64 * 1024 * 1024)) ]] || fail "IN ending in a hole: OUT has $(stat -c %s sparse-end.out) bytes"
cmp -i 5028 sparse-end.in sparse-end.out || fail "IN ending in a hole: OUT differs after the field"
echo "an IN that ends in a hole: OUT as long as IN"
rm -f sparse-end.in sparse-end.out

# Names are bytes: non-ASCII under an ASCII-only Python, and not UTF-8.
for name in $'caf\xc3\xa9.bin' $'\xff\xfe.bin'; do
  PYTHONIOENCODING=ascii LC_ALL=C python3 "$helper" "$tool" in.bin "$name" >enc.log 2>&1 \
    || { cat enc.log; fail "name $(printf %q "$name"): failed"; }
  [[ $(cat "$name") =~ $stamped_re ]] || fail "name $(printf %q "$name"): not stamped"
  [[ $(head -n 1 enc.log) == "Scanning $name..." ]] || { cat enc.log; fail "name $(printf %q "$name"): shown as '$(head -n 1 enc.log)'"; }
done
echo "names as bytes: UTF-8 under PYTHONIOENCODING=ascii, and not UTF-8: stamped and shown as given"

# Past PATH_MAX: IN and OUT in a directory whose name is longer than the
# system takes whole.
python3 - "$field" <<'PY'
import os, sys
fd = os.open(".", os.O_RDONLY)
for i in range(40):
    name = "d%03d" % i + "x" * 120
    os.mkdir(name, dir_fd=fd)
    new = os.open(name, os.O_RDONLY, dir_fd=fd); os.close(fd); fd = new
with open(os.open("in.bin", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write(sys.argv[1])
with open(os.open("app", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write(sys.argv[1])
PY
long=$(python3 -c 'print("/".join("d%03d" % i + "x" * 120 for i in range(40)))')
((${#long} > 4096)) || fail "long path: only ${#long} bytes"
python3 "$helper" "$tool" "$long/in.bin" "$long/out.bin" >long.log 2>&1 || { cat long.log; fail "long path, copy: failed"; }
grep -qF "Patching $long/out.bin at offset 5" long.log || { cat long.log; fail "long path, copy: not shown under OUT's name"; }
python3 "$helper" "$tool" "$long/app" >long.log 2>&1 || { cat long.log; fail "long path, in place: failed"; }
python3 - "$long" "$stamped_re" <<'PY' || fail "long path: not stamped"
import os, re, sys
fd = os.open(".", os.O_RDONLY)
for part in sys.argv[1].split("/"):
    new = os.open(part, os.O_RDONLY, dir_fd=fd); os.close(fd); fd = new
for name in ("out.bin", "app"):
    with open(os.open(name, os.O_RDONLY, dir_fd=fd)) as f:
        assert re.fullmatch(sys.argv[2].strip("^$"), f.read()), name
PY
echo "past PATH_MAX (${#long} bytes): copy and in place stamped"

# setuid and setgid carry over, put back after the stamp: the tool's write
# clears them for a user without the privilege to keep them.
# Where an unprivileged user reaches it, whatever the work directory's
# parents allow: the tool, the helper and a Python of the system's.
setid=$(mktemp -d)
chmod 755 "$setid"
cp "$tool" "$setid/stamptag"
cp "$helper" "$setid/stamptag-stamp.py"
printf '%s' "$field" >"$setid/in.bin"
as_user=()
py=python3
if [[ $(id -u) == 0 ]]; then
  chown -R 65534:65534 "$setid"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  [[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
fi
chmod 6755 "$setid/in.bin"  # after the chown, which clears the bits
(cd "$setid" && "${as_user[@]}" "$py" stamptag-stamp.py ./stamptag in.bin out.bin) >setid.log 2>&1 \
  || { cat setid.log; rm -rf "$setid"; fail "setuid: failed"; }
mode=$(stat -c %a "$setid/out.bin") content=$(cat "$setid/out.bin")
rm -rf "$setid"
[[ $mode == 6755 ]] || fail "setuid: out.bin has mode $mode, not 6755"
[[ $content =~ $stamped_re ]] || fail "setuid: not stamped"
echo "setuid and setgid: kept${as_user:+ (as an unprivileged owner)}"

# What a copy keeps of IN, and what it must not give OUT, across users
# (root makes the files; setpriv runs the helper as nobody).
if [[ $(id -u) == 0 && -x /usr/bin/python3 ]]; then
  py=/usr/bin/python3
  nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  meta=$(mktemp -d)
  chmod 755 "$meta"
  cp "$tool" "$meta/stamptag"
  cp "$helper" "$meta/stamptag-stamp.py"
  mode_of() { stat -c %a "$1"; }
  # setuid across owners: root copying nobody's setuid program, nobody
  # copying root's: OUT's owner is not IN's, so no setuid OUT of another
  # user's program, as cp makes none; a line says so.
  printf '%s' "$field" >"$meta/theirs.bin"
  chown 65534:65534 "$meta/theirs.bin"
  chmod 4755 "$meta/theirs.bin"
  (cd "$meta" && "$py" stamptag-stamp.py ./stamptag theirs.bin root-out.bin) >meta.log 2>&1 \
    || { cat meta.log; fail "setuid across owners: failed"; }
  [[ $(mode_of "$meta/root-out.bin") == 755 ]] || fail "root's copy of nobody's 4755: mode $(mode_of "$meta/root-out.bin")"
  grep -q "root-out.bin: setuid and setgid dropped, as its owner or group is not theirs.bin's" meta.log \
    || { cat meta.log; fail "setuid across owners: no line says the bits were dropped"; }
  printf '%s' "$field" >"$meta/roots.bin"
  chmod 4755 "$meta/roots.bin"
  mkdir "$meta/drop"
  chown 65534:65534 "$meta/drop"
  (cd "$meta" && "${nobody[@]}" "$py" stamptag-stamp.py ./stamptag roots.bin drop/out.bin) >meta.log 2>&1 \
    || { cat meta.log; fail "nobody's copy of root's 4755: failed"; }
  [[ $(mode_of "$meta/drop/out.bin") == 755 ]] || fail "nobody's copy of root's 4755: mode $(mode_of "$meta/drop/out.bin")"
  echo "setuid across owners: root's copy of nobody's 4755 and nobody's of root's are 755, and a line says so"
  # The chmod checked: a setgid directory of group 4 (not nobody's) gives
  # the copy IN's group, whose setgid bit nobody may not set; the kernel
  # drops it without an error, and the helper fails rather than pass a
  # 755 OUT.
  mkdir "$meta/sgid"
  chown 65534:4 "$meta/sgid"
  chmod 2777 "$meta/sgid"
  printf '%s' "$field" >"$meta/sgid-in.bin"
  chown 65534:4 "$meta/sgid-in.bin"
  chmod 2755 "$meta/sgid-in.bin"
  if (cd "$meta" && "${nobody[@]}" "$py" stamptag-stamp.py ./stamptag sgid-in.bin sgid/out.bin) >meta.log 2>&1; then
    cat meta.log
    fail "a setgid bit the system dropped: the helper passed"
  fi
  grep -q "cannot give sgid/out.bin the mode 2755: it has 755" meta.log || { cat meta.log; fail "setgid dropped: said '$(cat meta.log)'"; }
  [[ ! -e $meta/sgid/out.bin && -z $(ls -A "$meta/sgid") ]] || fail "setgid dropped: OUT or a temporary file left"
  echo "a setgid bit the system drops in a setgid directory: the helper fails, saying so, and leaves nothing"
  # An ACL: user 1234 may write IN, its owning group may not (the mode's
  # group bits show the mask, rwx). OUT gets the ACL itself, and the user.*
  # attributes, so that no group may write OUT that could not write IN.
  printf '%s' "$field" >"$meta/acl.bin"
  chmod 750 "$meta/acl.bin"
  if command -v setfacl >/dev/null && setfacl -m u:1234:rwx "$meta/acl.bin" 2>/dev/null &&
     setfattr -n user.origin -v build-42 "$meta/acl.bin" 2>/dev/null; then
    (cd "$meta" && "$py" stamptag-stamp.py ./stamptag acl.bin acl-out.bin) >meta.log 2>&1 \
      || { cat meta.log; fail "ACL: failed"; }
    [[ $(getfacl -c -p "$meta/acl-out.bin") == "$(getfacl -c -p "$meta/acl.bin")" ]] \
      || { getfacl -c "$meta/acl.bin" "$meta/acl-out.bin"; fail "ACL: OUT's ACL is not IN's"; }
    [[ $(getfattr --only-values -n user.origin "$meta/acl-out.bin" 2>/dev/null) == build-42 ]] || fail "ACL: user.origin not copied"
    echo "an ACL and user.* attributes: copied to OUT"
  else
    echo "skipped the ACL row: this file system keeps no ACLs or user attributes, or setfacl is missing"
  fi
  # File capabilities: the tool's write removes them; set on OUT after it.
  printf '%s' "$field" >"$meta/cap.bin"
  chmod 755 "$meta/cap.bin"
  if command -v setcap >/dev/null && setcap cap_net_raw+ep "$meta/cap.bin" 2>/dev/null; then
    (cd "$meta" && "$py" stamptag-stamp.py ./stamptag cap.bin cap-out.bin) >meta.log 2>&1 \
      || { cat meta.log; fail "capabilities: failed"; }
    [[ $(getcap "$meta/cap-out.bin") == "$meta/cap-out.bin cap_net_raw=ep" ]] || fail "capabilities: OUT has '$(getcap "$meta/cap-out.bin")'"
    [[ $(cat "$meta/cap-out.bin") =~ $stamped_re ]] || fail "capabilities: not stamped"
    echo "file capabilities: kept on OUT (root)"
  else
    echo "skipped the capabilities row: setcap is missing or this file system keeps no capabilities"
  fi
  # The cause, in the helper's own output and StamptagRun.cmake's: nobody
  # stamping root's read-only file in place.
  printf '%s' "$field" >"$meta/ro.bin"
  chmod 644 "$meta/ro.bin"
  if (cd "$meta" && "${nobody[@]}" "$py" stamptag-stamp.py ./stamptag ro.bin) >meta.log 2>&1; then
    cat meta.log
    fail "in place on a file nobody may write: passed"
  fi
  grep -qx "stamptag: ro.bin: Permission denied" meta.log || { cat meta.log; fail "in place: the cause is not shown"; }
  if (cd "$meta" && "${nobody[@]}" cmake -DSTAMPTAG_TOOL=./stamptag -DSTAMPTAG_FILE=ro.bin -P "$runner") >meta.log 2>&1; then
    cat meta.log
    fail "StamptagRun.cmake on a file nobody may write: passed"
  fi
  grep -qx "stamptag: ro.bin: Permission denied" meta.log || { cat meta.log; fail "StamptagRun.cmake: the cause is not shown"; }
  echo "a file the user may not write: the helper and StamptagRun.cmake show 'Permission denied'"
  rm -rf "$meta"
else
  echo "skipped the rows of other owners, ACLs and capabilities: they need root and /usr/bin/python3"
fi

# Two helpers on one OUT: one whose IN has no field fails, after the other
# has renamed its stamped OUT in (its tool, a stand-in, runs the other
# helper to the end first). The failing one removes only what it made or
# found, so the good OUT stays.
printf 'no field here' >empty-in.bin
printf '#!/bin/sh\n"%s" "%s" "%s" in.bin shared-out.bin >good.log 2>&1 || exit 9\nexec "%s" "$@"\n' \
  "$(command -v python3)" "$helper" "$tool" "$tool" >other-first
chmod +x other-first
rm -f shared-out.bin
if python3 "$helper" ./other-first empty-in.bin shared-out.bin >two.log 2>&1; then
  cat two.log
  fail "two helpers: the one without a field passed"
fi
[[ $(cat shared-out.bin 2>/dev/null) =~ $stamped_re ]] || { cat good.log two.log; fail "two helpers: the good OUT was removed by the failing run"; }
no_temp "two helpers"
echo "two helpers on one OUT: the failing one leaves the other's stamped OUT"
# An OUT that is a symbolic link to a stale file: a failure removes the
# link (OUT's name), never the file it points to.
printf 'stale' >stale-target.bin
ln -sf stale-target.bin linked-out.bin
if python3 "$helper" "$tool" empty-in.bin linked-out.bin >link.log 2>&1; then
  cat link.log
  fail "symlinked OUT: the run without a field passed"
fi
[[ ! -e linked-out.bin && ! -L linked-out.bin ]] || fail "symlinked OUT: the stale OUT stays"
[[ $(cat stale-target.bin) == stale ]] || fail "symlinked OUT: the file it pointed to changed"
echo "an OUT that is a symbolic link: a failure removes the link, and the file it named stays"

# In place: relative names under MESON_INSTALL_DESTDIR_PREFIX.
mkdir -p dest/usr/bin
printf '%s' "$field" >dest/usr/bin/app
MESON_INSTALL_DESTDIR_PREFIX=$work/dest/usr python3 "$helper" "$tool" bin/app >inplace.log 2>&1 \
  || { cat inplace.log; fail "in place: failed"; }
[[ $(cat dest/usr/bin/app) =~ $stamped_re ]] || fail "in place: app is '$(cat dest/usr/bin/app)'"
# Stamped already: the second run fails.
if MESON_INSTALL_DESTDIR_PREFIX=$work/dest/usr python3 "$helper" "$tool" bin/app >again.log 2>&1; then
  cat again.log; fail "in place, stamped already: succeeded"
fi
grep -q "^Could not find target in $work/dest/usr/bin/app" again.log || { cat again.log; fail "in place again: no line"; }
# An absolute name in a Meson install (a libdir outside the prefix) is
# under DESTDIR; the file of that name outside DESTDIR is not touched.
mkdir -p "dest$work/lib" lib
printf '%s' "$field" >"dest$work/lib/libx.so"
printf '%s' "$field" >lib/libx.so
MESON_INSTALL_DESTDIR_PREFIX=$work/dest/usr DESTDIR=$work/dest python3 "$helper" "$tool" "$work/lib/libx.so" \
  >abs.log 2>&1 || { cat abs.log; fail "in place, absolute: failed"; }
[[ $(cat "dest$work/lib/libx.so") =~ $stamped_re ]] || fail "in place, absolute: not stamped under DESTDIR"
[[ $(cat lib/libx.so) == "$field" ]] || fail "in place, absolute: stamped the file outside DESTDIR"
# Outside a Meson install, DESTDIR means nothing to the helper: the file
# named is stamped, and the one under DESTDIR is not touched.
printf '%s' "$field" >"dest$work/lib/libx.so"
DESTDIR=$work/dest python3 "$helper" "$tool" "$work/lib/libx.so" >plain-destdir.log 2>&1 \
  || { cat plain-destdir.log; fail "in place, DESTDIR outside Meson: failed"; }
[[ $(cat lib/libx.so) =~ $stamped_re ]] || fail "in place, DESTDIR outside Meson: the named file not stamped"
[[ $(cat "dest$work/lib/libx.so") == "$field" ]] || fail "in place, DESTDIR outside Meson: stamped under DESTDIR"
echo "in place: under MESON_INSTALL_DESTDIR_PREFIX, or DESTDIR for an absolute name in a Meson install only; a second stamp fails"
