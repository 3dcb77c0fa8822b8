#!/usr/bin/env bash
# docs/reading-a-stamp.md and docs/ci-and-caches.md, as written: reading
# the stamp of a native, a cross-built, a stripped and a firmware file and
# of a core dump; what strip and split debug information do; the field's
# limits; time zones and SOURCE_DATE_EPOCH from the last commit; ccache in
# front of the compiler, the link and stamp run again.
# usage: reading_test.sh SOURCE_DIR STAMPTAG WORK_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 stamptag=$2 work=$3
. "$(dirname "$0")/recipe_lib.sh"
command -v gcc >/dev/null || skip "no gcc"
rm -rf "$work"
mkdir -p "$work/bin"
ln -s "$stamptag" "$work/bin/stamptag"
export PATH=$work/bin:$PATH
cd "$work"
gcc -I"$src/include" -O2 -o app "$src/examples/hello.c"
cp app unstamped
printf 'no field here\n' >nofield
TZ=UTC0 SOURCE_DATE_EPOCH=1700000000 stamptag app >/dev/null
want='COMPILED ON 11/14/23 - 22:13'

# ---- reading the field ----------------------------------------------------
out=$(grep -a -o -E 'COMPILED ON (MM/DD/YY - HH:MM|[0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2})' app)
[[ $out == "$want" ]] || fail "grep: '$out'"
mkdir -p stamped-app unstamped-app nofield-app
cp app stamped-app/app
cp unstamped unstamped-app/app
cp nofield nofield-app/app
for dir in stamped-app unstamped-app nofield-app; do
  out=$(cd "$dir" && grep -a -q -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' app && echo stamped || echo "not stamped")
  [[ $dir == stamped-app && $out == stamped || $dir != stamped-app && $out == "not stamped" ]] || fail "the one line in $dir: '$out'"
done
[[ $(strings -a app | grep 'COMPILED ON') == "$want" ]] || fail "strings"
readelf -p .rodata app | grep 'COMPILED ON' | grep "$want" >/dev/null || fail "readelf -p"
if command -v gdb >/dev/null; then
  gdb -batch -ex 'x/s &stamptag_build_stamp_field_' app | grep "\"$want\"" >/dev/null || fail "gdb x/s"
  # A core dump of the running program, read with the program beside it.
  gdb -batch -ex 'break main' -ex run -ex 'gcore core' app >gcore.log 2>&1 || { cat gcore.log; fail "gcore"; }
  gdb -batch -ex 'x/s &stamptag_build_stamp_field_' app core | grep "\"$want\"" >/dev/null || fail "gdb on the core"
  echo "gdb: the field read from the program and from a core dump"
else
  echo "skip: gdb rows: no gdb"
fi
# The same grep reads a cross-built program, whatever its machine.
if command -v aarch64-linux-gnu-gcc >/dev/null; then
  aarch64-linux-gnu-gcc -I"$src/include" -O2 -o app-aarch64 "$src/examples/hello.c"
  TZ=UTC0 SOURCE_DATE_EPOCH=1700000000 stamptag app-aarch64 >/dev/null
  out=$(grep -a -o -E 'COMPILED ON (MM/DD/YY - HH:MM|[0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2})' app-aarch64)
  [[ $out == "$want" ]] || fail "grep on the aarch64 program: '$out'"
  echo "cross-built (aarch64): the grep reads its stamp"
fi
# A firmware image as Intel HEX: back to bytes first.
objcopy -I binary -O ihex app firmware.hex
objcopy -I ihex -O binary firmware.hex firmware.bin
out=$(grep -a -o -E 'COMPILED ON (MM/DD/YY - HH:MM|[0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2})' firmware.bin)
[[ $out == "$want" ]] || fail "the .hex's bytes: '$out'"
echo "reading: grep, strings, readelf on a native program; the one line tells stamped, unstamped and no field; a .hex read as bytes"

# ---- from another language: Python's ctypes on a shared library -------------
if command -v python3 >/dev/null; then
  gcc -I"$src/include" -O2 -shared -fPIC -o libgreet.so "$src/examples/meson/greet.c"
  TZ=UTC0 SOURCE_DATE_EPOCH=1700000000 stamptag libgreet.so >/dev/null
  out=$(python3 -c 'import ctypes; lib = ctypes.CDLL("./libgreet.so"); lib.greet_build_stamp.restype = ctypes.c_char_p; print(lib.greet_build_stamp().decode())')
  [[ $out == "$want" ]] || fail "ctypes: '$out'"
  echo "Python's ctypes: the library's function returns its stamp"
fi

# ---- strip and split debug information ------------------------------------
strip -o app-stripped app
grep -a -q -F "$want" app-stripped || fail "strip lost the stamp"
objcopy --only-keep-debug app app.debug
! grep -a -q -F 'COMPILED ON' app.debug || fail "the debug file holds a field"
echo "strip keeps the stamp; objcopy --only-keep-debug's file holds no field"

# ---- the field's limits -----------------------------------------------------
for case in "946684800:COMPILED ON 01/01/00 - 00:00" "2147483648:COMPILED ON 01/19/38 - 03:14" \
            "253402300799:COMPILED ON 12/31/99 - 23:59"; do
  epoch=${case%%:*} field=${case#*:}
  cp unstamped limit
  out=$(TZ=UTC0 SOURCE_DATE_EPOCH=$epoch stamptag limit)
  grep -a -q -F "$field" limit || fail "epoch $epoch: $out"
done
cp unstamped limit
out=$(SOURCE_DATE_EPOCH=253402300800 stamptag limit)
[[ $out == "ERROR: Invalid SOURCE_DATE_EPOCH 253402300800" ]] || fail "past 9999: '$out'"
out=$(stamptag app)
[[ $out == *"Could not find target in app" ]] || fail "a second run: '$out'"
echo "limits: 2000, 2038 and 9999 as documented; past 9999 refused; a stamped file is not stamped again"

# ---- time zones and SOURCE_DATE_EPOCH ----------------------------------------
cp unstamped app
before=$(TZ=CET-1CEST,M3.5.0,M10.5.0/3 date '+COMPILED ON %m/%d/%y - %H:%M')
TZ=CET-1CEST,M3.5.0,M10.5.0/3 stamptag app
after=$(TZ=CET-1CEST,M3.5.0,M10.5.0/3 date '+COMPILED ON %m/%d/%y - %H:%M')
out=$(grep -a -o -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' app)
[[ $out == "$before" || $out == "$after" ]] || fail "TZ as a rule: '$out', not '$before' (Central European time)"
# SOURCE_DATE_EPOCH's stamp is UTC, whatever TZ says.
cp unstamped app
TZ=CET-1CEST,M3.5.0,M10.5.0/3 SOURCE_DATE_EPOCH=1700000000 stamptag app
grep -a -q -F "$want" app || fail "SOURCE_DATE_EPOCH under TZ: not UTC"
mkdir -p repo
git -C repo init -q
GIT_COMMITTER_DATE=@1600000000 git -C repo -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m one
cp unstamped repo/app
# The page's lines, as a script runs them: in the checkout, the commit's
# time; outside any Git checkout, the script stops and stamps nothing.
epoch_script=$(sed -n '/^SOURCE_DATE_EPOCH=\$(git log -1 --format=%ct) || exit 1$/,/^stamptag app$/p' "$src/docs/ci-and-caches.md")
[[ $epoch_script == *"stamptag app" ]] || fail "docs/ci-and-caches.md: the SOURCE_DATE_EPOCH lines not found"
(
  cd repo
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || exit 1
  export SOURCE_DATE_EPOCH
  stamptag app
)
grep -a -q -F 'COMPILED ON 09/13/20 - 12:26' repo/app || fail "SOURCE_DATE_EPOCH from the last commit"
mkdir -p outside
cp unstamped outside/app
if (cd outside && GIT_CEILING_DIRECTORIES=$work bash -c "$epoch_script") >"$work/outside.log" 2>&1; then
  fail "SOURCE_DATE_EPOCH outside a Git checkout: the lines went on"
fi
cmp -s unstamped outside/app || fail "SOURCE_DATE_EPOCH outside a Git checkout: the app was stamped"
# The CI step, as a GitHub Actions step runs it (bash -e).
export GITHUB_ENV=$work/github.env
(cd repo && epoch=$(git log -1 --format=%ct) && echo "SOURCE_DATE_EPOCH=$epoch" >> "$GITHUB_ENV")
[[ $(cat "$GITHUB_ENV") == "SOURCE_DATE_EPOCH=1600000000" ]] || fail "the GitHub Actions line wrote '$(cat "$GITHUB_ENV")'"
if (cd outside && GIT_CEILING_DIRECTORIES=$work bash -e -c 'epoch=$(git log -1 --format=%ct) && echo "SOURCE_DATE_EPOCH=$epoch" >> "$GITHUB_ENV"') 2>/dev/null; then
  fail "the GitHub Actions line outside a Git checkout: the step passed"
fi
echo "time: a POSIX TZ rule, no zone files needed; SOURCE_DATE_EPOCH from the last commit, in UTC; the CI step's line"

# ---- ccache in front of the compiler: the link and the stamp run again -----
if command -v ccache >/dev/null && command -v cmake >/dev/null; then
  export CCACHE_DIR=$work/ccache
  mkdir -p proj/third_party
  cp "$src/examples/cmake/subdirectory/"{CMakeLists.txt,main.c} proj/
  ln -s "$src" proj/third_party/stamptag
  cd proj
  cmake -S . -B build -DCMAKE_C_COMPILER_LAUNCHER=ccache >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure"; }
  SOURCE_DATE_EPOCH=$(git -C "$work/repo" log -1 --format=%ct) cmake --build build >"$work/build1.log" 2>&1 \
    || { cat "$work/build1.log"; fail "build"; }
  grep -a -q -F 'COMPILED ON 09/13/20 - 12:26' build/app || fail "cmake --build: not stamped at the commit's time"
  rm -rf build
  cmake -S . -B build -DCMAKE_C_COMPILER_LAUNCHER=ccache >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure"; }
  ccache -z >/dev/null
  SOURCE_DATE_EPOCH=1700000000 cmake --build build >"$work/build2.log" 2>&1 || { cat "$work/build2.log"; fail "build again"; }
  hits=$(ccache --print-stats | awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { n += $2 } END { print n + 0 }')
  ((hits > 0)) || { ccache -s; fail "ccache: no hit on the second build"; }
  grep -a -q -F 'COMPILED ON 11/14/23' build/app || fail "ccache: the second build's app holds an old stamp"
  echo "ccache: the objects came from the cache ($hits hits), the link and the stamp ran again"
  cd "$work"
else
  echo "skip: ccache row: no ccache or cmake"
fi
