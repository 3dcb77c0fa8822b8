#!/usr/bin/env bash
# The stamping helper (cmake/stamptag-stamp.py) on its own: a stamped copy
# with IN's mode plus the owner's write bit; a failed stamp removes the old
# OUT and leaves no temporary file; in place, a relative name is taken
# under MESON_INSTALL_DESTDIR_PREFIX and an absolute one under DESTDIR; a
# missing tool, an unreadable input and a failing write each fail with
# their own line.
# usage: stamp_helper_test.sh SOURCE_DIR TOOL WORK_DIR
set -euo pipefail
src=$1 tool=$2 work=$3
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
command -v python3 >/dev/null || skip "no python3 here"
helper=$src/cmake/stamptag-stamp.py
cd "$work"
printf 'head %s tail' "$placeholder" >in.bin
chmod 0550 in.bin
stamped_re='^head COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} tail$'

# Copy mode: OUT is stamped, IN is not touched.
python3 "$helper" "$tool" in.bin out.bin >ok.log 2>&1 || { cat ok.log; fail "copy: failed"; }
[[ $(cat ok.log) == $'Scanning out.bin...\nPatching out.bin at offset 5' ]] || fail "copy: printed '$(cat ok.log)'"
[[ $(cat out.bin) =~ $stamped_re ]] || fail "copy: out.bin is '$(cat out.bin)'"
[[ $(cat in.bin) == "head $placeholder tail" ]] || fail "copy: in.bin changed"
[[ $(stat -c %a out.bin) == 750 ]] || fail "copy: out.bin has mode $(stat -c %a out.bin), not 750"
echo "copy mode: stamped, mode 750 from 550"

# Failures: exit 1, a line saying why; any old OUT removed, no temporary
# file left. A stand-in tool prints Patching and then an ERROR: line.
printf '#!/bin/sh\necho "Scanning $1..."\necho "Patching $1 at offset 5"\necho "ERROR: Unable to write $1"\n' >patch-then-error
chmod +x patch-then-error
printf 'no field here' >plain.bin
cases=(
  # what | tool | input | line that must be shown
  "no placeholder|$tool|plain.bin|Could not find target in out.bin"
  "Patching then ERROR:|./patch-then-error|in.bin|ERROR: Unable to write out.bin"
  "missing tool|$work/no/stamptag|in.bin|stamptag-stamp: cannot run $work/no/stamptag"
  "missing input|$tool|nothing.bin|stamptag-stamp: cannot read nothing.bin"
  "directory as input|$tool|.|stamptag-stamp: cannot read ."
)
for row in "${cases[@]}"; do
  IFS='|' read -r what row_tool input line <<<"$row"
  echo old >out.bin
  if python3 "$helper" "$row_tool" "$input" out.bin >fail.log 2>&1; then
    cat fail.log; fail "$what: succeeded"
  fi
  grep -qF "$line" fail.log || { cat fail.log; fail "$what: no line '$line'"; }
  [[ ! -e out.bin ]] || fail "$what: old out.bin left"
  [[ -z $(ls -A | grep stamping || true) ]] || fail "$what: temporary file left"
  echo "$what: failed, saying '$line'"
done
# A full disk, as the file-size limit makes it: the copy's write fails.
head -c 200000 /dev/zero >big.bin
if (trap '' XFSZ; ulimit -f 64; python3 "$helper" "$tool" big.bin out.bin) >full.log 2>&1; then
  cat full.log; fail "full disk: succeeded"
fi
grep -q "^stamptag-stamp: cannot write out.bin: File too large" full.log || { cat full.log; fail "full disk: no line"; }
[[ -z $(ls -A | grep -e stamping -e '^out.bin$' || true) ]] || fail "full disk: output left"
echo "full disk: failed, saying '$(cat full.log)'"

# In place: relative names under MESON_INSTALL_DESTDIR_PREFIX.
mkdir -p dest/usr/bin
printf 'head %s tail' "$placeholder" >dest/usr/bin/app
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
printf 'head %s tail' "$placeholder" >"dest$work/lib/libx.so"
printf 'head %s tail' "$placeholder" >lib/libx.so
MESON_INSTALL_DESTDIR_PREFIX=$work/dest/usr DESTDIR=$work/dest python3 "$helper" "$tool" "$work/lib/libx.so" \
  >abs.log 2>&1 || { cat abs.log; fail "in place, absolute: failed"; }
[[ $(cat "dest$work/lib/libx.so") =~ $stamped_re ]] || fail "in place, absolute: not stamped under DESTDIR"
[[ $(cat lib/libx.so) == "head $placeholder tail" ]] || fail "in place, absolute: stamped the file outside DESTDIR"
echo "in place: stamped under MESON_INSTALL_DESTDIR_PREFIX, or DESTDIR for an absolute name; a second stamp fails"
