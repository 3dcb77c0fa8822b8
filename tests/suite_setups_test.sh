#!/usr/bin/env bash
# Runs the package and downstream tests outside the default set-up: as the
# suite of a subproject, and under Ninja Multi-Config with ctest -C Debug.
# Only the tool is built; those tests need nothing else.
# usage: suite_setups_test.sh SOURCE_DIR WORK_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

run() {  # name command...: runs quietly, shows the log when it fails
  local name=$1
  shift
  "$@" >>"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: $*"; }
}

sub=$work/subproject
run subproject cmake -S "$src/tests/downstream/suite-parent" -B "$sub" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DSTAMPTAG_SOURCE_DIR="$src"
run subproject cmake --build "$sub" --target stamptag
run subproject ctest --test-dir "$sub/stamptag" -R '^debian_package$' --output-on-failure --no-tests=error
echo "subproject: debian_package passed"

multi=$work/multi-config
run multi cmake -S "$src" -B "$multi" -G "Ninja Multi-Config" -DSTAMPTAG_BUILD_TESTS=ON
run multi cmake --build "$multi" --config Debug --target stamptag
run multi ctest --test-dir "$multi" -C Debug -R '^(debian_package|downstream_builds)$' \
  --output-on-failure --no-tests=error
[[ -x $multi/Debug/stamptag && ! -e $multi/Release/stamptag ]] || fail "multi: not the Debug tool that was tested"
grep -q "2 tests passed\|100% tests passed, 0 tests failed out of 2" "$work/multi.log" || { cat "$work/multi.log"; fail "multi: not both tests ran"; }
echo "Ninja Multi-Config, ctest -C Debug: debian_package and downstream_builds passed"
