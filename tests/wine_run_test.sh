#!/usr/bin/env bash
# cmake/toolchains/wine-run, which runs every Windows program of the
# suite and of the Windows stamp step, with stand-ins for wine64
# (STAMPTAG_WINE) and its wineserver that log what they were given: the
# program's arguments as given, its status passed back, the prefix made
# and the server started first where they are not, and each of those runs
# of Wine without address randomization where the personality can be set
# (Debian's wine64 otherwise fails one start in a few thousand, its heap
# across the address of Windows's shared user data). Where setarch cannot
# set it, Wine runs as it is.
# usage: wine_run_test.sh SOURCE_DIR WORK_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
[[ -r /proc/self/personality ]] || { echo "SKIP: no /proc/self/personality here"; exit 77; }
rm -rf "$work"
mkdir -p "$work/wine" "$work/no-setarch"
# The stand-in: each run logged as its personality and first argument;
# wineboot makes the prefix, hostname.exe does nothing, and a program
# prints its arguments, one a line, and ends with status 3.
cat >"$work/wine/wine64" <<'SH'
#!/bin/sh
p=$(cat /proc/self/personality)
printf '%s %s\n' "$p" "$1" >>"$WINE_LOG"
case $1 in
  wineboot) : >"$WINEPREFIX/system.reg"; exit 0 ;;
  hostname.exe) exit 0 ;;
esac
for a in "$@"; do printf 'arg [%s]\n' "$a"; done
exit 3
SH
# A server that answers -p with SERVER_STATUS: 1 where one runs already.
printf '#!/bin/sh\nexit "${SERVER_STATUS:-1}"\n' >"$work/wine/wineserver"
# A setarch that a sandbox refuses, as util-linux's does there.
printf '#!/bin/sh\necho "setarch: failed to set personality to x86_64: Operation not permitted" >&2\nexit 1\n' \
  >"$work/no-setarch/setarch"
chmod +x "$work/wine/wine64" "$work/wine/wineserver" "$work/no-setarch/setarch"

# ADDR_NO_RANDOMIZE, from <sys/personality.h>; refused, Wine keeps what
# this script runs with.
no_randomize=$((16#0040000))
inherited=$(((16#$(cat /proc/self/personality) & no_randomize) != 0))
real_setarch=1
setarch "$(uname -m)" -R true 2>/dev/null || real_setarch=0
args=('C:\a b.exe' '' 'x  y' -R --help --)
want_args=$'arg [C:\\a b.exe]\narg []\narg [x  y]\narg [-R]\narg [--help]\narg [--]'
# name | PATH | prefix made beforehand | the server's answer to -p | the
# runs of Wine, in order | address randomization off in each
rows=(
  "a made prefix, a server running|$PATH|yes|1|C:|1"
  "a new prefix, no server|$PATH|no|0|wineboot hostname.exe C:|1"
  "setarch refused|$work/no-setarch:$PATH|no|0|wineboot hostname.exe C:|$inherited"
)
ran=0
for row in "${rows[@]}"; do
  IFS='|' read -r name path made server runs want <<<"$row"
  if [[ $path == "$PATH" ]] && ((real_setarch == 0)); then
    echo "skip: $name: setarch cannot turn off address randomization here"
    continue
  fi
  prefix=$work/prefix-$ran log=$work/log-$ran
  rm -rf "$prefix" "$prefix.lock" "$prefix.log" "$log"
  mkdir -p "$prefix"
  [[ $made == no ]] || : >"$prefix/system.reg"
  status=0
  out=$(PATH=$path STAMPTAG_WINE=$work/wine/wine64 WINE_LOG=$log SERVER_STATUS=$server \
    "$src/cmake/toolchains/wine-run" "$prefix" "${args[@]}") || status=$?
  ((status == 3)) || fail "$name: status $status, not the program's 3: $out"
  [[ $out == "$want_args" ]] || fail "$name: arguments '$out'"
  [[ -f $prefix/system.reg ]] || fail "$name: no prefix made"
  seen=() offs=""
  while read -r personality first; do
    seen+=("${first%%\\*}")
    offs+=$(((16#$personality & no_randomize) != 0))
  done <"$log"
  [[ ${seen[*]} == "$runs" ]] || fail "$name: Wine ran as '${seen[*]}', not '$runs'"
  [[ $offs == $(printf "%${#seen[@]}s" | tr ' ' "$want") ]] \
    || fail "$name: address randomization off in the runs: $offs, not all $want"
  echo "$name: ran ${seen[*]}; randomization off $want in each; arguments and status passed through"
  ran=$((ran + 1))
done
((ran > 0)) || fail "no row ran"
