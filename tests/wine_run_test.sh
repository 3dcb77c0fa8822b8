#!/usr/bin/env bash
# cmake/toolchains/wine-run, which runs every Windows program of the
# suite and of the Windows stamp step, with a stand-in for wine64
# (STAMPTAG_WINE) that reports what it was given: its arguments as given,
# its status passed back, and address randomization off where the
# personality can be set (Debian's wine64 otherwise fails one start in a
# few thousand, its heap across the address of Windows's shared user
# data). Where setarch cannot set it, Wine runs as it is.
# usage: wine_run_test.sh SOURCE_DIR WORK_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
setarch -R true 2>/dev/null \
  || { echo "SKIP: setarch cannot turn off address randomization here"; exit 77; }
rm -rf "$work"
mkdir -p "$work/wine" "$work/prefix" "$work/no-setarch"
: >"$work/prefix/system.reg"  # a made prefix: no wineboot
# The stand-in: its personality, one line per argument, then status 3.
cat >"$work/wine/wine64" <<'SH'
#!/bin/sh
echo "personality $(cat /proc/self/personality)"
for a in "$@"; do printf 'arg [%s]\n' "$a"; done
exit 3
SH
# A server that is running already: wine-run starts nothing beside.
printf '#!/bin/sh\nexit 1\n' >"$work/wine/wineserver"
# A setarch that a sandbox refuses, as util-linux's does there.
printf '#!/bin/sh\necho "setarch: failed to set personality to x86_64: Operation not permitted" >&2\nexit 1\n' \
  >"$work/no-setarch/setarch"
chmod +x "$work/wine/wine64" "$work/wine/wineserver" "$work/no-setarch/setarch"

# ADDR_NO_RANDOMIZE, from <sys/personality.h>.
no_randomize=$((16#0040000))
rows=(
  "setarch works|$PATH|1"
  "setarch refused|$work/no-setarch:$PATH|0"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name path want <<<"$row"
  status=0
  out=$(PATH=$path STAMPTAG_WINE=$work/wine/wine64 "$src/cmake/toolchains/wine-run" "$work/prefix" \
    'C:\a b.exe' '' 'x  y') || status=$?
  ((status == 3)) || fail "$name: status $status, not the program's 3: $out"
  first=${out%%$'\n'*}
  [[ $first =~ ^personality\ ([0-9a-f]+)$ ]] || fail "$name: printed '$out'"
  got=$(((16#${BASH_REMATCH[1]} & no_randomize) != 0))
  [[ $got == "$want" ]] || fail "$name: address randomization off is $got, not $want"
  [[ ${out#*$'\n'} == $'arg [C:\\a b.exe]\narg []\narg [x  y]' ]] || fail "$name: arguments '$out'"
  echo "$name: randomization off $got; arguments and status passed through"
done
